/*
 * Checks the conversions of ConvertTypes between what a user types, what is stored and what is
 * displayed, mostly through tables of inputs and expected results. Stored dates begin with "@" and
 * stored times with "#", money is a whole number of hundredths, and a lone newline is the text for
 * NULL. Display styles come from a settings file that useSettings writes and has read again, so a
 * test that depends on them calls it first instead of inheriting those of an earlier test. Small
 * helpers hold the buffers, because many of the conversions rewrite their input.
 */
#include "core/ConvertTypes.h"
#include "core/Dictionary.h"
#include "core/Paths.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace qv {
namespace {

// The installation directory is worked out once per process; every test of
// the process shares it and writes the settings it needs.
const std::string& installRoot() {
    // Static, so the directory lives until the process ends. The comma expression below sets
    // QV_ROOT before asking for the path, and root keeps whatever path comes back, which need not
    // be this directory.
    static qvtest::TempDir dir;
    // The first use of the installation path in this process fixes it; a
    // test file that ran earlier in the same process may have set it already.
    static const std::string root = (::setenv("QV_ROOT", dir.path().c_str(), 1), std::string(QV_databasePath()));
    return root;
}

// Reads the given host settings in a GMT process (the tests of local time
// expect offset 0, whatever a test before them left in TZ).
void useSettings(const Dictionary& settings) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The file is written from the given settings alone, so a key left out falls back to its
    // default instead of keeping the value of an earlier call. initDefaults has to come after the
    // write, because that is when the settings are read.
    qvtest::writeFile(installRoot() + "/QvDefaults", encode(settings));
    ConvertTypes::initDefaults();
}

// Runs an in-place conversion on a copy of in in a value buffer.
std::string inPlace(char* (*convert)(char*, size_t), const std::string& in) {
    char b[256];
    std::snprintf(b, sizeof b, "%s", in.c_str());
    // The result points into the local buffer and is copied into the returned string before the
    // buffer goes. A conversion that refuses returns a null pointer, from which no string may be
    // built, so this helper is only for inputs that fit.
    return convert(b, sizeof b);
}
std::string toDate(const std::string& in) { return inPlace(ConvertTypes::convertToDate, in); }
std::string fromDate(const std::string& in) { return inPlace(ConvertTypes::convertFromDate, in); }
std::string toTime(const std::string& in) { return inPlace(ConvertTypes::convertToTime, in); }
std::string fromTime(const std::string& in) { return inPlace(ConvertTypes::convertFromTime, in); }
std::string money(int64_t v) {
    char b[256];
    // Returning a std::string copies the text out of b, which would be gone by the time the caller
    // looks at it.
    return ConvertTypes::LongLongToMoney(v, b, sizeof b);
}
std::string money32(int32_t v) {
    char b[256];
    return ConvertTypes::LongToMoney(v, b, sizeof b);
}
std::string date(int year, int month, int day) {
    char b[32];
    std::snprintf(b, sizeof b, "@%04d-%02d-%02d", year, month, day);
    return b;
}

// Dates ---------------------------------------------------------------------

TEST(ConvertTypes, DateDisplayStyles) {
    struct Case {
        const char* style;
        const char* in;
        const char* out;
    } cases[] = {
        {"0", "@1998-08-06", "Aug 6, 1998"},
        {"1", "@1998-08-06", "6 Aug 1998"},
        {"2", "@1998-08-06", "08-06-1998"},
        {"3", "@1998-08-06", "08/06/1998"},
        {"4", "@1998-08-06", "6.8.1998"},
        {"7", "@1998-08-06", "Aug 6, 1998"},  // any other style
        {"4x", "@2001-12-25", "25.12.2001"},  // the first character picks
        {"0", "@0998-01-02", "Jan 2, 998"},
        {"2", "@0998-01-02", "01-02- 998"},
        {"1", "@1998-13-06", "6 ??? 1998"},   // no such month
        {"0", "@1998-00-06", "??? 6, 1998"},
        {"0", "1998-08-06", "1998-08-06"},    // not a stored date
        {"0", "", ""},
        {"0", "@1998", "??? 0, 1998"},        // short text: missing fields read 0
    };
    for (const Case& c : cases) {
        // The style is picked up when the settings are read, so each row has to write its own
        // before converting.
        useSettings({{"Date", c.style}});
        EXPECT_EQ(fromDate(c.in), c.out) << c.style << " " << c.in;
    }
}

TEST(ConvertTypes, DateStyleDefaultsWhenAbsent) {
    useSettings({});
    EXPECT_EQ(fromDate("@1998-08-06"), "Aug 6, 1998");
}

TEST(ConvertTypes, UserDatesToStoredDates) {
    useSettings({});
    // The row that has only a month takes its year from the clock, so its expected value is built
    // from the same source.
    const int year = ConvertTypes::currentYear();
    // The separator decides the order: with slashes or dashes the month comes first, with dots the
    // day does, so 8/6/98 and 6.8.1998 are the same day. Month names are read in either case, in
    // full or abbreviated.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"8/6/98", "@1998-08-06"},
        {"6.8.1998", "@1998-08-06"},
        {"December 25, 1998", "@1998-12-25"},
        {"Aug 6, 1998", "@1998-08-06"},
        {"april 1, 2000", "@2000-04-01"},
        {"Feb 29, 2000", "@2000-02-29"},
        {"June 3, 2004", "@2004-06-03"},
        {"July 4, 1999", "@1999-07-04"},
        {"March 9, 2010", "@2010-03-09"},
        {"May 2, 1970", "@1970-05-02"},
        {"Sept 30, 2020", "@2020-09-30"},
        {"Oct 10, 2010", "@2010-10-10"},
        {"Nov 11, 2011", "@2011-11-11"},
        {"12/25/1999", "@1999-12-25"},
        {"12-25-1999", "@1999-12-25"},
        {"2/31/01", "@1901-02-31"},    // two-digit years are 1900s; no day check beyond 31
        {"3/45/2001", "@2001-03-01"},  // a day past 31 with a valid month is 1
        {"Dec", date(year, 12, 1)},    // no year: this year
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(toDate(c.in), c.out) << c.in;
}

TEST(ConvertTypes, UserDateWithoutMonthTakesTodayOrJanuary) {
    useSettings({});
    // The text "Q" names no month. The conversion then compares the day with today's, so the
    // expected values depend on the clock.
    const int day = ConvertTypes::currentDay(), month = ConvertTypes::currentMonth();
    char today[16];
    std::snprintf(today, sizeof today, "Q %d, 2001", day);
    // On the 17th of May the text is "Q 17, 2001" and the result 2001-05-17: a day equal to
    // today's brings in the current month.
    EXPECT_EQ(toDate(today), date(2001, month, day));
    EXPECT_EQ(toDate("Q, 2001"), date(2001, month, day));  // day 0
    // Has to differ from today's day, since an equal one would take the current month instead of
    // January. On the 20th the text uses 21, on other days 20.
    int other = day == 20 ? 21 : 20;
    char text[16];
    std::snprintf(text, sizeof text, "Q %d, 2001", other);
    EXPECT_EQ(toDate(text), date(2001, 1, other));
}

TEST(ConvertTypes, MonthNames) {
    // Shortened names are enough where they can be told apart: "my" is May, "Jl" July and "Jn"
    // June, while "M" and "Ma" give March. A number counts as a month only next to a separator and
    // up to 12, so "1998", "13/1/2000" and "1.13.2000" all give -1.
    struct Case {
        const char* in;
        int month;
    } cases[] = {
        {"Jan", 1}, {"feb", 2}, {"MAR", 3}, {"Apr", 4}, {"May", 5}, {"my", 5}, {"Jun", 6}, {"jUnE", 6},
        {"Jul", 7}, {"Jl", 7}, {"Jn", 6}, {"Aug", 8}, {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12},
        {"M", 3}, {"Ma", 3}, {"  9 sep", 9}, {"xyz", -1}, {"", -1}, {"1998", -1},
        {"13/1/2000", -1}, {"1.13.2000", -1}, {"1.12.2000", 12},
    };
    for (const Case& c : cases) EXPECT_EQ(ConvertTypes::getMonth(c.in), c.month) << c.in;
}

// Times ---------------------------------------------------------------------

TEST(ConvertTypes, UserTimesToStoredTimes) {
    useSettings({});
    // Hour 24 counts as 0 before am or pm is applied, so "24:00 pm" becomes 12:00. The 12 of
    // "12:15 am" turns into 0, and the 12 of "12 PM" stays. Minutes above 59 are replaced by 0
    // while the hour is kept, as 10:75 shows.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2:30 pm", "#14:30"}, {"12:15 am", "#00:15"}, {"24:00", "#00:00"}, {"24:00 pm", "#12:00"},
        {"12:00 pm", "#12:00"}, {"12 PM", "#12:00"}, {"3 PM", "#15:00"}, {"7:05", "#07:05"},
        {"11:59 p.m.", "#23:59"}, {"9:10 AM", "#09:10"}, {"10:75", "#10:00"}, {"23:59", "#23:59"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(toTime(c.in), c.out) << c.in;
}

TEST(ConvertTypes, UserTimesWithoutAnHourTakeTheClock) {
    useSettings({});
    // Read the clock on both sides, so a minute turning over between the two
    // readings cannot fail the test.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int h = ConvertTypes::currentHour(), m = ConvertTypes::currentMin();
        // The three texts lack different parts: "now" has neither hour nor minute, ":30" only the
        // minute, and "25:10" has an hour out of range. Whatever is missing or out of range comes
        // from the clock, and the given minute is kept.
        std::string noDigits = toTime("now"), minuteOnly = toTime(":30"), tooLate = toTime("25:10");
        // If the clock moved during the conversions, it is unknown which reading they used, so the
        // attempt is thrown away and made again.
        if (h != ConvertTypes::currentHour() || m != ConvertTypes::currentMin()) continue;
        char expect[16];
        std::snprintf(expect, sizeof expect, "#%02d:%02d", h, m);
        EXPECT_EQ(noDigits, expect);
        std::snprintf(expect, sizeof expect, "#%02d:30", h);
        EXPECT_EQ(minuteOnly, expect);
        std::snprintf(expect, sizeof expect, "#%02d:10", h);
        EXPECT_EQ(tooLate, expect);
        // One attempt within a single minute is enough. The failure below is reached only when all
        // three attempts were thrown away.
        return;
    }
    FAIL() << "the clock kept turning over";
}

TEST(ConvertTypes, TimeDisplayTwelveAndTwentyFourHours) {
    // Only style 1 shows 24 hours; style 2 gives the same form as style 0. In the twelve-hour
    // form, hour 0 shows as 12 am, 12 as 12 pm and 13 as 1 pm, and the hour loses its leading
    // zero.
    struct Case {
        const char* style;
        const char* in;
        const char* out;
    } cases[] = {
        {"0", "#00:05", "12:05 am"}, {"0", "#12:00", "12:00 pm"}, {"0", "#23:59", "11:59 pm"},
        {"0", "#07:05", "7:05 am"},  {"0", "#13:00", "1:00 pm"},  {"0", "#11:59", "11:59 am"},
        {"2", "#13:00", "1:00 pm"},  {"1", "#07:05", "07:05"},    {"1", "#23:59", "23:59"},
        {"1", "#00:00", "00:00"},    {"1", "", ""},               {"0", "", ""},
    };
    for (const Case& c : cases) {
        useSettings({{"Time", c.style}});
        EXPECT_EQ(fromTime(c.in), c.out) << c.style << " " << c.in;
    }
}

// Money ---------------------------------------------------------------------

TEST(ConvertTypes, MoneyTextToHundredths) {
    // Decimals after the second are cut, not rounded, so 12.345 gives 1234, and missing ones count
    // as zeros, so 12.3 gives 1230. Currency signs, letters and commas are skipped, and a minus
    // still counts when it follows the "$".
    struct Case {
        const char* in;
        int64_t out;
    } cases[] = {
        {"$1,234.56", 123456}, {"12.345", 1234},     {"12", 1200},     {"12.3", 1230},
        {"12.", 1200},         {"-12.34", -1234},    {"$-1,234.56", -123456},
        {"0.5", 50},           {".05", 5},           {"-.5", -50},     {"", 0},
        {"EUR 7", 700},        {"92233720368547758.07", INT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(ConvertTypes::MoneyToLongLong(c.in), c.out) << c.in;
    EXPECT_EQ(ConvertTypes::MoneyToLongLong(nullptr), 0);
    // Only the first 49 characters count.
    EXPECT_EQ(ConvertTypes::MoneyToLongLong((std::string(47, ' ') + "12.34").c_str()), 1200);
}

TEST(ConvertTypes, ThirtyTwoBitMoneyRefusesWhatDoesNotFit) {
    // The range is one smaller on the negative side than the type allows: -2147483648 stands for
    // NULL and may not come from a typed amount, so -21474836.47 is the lowest accepted.
    struct Case {
        const char* in;
        std::optional<int32_t> out;
    } cases[] = {
        {"$12.34", 1234},
        {"21474836.47", INT32_MAX},
        {"-21474836.47", -INT32_MAX},
        {"21474836.48", std::nullopt},
        {"-21474836.48", std::nullopt},  // the 32-bit NULL value
        {"99999999999999999999999", std::nullopt},
        {"-99999999999999999999999", std::nullopt},
        {"0.01", 1},
    };
    for (const Case& c : cases) {
        // Each row needs its own writable copy, because the conversion works in the buffer it is
        // given.
        char b[64];
        std::snprintf(b, sizeof b, "%s", c.in);
        EXPECT_EQ(ConvertTypes::MoneyToLong(b, sizeof b), c.out) << c.in;
    }
    char b[16] = "$1,2.5";
    // The sign and the comma are dropped, leaving 12.5. Moving the point two places then fills up
    // with a zero and gives 1250.
    EXPECT_EQ(ConvertTypes::MoneyToLong(b, sizeof b), 1250);
    EXPECT_STREQ(b, "1250");  // worked in place
}

// A text whose result does not fit its buffer is refused, buffer untouched:
// a cut "1234567" would be taken for 12345.67 in hundredths.
TEST(ConvertTypes, InPlaceConversionsRefuseWhatDoesNotFit) {
    // Style 1 fixes the length of the displayed date: "25 Dec 2026" has 11 characters and needs 12
    // bytes with its NUL. The default style would need one more.
    useSettings({{"Date", "1"}});
    char money[9] = "12345.67";  // "1234567" and its NUL need 8
    EXPECT_EQ(ConvertTypes::MoneyToLong(money, sizeof money), 1234567);
    // The point disappears when two decimals are present, so the result "234567" is shorter than
    // the input and fits wherever the input did.
    char tight[8] = "2345.67";
    EXPECT_EQ(ConvertTypes::MoneyToLong(tight, sizeof tight), 234567);
    char over[8] = "12345.6";  // "1234560" needs 8 bytes; a cut would give 123456
    // The conversion is told 7 bytes although the array has 8. With one decimal the result is as
    // long as the input, so its NUL is the byte that finds no room.
    EXPECT_EQ(ConvertTypes::MoneyToLong(over, 7), std::nullopt);

    struct Case {
        char* (*convert)(char*, size_t);
        const char* in;
        // Counts the NUL: "@2026-12-25" has 11 characters and needs 12 bytes, and "12.50" has 5
        // and needs 6.
        size_t fits;  // the smallest buffer that takes the result
    } cases[] = {
        {ConvertTypes::convertToDate, "12/25/2026", 12},
        {ConvertTypes::convertFromDate, "@2026-12-25", 12},  // "25 Dec 2026"
        {ConvertTypes::convertToTime, "3:15 pm", 7},
        {ConvertTypes::convertFromTime, "#15:15", 8},       // "3:15 pm"
        {ConvertTypes::movePointToRight, "12.5", 5},
        {ConvertTypes::movePointToLeft, "1250", 6},
    };
    for (const Case& c : cases) {
        char b[32];
        std::snprintf(b, sizeof b, "%s", c.in);
        // One byte too few must be refused. The same buffer is then converted again with the exact
        // size, which only works if the refusal left the input whole.
        EXPECT_EQ(c.convert(b, c.fits - 1), nullptr) << c.in;
        EXPECT_STREQ(b, c.in) << "untouched";
        EXPECT_EQ(c.convert(b, c.fits), b) << c.in;
    }
}

TEST(ConvertTypes, HundredthsToDisplayText) {
    useSettings({});
    // The minus stands between the "$" and the digits. Amounts below one unit are filled up with
    // zeros, so 5 shows as 0.05, and the first comma appears at 100000 hundredths, which is
    // 1,000.00.
    struct Case {
        int64_t in;
        const char* out;
    } cases[] = {
        {123456789, "$1,234,567.89"}, {-123456, "$-1,234.56"}, {5, "$0.05"},    {-5, "$-0.05"},
        {25, "$0.25"},                {-25, "$-0.25"},         {-125, "$-1.25"}, {0, "$0.00"},
        {99999, "$999.99"},           {100000, "$1,000.00"},   {-99999, "$-999.99"},
        {-100000, "$-1,000.00"},      {INT64_MAX, "$92,233,720,368,547,758.07"},
    };
    for (const Case& c : cases) EXPECT_EQ(money(c.in), c.out) << c.in;
    EXPECT_EQ(money32(-123456), "$-1,234.56");
    EXPECT_EQ(money32(5), "$0.05");
    EXPECT_EQ(money32(INT32_MAX), "$21,474,836.47");
    EXPECT_DOUBLE_EQ(ConvertTypes::LongLongMoneyToDouble(-125), -1.25);
}

TEST(ConvertTypes, MoneyPrefixAndPostfix) {
    useSettings({{"MoneyPrefix", ""}, {"MoneyPostfix", " EUR"}});
    EXPECT_EQ(money(123456), "1,234.56 EUR");
    useSettings({{"MoneyPrefix", std::string(40, 'p')}});
    // The longer prefix is cut to 29 characters. The " EUR" of the settings before is gone,
    // because this call did not name a postfix.
    EXPECT_EQ(money(1), std::string(29, 'p') + "0.01");  // settings keep 29 characters
    char small[8];
    // Display text is cut to fit, unlike the in-place conversions, which refuse: 8 bytes hold 7
    // characters of the prefix and the NUL.
    ConvertTypes::LongLongToMoney(123456, small, sizeof small);
    EXPECT_EQ(std::string(small), std::string(7, 'p'));  // never past the buffer
}

TEST(ConvertTypes, PointShifting) {
    // At least three digits are needed to set the point, so "5" is filled up to 005 and becomes
    // 0.05. The minus is kept apart from this filling, which is why "-5" gives -0.05.
    struct Case {
        const char* in;
        const char* left;
    } cases[] = {{"5", "0.05"}, {"25", "0.25"}, {"-5", "-0.05"}, {"-125", "-1.25"}, {"123456", "1234.56"},
                 {"0", "0.00"}, {"", "0.00"}};
    for (const Case& c : cases) {
        char b[32];
        std::snprintf(b, sizeof b, "%s", c.in);
        EXPECT_STREQ(ConvertTypes::movePointToLeft(b, sizeof b), c.left) << c.in;
    }
    // Two decimals are taken and missing ones become zeros. In "1.x5" the x ends the decimals, so
    // the 5 after it is not used and the result is 100.
    struct Right {
        const char* in;
        const char* out;
    } rights[] = {{"12", "1200"}, {"12.3", "1230"}, {"12.345", "1234"}, {".5", "50"}, {"1.x5", "100"}};
    for (const Right& c : rights) {
        char b[32];
        std::snprintf(b, sizeof b, "%s", c.in);
        EXPECT_STREQ(ConvertTypes::movePointToRight(b, sizeof b), c.out) << c.in;
    }
    char s[] = "$ -1,234.5x6";
    // Everything but digits, minus and point is dropped, and reading goes on behind a stray
    // character: here the 6 after the x is kept.
    EXPECT_STREQ(ConvertTypes::stripNumber(s), "-1234.56");
}

// Date-times and values -------------------------------------------------------

TEST(ConvertTypes, DateNumbers) {
    // The check looks at characters, not at whether the text makes a sensible number: several
    // points pass, and so does an empty text. A minus is accepted only once and at the very start,
    // and an exponent or a leading blank makes the text no number.
    struct Case {
        const char* in;
        bool number;
    } cases[] = {{"", true},          {"123", true},     {"-123.5", true}, {"1.2.3", true},
                 {"12-", false},      {"--1", false},    {"1e5", false},   {"2001-01-01", false},
                 {" 12", false}};
    for (const Case& c : cases) EXPECT_EQ(ConvertTypes::isDateNumber(c.in), c.number) << c.in;
}

TEST(ConvertTypes, DateTimeTexts) {
    useSettings({});
    char b[64];
    EXPECT_STREQ(ConvertTypes::floatToDateTime(0, b, sizeof b), "2001-01-01 00:00:00 +0000");
    // Date-times count seconds from the start of 2001, so negative values lie before it and -1 is
    // the last second of 2000.
    EXPECT_STREQ(ConvertTypes::floatToDateTime(-1, b, sizeof b), "2000-12-31 23:59:59 +0000");
    EXPECT_EQ(ConvertTypes::floatToDateTime(0, b, 25), nullptr) << "25 characters and the NUL need 26";
    EXPECT_STREQ(b, "2000-12-31 23:59:59 +0000") << "untouched";
    EXPECT_EQ(ConvertTypes::floatToDateTime(0, b, 26), b);
    EXPECT_DOUBLE_EQ(ConvertTypes::dateTimeToFloat("2001-01-01 00:00:00 +0000"), 0);
    // A date without a time reads as noon, which is 12 * 3600 = 43200 seconds into the day.
    EXPECT_DOUBLE_EQ(ConvertTypes::dateTimeToFloat("2001-01-01"), 43200);
}

struct Stored {
    const char* name;
    char type;
    std::string bytes;  // the stored value as convertData reads it
};

template <class T>
std::string bytesOf(T v) {
    // Copies the value's own memory, so the bytes are in the order this machine uses, the same in
    // which the conversion reads them.
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
// The NUL is added as a counted character, so an empty text has size 1. The NULL test below
// recognises the empty date by that size.
std::string textOf(const char* t) { return std::string(t) + '\0'; }
double nullDouble() {
    uint64_t bits = 0x36A0000000000000ull;
    double d;
    // Copying the bytes hands over this exact pattern, which the tests store as the NULL of the
    // floating types; converting the integer to a double would give a different value.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

TEST(ConvertTypes, ValuesToTextForEveryType) {
    useSettings({});
    // The destination type matters only for some sources. Dates and times become seconds only for
    // "!", so "#14:30" gives 14.5 * 3600 = 52200, and doubles become a date or a time only for D
    // and T; in the other rows dest does not shape the text. Values before 2001 round down to the
    // earlier day and minute, so -1 is 23:59 on 31 December 2000. As 2000 was a leap year,
    // -31622400, which is 366 days, lands on its first day.
    struct Case {
        Stored value;
        char dest;
        const char* out;
    } cases[] = {
        {{"text", 'C', textOf("hello")}, 'I', "hello"},
        {{"blob key", 'O', textOf("abcdefgh")}, 'C', "abcdefgh"},
        {{"date", 'D', textOf("@2001-01-01")}, 'C', "@2001-01-01"},
        {{"date", 'D', textOf("@2001-01-01")}, '!', "43200.0000000000"},  // noon
        {{"date", 'D', textOf("@2000-12-31")}, 'F', "@2000-12-31"},       // not "!": copied
        {{"date", 'D', textOf("@2000-12-31")}, '!', "-43200.0000000000"},
        {{"time", 'T', textOf("#14:30")}, '!', "52200.0000000000"},
        {{"time", 'T', textOf("#14:30")}, 'C', "#14:30"},
        {{"int", 'I', bytesOf<int32_t>(-42)}, 'C', "-42"},
        {{"long", 'L', bytesOf<int32_t>(2147483647)}, 'M', "2147483647"},
        {{"money", 'M', bytesOf<int64_t>(123456)}, 'C', "$1,234.56"},
        {{"money", 'M', bytesOf<int64_t>(-5)}, 'F', "$-0.05"},
        {{"long long", 'Q', bytesOf<int64_t>(-9000000000)}, 'C', "-9000000000"},
        {{"date-time", '!', bytesOf<double>(1.5)}, 'C', "1.5000000000"},
        {{"date-time", '!', bytesOf<double>(52200)}, 'D', "@2001-01-01"},
        {{"date-time", '!', bytesOf<double>(52200)}, 'T', "#14:30"},
        {{"date-time", '!', bytesOf<double>(-1)}, 'D', "@2000-12-31"},
        {{"date-time", '!', bytesOf<double>(-1)}, 'T', "#23:59"},
        {{"double", 'F', bytesOf<double>(-31622400)}, 'D', "@2000-01-01"},
        {{"double", 'F', bytesOf<double>(0.25)}, 'Q', "0.2500000000"},
    };
    for (const Case& c : cases) {
        char b[256];
        EXPECT_EQ(ConvertTypes::convertData(c.value.bytes.data(), c.value.type, b, sizeof b, c.dest), 1)
            << c.value.name;
        EXPECT_STREQ(b, c.out) << c.value.name << " to " << c.dest;
    }
}

TEST(ConvertTypes, NullInEveryTypeGivesTheNullText) {
    useSettings({});
    const Stored nulls[] = {
        {"text", 'C', textOf("\n")},           {"blob key", 'O', textOf("\n")},
        {"date", 'D', textOf("\n")},           {"time", 'T', textOf("\n")},
        {"int", 'I', bytesOf<int32_t>(INT32_MIN)}, {"long", 'L', bytesOf<int32_t>(INT32_MIN)},
        {"money", 'M', bytesOf<int64_t>(INT64_MIN)}, {"long long", 'Q', bytesOf<int64_t>(INT64_MIN)},
        {"date-time", '!', bytesOf<double>(nullDouble())}, {"double", 'F', bytesOf<double>(nullDouble())},
        {"date not stored as a date", 'D', textOf("")},
    };
    for (const Stored& v : nulls) {
        for (char dest : {'C', 'O', 'D', 'T', 'I', 'L', 'F', '!', 'M', 'Q'}) {
            // Starts with a text that is not the expected one, so a conversion that writes nothing
            // cannot pass.
            char b[256] = "x";
            EXPECT_EQ(ConvertTypes::convertData(v.bytes.data(), v.type, b, sizeof b, dest), 1) << v.name;
            // Size 1 means that only the NUL is stored. Such a date is copied as it stands, except
            // for "!", where there is no date to count from and the NULL text is still expected.
            if (v.type == 'D' && v.bytes.size() == 1 && dest != '!') continue;  // "" copies as ""
            EXPECT_STREQ(b, "\n") << v.name << " to " << dest;
        }
    }
}

TEST(ConvertTypes, UnknownTypeFailsWithTheNullText) {
    char b[16] = "x";
    int32_t v = 7;
    EXPECT_EQ(ConvertTypes::convertData(&v, 'X', b, sizeof b, 'C'), 0);
    EXPECT_STREQ(b, "\n");
    char small[4];
    // Text that is too long is cut to the buffer and still counts as converted: 4 bytes keep "abc"
    // and the NUL. The return value therefore does not tell the caller about the cut.
    EXPECT_EQ(ConvertTypes::convertData("abcdefgh", 'C', small, sizeof small, 'C'), 1);
    EXPECT_STREQ(small, "abc");
}

// What a statement may store in a date, time or date-time column: the forms
// the conversions read exactly; every other text is named as what it failed
// to be.
TEST(ConvertTypes, ReadableDateTimeAndDateTimeForms) {
    useSettings({});
    // Stricter than the conversions themselves: convertToDate turns "2/31/01" into a stored date,
    // while 4/31/2024 is refused here. A month alone is readable, but a day without a year is not.
    // "2024" is no date yet passes as a date-time, where a plain number is accepted. Types other
    // than D, T and "!" are not checked, so "x" passes for an integer column.
    struct Case {
        char type;
        const char* text;
        const char* unreadable;  // nullptr: readable
    } cases[] = {
        {'D', "\n", nullptr},          {'D', "", nullptr},           {'D', "now", nullptr},
        {'D', "*", nullptr},           {'D', "@2024-02-29", nullptr}, {'D', "Dec", nullptr},
        {'D', "Aug 1998", nullptr},    {'D', "Aug, 1998", nullptr},  {'D', "Sept 30, 2020", nullptr},
        {'D', "8/6/98", nullptr},      {'D', "6.8.1998", nullptr},    {'D', "@2023-02-29", "date"},
        {'D', "Aug 6", "date"},        {'D', "8/6", "date"},          {'D', " 8/6/98", "date"},
        {'D', "Mayday 5, 2024", "date"}, {'D', "Q 20, 2001", "date"}, {'D', "2024", "date"},
        {'D', "8/6-98", "date"},       {'D', "4/31/2024", "date"},   {'D', "Aug. 6, 1998", "date"},
        {'T', "now", nullptr},         {'T', "#23:59", nullptr},     {'T', "12 pm", nullptr},
        {'T', "#24:00", "time"},       {'T', "", nullptr},           {'T', "0 am", "time"},
        {'T', "2:3", "time"},          {'!', "-31622400", nullptr},  {'!', "2024", nullptr},
        {'!', "2024-03", nullptr},     {'!', "2024-03-05 24:00", "date-time"},
        {'!', "2024-3-5", "date-time"}, {'!', "now", "date-time"},
        {'C', "2024-03-05", nullptr},  {'I', "x", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = ConvertTypes::unreadableAs(c.type, c.text);
        // Two null pointers count as equal here and a null pointer never equals a word, so the
        // same line checks readable and refused texts.
        EXPECT_STREQ(got, c.unreadable) << c.type << " '" << c.text << "'";
    }
}

} // namespace
} // namespace qv
