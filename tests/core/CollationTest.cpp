#include "core/Collation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Tests that change the collation put the default lists back.
class CollationTest : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_EQ(setSingleString(kDefaultSortChars, kDefaultSortCharsCaps), 1); }
};

struct Order {
    const char* a;
    const char* b;
    int sort; // XQsortCmp(a, b)
    int kase; // XQcaseCmp(a, b)
};

TEST_F(CollationTest, DefaultListsOrderTexts) {
    const Order cases[] = {
        {"abc", "ABC", -1, 0},
        {"ABC", "abc", 1, 0},
        {"abc", "abc", 0, 0},
        {"a", "B", -1, -1},
        {"b", "A", 1, 1},
        {"B", "b", 1, 0},
        {"B", "c", -1, -1},
        {"Z", "0", -1, -1},
        {"9", " ", -1, -1},
        {"z", "!", -1, -1},
        {"!", "~", -1, -1},        // unlisted bytes keep their byte order
        {"~", "\xc0", -1, -1},
        {"\xc0", "\xe9", -1, -1},
        {"\xe9", "\xc9", 1, 1},    // letters outside the lists have no case
        {"ab", "abc", -1, -1},
        {"\n", "", -1, -1},        // the NULL text orders first
        {"\n", "\x01", -1, -1},
        {"ab", "ab\n", 1, 1},      // ...also where a text goes on
        {"", "", 0, 0},
        {"Hello", "hello world", 1, -1},
    };
    for (const Order& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(XQsortCmp(c.a, c.b, 1000), c.sort);
        EXPECT_EQ(XQcaseCmp(c.a, c.b, 1000), c.kase);
    }
}

TEST_F(CollationTest, NullPointersAndLengthLimit) {
    EXPECT_EQ(XQsortCmp(nullptr, nullptr, 5), 0);
    EXPECT_EQ(XQsortCmp(nullptr, "", 5), -1);
    EXPECT_EQ(XQsortCmp("", nullptr, 5), 1);
    EXPECT_EQ(XQcaseCmp(nullptr, "a", 5), -1);
    EXPECT_EQ(XQsortCmp(nullptr, "a", 0), -1); // the pointer test comes first
    EXPECT_EQ(XQsortCmp("a", "b", 0), 0);
    EXPECT_EQ(XQsortCmp("a", "b", -3), 0);
    EXPECT_EQ(XQsortCmp("abc", "abd", 2), 0);
    EXPECT_EQ(XQsortCmp("abc", "abd", 3), -1);
    EXPECT_EQ(XQcaseCmp("abX", "ABy", 2), 0);
}

// Index key slots are 10 bytes with no NUL: a comparison limited to the slot
// reads nothing past it, for equal and unequal slots alike (AddressSanitizer
// reports the over-read).
TEST_F(CollationTest, NothingIsReadPastTheLimitOfUnterminatedSlots) {
    const std::string keys[] = {"zzzzzzzzzz", "zzzzzzzzzz", "zzzzzzzzzy", "ZZZZZZZZZZ"};
    std::vector<std::unique_ptr<char[]>> slots;
    for (const std::string& k : keys) {
        slots.push_back(std::make_unique<char[]>(k.size()));
        std::memcpy(slots.back().get(), k.data(), k.size());
    }
    EXPECT_EQ(XQcaseCmp(slots[0].get(), slots[1].get(), 10), 0);
    EXPECT_EQ(XQsortCmp(slots[0].get(), slots[1].get(), 10), 0);
    EXPECT_EQ(XQcaseCmp(slots[0].get(), slots[3].get(), 10), 0);
    EXPECT_EQ(XQcaseCmp(slots[0].get(), slots[2].get(), 10), 1);
    EXPECT_EQ(XQsortCmp(slots[2].get(), slots[1].get(), 10), -1);
}

TEST_F(CollationTest, DefaultWeightsAreExact) {
    const int* sort = singleSortMatch();
    const int* kase = singleMatch();
    EXPECT_EQ(sort['a'], 2);
    EXPECT_EQ(sort['A'], 3);
    EXPECT_EQ(sort['z'], 52);
    EXPECT_EQ(sort['Z'], 53);
    EXPECT_EQ(sort['0'], 55); // same place in both lists: the capital's weight
    EXPECT_EQ(sort['9'], 73);
    EXPECT_EQ(kase['a'], 2);
    EXPECT_EQ(kase['A'], 2);
    EXPECT_EQ(kase['9'], 37);
    // Unlisted bytes count on from the lists in byte order, NUL and newline
    // taking their places before both are set to 1 and 0.
    EXPECT_EQ(sort[0], 1);
    EXPECT_EQ(sort['\n'], 0);
    EXPECT_EQ(kase[0], 1);
    EXPECT_EQ(kase['\n'], 0);
    EXPECT_EQ(sort[0x01], 75);
    EXPECT_EQ(sort[0x0B], 85);
    EXPECT_EQ(kase[0x01], 39);
    EXPECT_EQ(kase[' '], 38 + 0x20);
    EXPECT_EQ(sort[0xFF], 74 + 0xFF - 62); // 62 distinct listed bytes lie below
    EXPECT_TRUE(XQcharCaseCmp('q', 'Q'));
    EXPECT_TRUE(XQcharCaseCmp('7', '7'));
    EXPECT_FALSE(XQcharCaseCmp('q', 'p'));
    EXPECT_FALSE(XQcharCaseCmp('\n', '\0'));
}

TEST_F(CollationTest, UnequalListsAreRefusedAndChangeNothing) {
    ASSERT_EQ(setSingleString("ba", "BA"), 1);
    std::vector<int> sortBefore(singleSortMatch(), singleSortMatch() + 256);
    std::vector<int> caseBefore(singleMatch(), singleMatch() + 256);
    EXPECT_EQ(setSingleString("abc", "ABCD"), 0);
    EXPECT_EQ(setSingleString(nullptr, "A"), 0);
    EXPECT_EQ(setSingleString("a", nullptr), 0);
    EXPECT_EQ(std::vector<int>(singleSortMatch(), singleSortMatch() + 256), sortBefore);
    EXPECT_EQ(std::vector<int>(singleMatch(), singleMatch() + 256), caseBefore);
    EXPECT_EQ(XQsortCmp("b", "a", 9), -1);
}

TEST_F(CollationTest, HostListsReorderAndFoldTheirLetters) {
    ASSERT_EQ(setSingleString("b\xe9" "a", "B\xc9" "A"), 1);
    EXPECT_EQ(XQsortCmp("b", "a", 9), -1);
    EXPECT_EQ(XQsortCmp("\xe9", "a", 9), -1);
    EXPECT_EQ(XQcaseCmp("\xe9" "b\xe9", "\xc9" "B\xc9", 9), 0);
    EXPECT_EQ(XQsortCmp("\xe9", "\xc9", 9), -1);
    EXPECT_EQ(XQsortCmp("A", "c", 9), -1); // listed before unlisted
    EXPECT_EQ(XQsortCmp(" ", "0", 9), -1); // digits are unlisted now
    EXPECT_EQ(XQcaseCmp("c", "C", 9), 1);  // and so is c: no case of its own
    EXPECT_EQ(singleSortMatch()['b'], 2);
    EXPECT_EQ(singleSortMatch()[0x01], 2 + 6 + 1);
}

TEST_F(CollationTest, RepeatedCharacterTakesItsLaterWeights) {
    ASSERT_EQ(setSingleString("abc", "ABa"), 1);
    EXPECT_EQ(singleMatch()['a'], 4);
    EXPECT_EQ(singleSortMatch()['a'], 7);
    EXPECT_EQ(singleMatch()['A'], 2);
    EXPECT_TRUE(XQcharCaseCmp('a', 'c'));
    EXPECT_FALSE(XQcharCaseCmp('a', 'A'));
}

TEST_F(CollationTest, StartUpFallsBackToDefaultLists) {
    ASSERT_EQ(setSingleString("ba", "BA"), 1);
    EXPECT_EQ(initCollation(nullptr, "BA"), 0);
    EXPECT_EQ(XQsortCmp("a", "b", 9), -1);
    EXPECT_EQ(initCollation("ba", "BA"), 1);
    EXPECT_EQ(XQsortCmp("a", "b", 9), 1);
    EXPECT_EQ(initCollation("ba", "BAC"), 0);
    EXPECT_EQ(XQsortCmp("a", "b", 9), -1);
}

// The comparison exactly as the weights define it, a byte at a time.
int referenceCompare(const int* w, const std::string& a, const std::string& b, int n) {
    for (int i = 0; i < n; ++i) {
        const int wa = w[static_cast<unsigned char>(a.c_str()[i])];
        const int wb = w[static_cast<unsigned char>(b.c_str()[i])];
        if (wa == 1 && wb == 1) return 0;
        if (wa != wb) return wa < wb ? -1 : 1;
    }
    return 0;
}

// Pairs that share starts of every length, differ by case, hold newlines and
// high bytes, under limits that fall before, inside and after the texts.
TEST_F(CollationTest, AgreesWithTheWeightsOnLongTexts) {
    std::mt19937 random(103);
    const std::string bytes = "aAbBzZ09 \n\x01\x7f\xc9\xe9";
    auto randomText = [&](size_t length) {
        std::string s(length, ' ');
        for (char& c : s) c = bytes[random() % bytes.size()];
        return s;
    };
    int mismatches = 0;
    for (int collation = 0; collation < 2; ++collation) {
        if (collation == 1) {
            ASSERT_EQ(setSingleString("ab\xe9", "BA\xc9"), 1);
        }
        for (int round = 0; round < 40000; ++round) {
            const std::string a = randomText(random() % 120);
            std::string b = a.substr(0, a.empty() ? 0 : random() % (a.size() + 1));
            if (random() % 3 == 0) {
                for (char& c : b) {
                    if (random() % 8 == 0) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
            }
            b += randomText(random() % 40);
            const int limits[] = {1, 2, 3, 9, 17, static_cast<int>(random() % 130), 1000};
            for (int n : limits) {
                for (int table = 0; table < 2; ++table) {
                    const int* w = table == 0 ? singleSortMatch() : singleMatch();
                    const int got = table == 0 ? XQsortCmp(a.c_str(), b.c_str(), n) : XQcaseCmp(a.c_str(), b.c_str(), n);
                    const int back = table == 0 ? XQsortCmp(b.c_str(), a.c_str(), n) : XQcaseCmp(b.c_str(), a.c_str(), n);
                    const int expected = referenceCompare(w, a, b, n);
                    if (got != expected || back != -expected) {
                        if (++mismatches <= 10) ADD_FAILURE() << "table " << table << " n " << n << ": '" << a << "' / '" << b << "'";
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Readers racing a writer see one table pair or the other, never a mix.
TEST_F(CollationTest, ReadersRaceAWriterSafely) {
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const int* sort = singleSortMatch();
                const bool defaults = sort['a'] == 2;
                const bool reversed = sort['b'] == 2;
                if (defaults == reversed) ++faults;
                if (XQcaseCmp("Ab", "aB", 9) != 0) ++faults;
                const int c = XQsortCmp("a", "b", 9);
                if (c != -1 && c != 1) ++faults;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        setSingleString("ba", "BA");
        setSingleString(kDefaultSortChars, kDefaultSortCharsCaps);
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(faults.load(), 0);
}

} // namespace
} // namespace qv
