/*
 * Pins the number parsing and printing helpers at the edges of their ranges, mostly through tables
 * of input and expected result. Decimal parsing stops at the int64_t limits when the text goes
 * beyond them, while hexadecimal parsing keeps the low 64 bits. Printing either fills the caller's
 * buffer or returns a string, and the round-trip tests feed printed text back into the parser, so
 * the two sides check each other.
 */
#include "core/Numbers.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(Numbers, AbsoluteValue) {
    EXPECT_EQ(qv::llabs(5), 5);
    EXPECT_EQ(qv::llabs(-5), 5);
    EXPECT_EQ(qv::llabs(0), 0);
    EXPECT_EQ(qv::llabs(INT64_MAX), INT64_MAX);
    EXPECT_EQ(qv::llabs(INT64_MIN + 1), INT64_MAX);
    // The magnitude of INT64_MIN is one more than int64_t can hold, so the result is held at
    // INT64_MAX.
    EXPECT_EQ(qv::llabs(INT64_MIN), INT64_MAX);
}

TEST(Numbers, DecimalParse) {
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"-42", -42},
        {"   17", 17},
        {"", 0},
        {"abc", 0},
        {"007", 7},
        {"12-", -12},            // a "-" anywhere makes it negative
        {"x-5", -5},
        {"--3", -3},
        {"12.5", 12},            // reading stops at the first other character
        {"17 ", 17},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"99999999999999999999999", INT64_MAX},
        {"-9223372036854775807", INT64_MIN + 1},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::atoll(c.text), c.value) << c.text;
    EXPECT_EQ(qv::atoll(nullptr), 0);
}

TEST(Numbers, HexadecimalParse) {
    // The digits form a 64-bit pattern read as a signed value, so sixteen f digits give -1. In
    // "0xfg1" reading stops at the g, which leaves 15.
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"0xff", 255},
        {"0xFF", 255},
        {"-0x10", -16},
        {"ff", 255},
        {"0x", 0},
        {"", 0},
        {"0xfg1", 15},
        {"0X10", 0},  // only "0x" is a prefix: reading stops at the X
        {"0x7fffffffffffffff", INT64_MAX},
        {"0x8000000000000000", INT64_MIN},
        {"0xffffffffffffffff", -1},
        {"0x1ffffffffffffffff", -1},  // the last 16 digits count
        {"-0x8000000000000000", INT64_MIN},
        {"-0x1", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ahextoll(c.text), c.value) << c.text;
    EXPECT_EQ(ahextoll(nullptr), 0);
}

// Prints through both the buffer form and the string form, requires them to agree, and returns the
// text for comparison with the table.
std::string printed(int64_t value, char separator) {
    char buffer[kLongLongTextSize] = {};  // exactly the room promised
    EXPECT_EQ(lltoas(value, buffer, separator), buffer);
    EXPECT_EQ(lltoas(value, separator), buffer);
    return buffer;
}

TEST(Numbers, DecimalPrint) {
    // A '\0' separator means no grouping. INT64_MIN is in the table because its sign cannot simply
    // be flipped before printing.
    const struct {
        int64_t value;
        char separator;
        const char* text;
    } cases[] = {
        {1234567, ',', "1,234,567"},
        {-1000, ',', "-1,000"},
        {100, ',', "100"},
        {999, ',', "999"},
        {0, ',', "0"},
        {-1, ',', "-1"},
        {1000, '.', "1.000"},
        {-123456, '\'', "-123'456"},
        {1234567, '\0', "1234567"},
        {INT64_MAX, ',', "9,223,372,036,854,775,807"},
        {INT64_MIN, ',', "-9,223,372,036,854,775,808"},
        {INT64_MIN, '\0', "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(printed(c.value, c.separator), c.text) << c.value;
    char buffer[kLongLongTextSize];
    EXPECT_STREQ(lltoa(INT64_MIN, buffer), "-9223372036854775808");
    EXPECT_STREQ(lltoa(-42, buffer), "-42");
    EXPECT_EQ(lltoa(INT64_MIN), "-9223372036854775808");
    // A smaller buffer given with its size: refused when the text does not
    // fit, untouched.
    char small[4] = "zzz";
    // "1234" needs five bytes with its terminator and the buffer has four; "-12" below fills the
    // four exactly.
    EXPECT_EQ(lltoas(1234, small, sizeof small, '\0'), nullptr);
    EXPECT_STREQ(small, "zzz");
    EXPECT_EQ(lltoas(-12, small, sizeof small, '\0'), small);
    EXPECT_STREQ(small, "-12");
}

TEST(Numbers, PrintAndParseRoundTrip) {
    const int64_t values[] = {0, 1, -1, 9, 10, 99, 100, 1000, -1000, 123456789012LL, INT64_MAX, INT64_MIN,
                              INT64_MIN + 1, INT32_MIN, INT32_MAX, 4294967296LL};
    char buffer[kLongLongTextSize];
    for (int64_t v : values) EXPECT_EQ(qv::atoll(lltoa(v, buffer)), v) << v;
}

TEST(Numbers, PrintOnManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // One counter per thread: the vector is not resized while they run and no two threads share an
    // element, so no lock is needed.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            char buffer[kLongLongTextSize];
            for (int64_t i = 0; i < 20000; ++i) {
                // Since t is below 7919, no two threads print the same number in any pass, except
                // that t = 0 and others differ by remainder alone; odd threads use negative
                // values. Text leaking from one thread to another would therefore parse to a wrong
                // value.
                const int64_t v = (i * 7919 + t) * (t % 2 == 0 ? 1 : -1);
                if (qv::atoll(lltoa(v, buffer)) != v) ++wrong[t];
                std::string grouped = lltoas(v, buffer, ',');
                std::erase(grouped, ',');
                if (qv::atoll(grouped.c_str()) != v) ++wrong[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(Numbers, IdentifierText) {
    // Four base-62 digits, the first one most significant: a-z count 0 to 25, A-Z up to 51, and
    // 0-9 from 52 to 61. So "baaa" is 1 * 62 * 62 * 62 = 238328.
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"aaab", 1},
        {"baaa", 238328},
        {"aaaZ", 51},
        {"aaa0", 52},
        {"9999", 62LL * 62 * 62 * 62 - 1},
        {"aa!b", 1},       // outside the alphabet: 0
        {"b", 238328},     // places past the end count as 0
        {"", 0},
        {"aaabz", 1},      // four characters only
    };
    for (const auto& c : cases) EXPECT_EQ(idToLongLong(c.text), c.value) << c.text;
    EXPECT_EQ(idToLongLong(nullptr), 0);
}

TEST(Numbers, ReducedTextParse) {
    // Characters such as "$", "," and blanks are dropped before reading, so "1 2 3" gives 123. A
    // "-" after a digit ends the number here, unlike in qv::atoll, where "12-" is negative. Values
    // beyond int are held at its limits.
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"$1,234", 1234}, {"12.7", 12},          {"-5", -5},   {"abc", 0},
        {"", 0},          {"1 2 3", 123},        {"- 7", -7},  {"1-2", 1},
        {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv_atoi(c.text), c.value) << c.text;
        EXPECT_EQ(qv_atol(c.text), c.value) << c.text;
    }
    EXPECT_EQ(qv_atoi(nullptr), 0);
    EXPECT_EQ(qv_atol(nullptr), 0);
    EXPECT_EQ(qv_atof(nullptr), 0.0);
    EXPECT_DOUBLE_EQ(qv_atof("$12.50"), 12.5);
    EXPECT_DOUBLE_EQ(qv_atof("1,234.5 EUR"), 1234.5);
    EXPECT_DOUBLE_EQ(qv_atof("-0.25"), -0.25);
    // Only the first 39 kept characters are read.
    EXPECT_DOUBLE_EQ(qv_atof(("1" + std::string(50, '0')).c_str()), 1e38);
    // The x is dropped and does not count. After 39 zeros the 7 is the 40th kept character and is
    // ignored; after 38 zeros it is the 39th and is read.
    EXPECT_EQ(qv_atoi(("x" + std::string(39, '0') + "7").c_str()), 0);
    EXPECT_EQ(qv_atoi(("x" + std::string(38, '0') + "7").c_str()), 7);
}

} // namespace
} // namespace qv
