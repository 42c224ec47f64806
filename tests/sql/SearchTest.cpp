// Condition lists, the row test, the table search and the nested-loop
// search over stored tables.
#include "SearchFixture.h"

#include "core/Numbers.h"
#include "core/SoundsLike.h"
#include "sql/RowMatch.h"
#include "sql/TableSearch.h"
#include "storage/DocumentServer.h"
#include "storage/XQList.h"

#include <filesystem>
#include <optional>

using namespace qv;
using namespace qvtest;

namespace {

// Operator codes as the condition lists take them. The outer-join equality, 46, is written out
// where it is used.
constexpr int32_t kEq = 40, kLike = 12, kLt = 36, kGt = 38, kGe = 39, kLe = 37, kNe = 41, kSounds = 45;

// Rows of every column type; "\n" is NULL.
const std::vector<std::vector<const char*>> kRows = {
    // n     s                  i        l         q                    m        f               d              tm        dt
    {"0", "abc",            "5",     "5",      "7",                 "12.50", "1.5",          "@2020-01-02", "#13:05", "1000"},
    {"1", "ABC",            "-3",    "-3",     "9007199254740993",  "12.5",  "-2.25",        "@2020-01-02", "#01:00", "2000"},
    {"2", "abd",            "0",     "0",      "-1",                "0",     "0",            "@1999-12-31", "\n",     "-5"},
    {"3", "b",              "\n",    "\n",     "\n",                "\n",    "\n",           "\n",          "#13:05", "\n"},
    {"4", "",               "5",     "5",      "7",                 "-3.25", "1.5000000001", "@2020-01-03", "#23:59", "1000"},
    {"5", "\n",             "100",   "100",    "4294967303",        "99.99", "1e10",         "@2020-01-02", "#00:00", "0"},
    {"6", "abcdefghijklmn", "7",     "7",      "0",                 "0.01",  "-0",           "@2000-02-29", "#12:00", "1e9"},
    {"7", "abcdefghijkz",   "8",     "8",      "7",                 "12.50", "1.5",          "@2000-02-29", "#13:05", "1000.5"},
    {"8", "Robert",         "3",     "3",      "3",                 "3",     "3",            "@2020-01-02", "#13:06", "3"},
    {"9", "Rupert",         "2147483647", "2147483647", "-9223372036854775807", "5", "2.5", "@2021-05-05", "#13:04", "-1000"},
};

// Makes one table of kRows, with an index on every column but n, or with none. Both kinds hold the
// same rows in the same order, so any difference in a search's answer comes from the index. The
// caller has to drop the table from the table list.
Ref<staticTable> fill(const char* name, bool indexed) {
    const int32_t ix = indexed ? 2 : 0;
    Ref<staticTable> t = makeTable(name, {{"n", 'I'}, {"s", 'C', 40, ix}, {"i", 'I', 0, ix}, {"l", 'L', 0, ix},
                                          {"q", 'Q', 0, ix}, {"m", 'M', 0, ix}, {"f", 'F', 0, ix}, {"d", 'D', 0, ix},
                                          {"tm", 'T', 0, ix}, {"dt", '!', 0, ix}});
    for (const auto& r : kRows) {
        Ref<ValueRow> row = make<ValueRow>();
        // The hidden columns come before the declared ones and have to be filled as well: a fresh
        // row id and two empty texts. The values of kRows start behind them.
        row->setLongLong(0, t->uniqueRowIDForColumn(0));
        row->setText(1, "");
        row->setText(2, "");
        for (size_t c = 0; c < r.size(); ++c) {
            const int32_t column = Table::kHiddenColumns + static_cast<int32_t>(c);
            row->setField(column, t->getType(column), r[c]);
        }
        EXPECT_NE(t->addRecord(row.get()), nullptr);
    }
    return t;
}

// One condition: negate is 'Y' or 'N', and a value of "\n" stands for NULL.
struct Cond {
    const char* column;
    int32_t action;
    char negate;
    const char* value;
};

// The row numbers (column n) a one-table search with the conditions finds.
std::vector<std::string> numbers(const char* table, const std::vector<Cond>& conds) {
    // The status starts at -1, so the check for 0 shows that each call really wrote it.
    InfoRoot root;
    int32_t status = -1;
    EXPECT_NE(root.storeTable(table, "", &status), nullptr);
    for (const Cond& c : conds) {
        EXPECT_NE(root.addMatch(table, c.column, c.action, c.negate, c.value, 0, &status, false), nullptr) << c.column;
        EXPECT_EQ(status, 0);
    }
    std::unique_ptr<sList> list = run(root);
    std::vector<std::string> out;
    for (auto& r : resultOf(*list, root, {Table::kHiddenColumns})) out.push_back(r[0]);
    // An index may meet the rows in another order than a scan, so the numbers are sorted. They are
    // single digits, which sort as texts just as they do as numbers.
    std::sort(out.begin(), out.end());
    return out;
}

class Search : public ::testing::Test {
protected:
    void SetUp() override { initSearchTests(); }
};

} // namespace

// Each set of conditions runs against both tables and must give the same row numbers. Rows with a
// known answer are compared with it as well, so that two equal but wrong answers do not pass.
TEST_F(Search, OneTableSearchesFindTheSameRowsWithAndWithoutAnIndex) {
    Ref<staticTable> plain = fill("plain", false);
    Ref<staticTable> indexed = fill("indexed", true);
    struct Case {
        std::vector<Cond> conds;
        std::vector<std::string> expected;  // empty: only compared
    };
    // The values sit where a careless conversion would show. 4294967303 is 2^32 + 7, so cut to 32
    // bits it would be found as 7. 9007199254740993 is 2^53 + 1, which a double cannot hold.
    // "12.5" and "12.50" are one amount, and "-0" equals 0. On texts "=" heeds case, so "abc"
    // finds row 0 alone, while LIKE does not and finds row 1 too.
    const std::vector<Case> cases = {
        {{{"s", kEq, 'N', "abc"}}, {"0"}},
        {{{"s", kLike, 'N', "ab%"}}, {"0", "1", "2", "6", "7"}},
        {{{"s", kLike, 'N', "AB%"}}, {"0", "1", "2", "6", "7"}},
        {{{"s", kLike, 'N', "abcdefghijk%"}}, {"6", "7"}},
        {{{"s", kLike, 'N', "abcdefghijkl%"}}, {"6"}},
        {{{"s", kLike, 'N', "%c"}}, {"0", "1"}},
        {{{"s", kLike, 'N', "_bc"}}, {"0", "1"}},
        {{{"s", kLike, 'N', "abc"}}, {"0", "1"}},
        {{{"s", kEq, 'N', "\n"}}, {"5"}},
        {{{"s", kNe, 'N', "\n"}}, {}},
        {{{"s", kLt, 'N', "b"}}, {}},
        {{{"s", kGe, 'N', "abd"}, {"s", kLe, 'N', "b"}}, {}},
        {{{"s", kEq, 'N', ""}}, {"4"}},
        {{{"s", kSounds, 'N', "Robbert"}}, {"8", "9"}},
        {{{"i", kEq, 'N', "5"}}, {"0", "4"}},
        {{{"i", kLt, 'N', "0"}}, {"1", "3"}},
        {{{"i", kEq, 'N', "\n"}}, {"3"}},
        {{{"i", kNe, 'N', "\n"}}, {"0", "1", "2", "4", "5", "6", "7", "8", "9"}},
        {{{"i", kGt, 'N', "3"}, {"i", kLt, 'N', "8"}}, {"0", "4", "6"}},
        {{{"i", kLike, 'N', "5"}}, {"0", "4"}},
        {{{"l", kGe, 'N', "7"}}, {"5", "6", "7", "9"}},
        {{{"l", kEq, 'N', "2147483647"}}, {"9"}},
        {{{"q", kEq, 'N', "7"}}, {"0", "4", "7"}},
        {{{"q", kEq, 'N', "4294967303"}}, {"5"}},
        {{{"q", kEq, 'N', "9007199254740993"}}, {"1"}},
        {{{"q", kEq, 'N', "\n"}}, {"3"}},
        {{{"m", kEq, 'N', "12.50"}}, {"0", "1", "7"}},
        {{{"m", kLt, 'N', "0"}}, {"3", "4"}},
        {{{"f", kEq, 'N', "1.5"}}, {"0", "7"}},
        {{{"f", kEq, 'N', "0"}}, {"2", "6"}},
        {{{"f", kEq, 'N', "\n"}}, {"3"}},
        {{{"f", kGt, 'N', "1.5"}}, {"4", "5", "8", "9"}},
        {{{"d", kEq, 'N', "@2020-01-02"}}, {"0", "1", "5", "8"}},
        {{{"d", kEq, 'N', "\n"}}, {"3"}},
        {{{"d", kGt, 'N', "@2020-01-02"}}, {"4", "9"}},
        {{{"tm", kEq, 'N', "#13:05"}}, {"0", "3", "7"}},
        {{{"tm", kEq, 'N', "\n"}}, {"2"}},
        {{{"dt", kEq, 'N', "1000"}}, {"0", "4"}},
        {{{"dt", kLt, 'N', "0"}}, {"2", "9"}},
        {{{"dt", kEq, 'N', "\n"}}, {"3"}},
        {{{"s", kLike, 'N', "ab%"}, {"i", kEq, 'N', "5"}}, {"0"}},
        {{{"s", kLike, 'N', "ab%"}, {"i", kEq, 'N', "99"}}, {}},
        {{{"s", kEq, 'Y', "abc"}, {"i", kEq, 'N', "5"}}, {"4"}},
        // Ranges on integer columns walk the index in number order; the
        // NULL sentinel compares as the least value, as a scan compares it.
        {{{"i", kLe, 'N', "5"}}, {}},
        {{{"i", kGe, 'N', "5"}}, {}},
        {{{"i", kLe, 'N', "\n"}}, {"3"}},
        {{{"i", kLt, 'N', "\n"}}, {}},
        {{{"i", kGt, 'N', "\n"}}, {"0", "1", "2", "4", "5", "6", "7", "8", "9"}},
        {{{"i", kGe, 'N', "2147483647"}}, {"9"}},
        {{{"i", kGt, 'N', "2147483647"}}, {}},
        {{{"i", kLt, 'N', "-2147483647"}}, {"3"}},
        {{{"i", kLt, 'Y', "5"}}, {}},
        {{{"l", kLt, 'N', "8"}}, {}},
        {{{"l", kGt, 'N', "2147483646"}}, {"9"}},
        {{{"i", kGe, 'N', "3"}, {"s", kLike, 'N', "ab%"}}, {}},
        {{{"i", kGe, 'N', "3"}, {"i", kLe, 'N', "7"}, {"l", kLt, 'N', "100"}}, {}},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto a = numbers("plain", cases[k].conds);
        const auto b = numbers("indexed", cases[k].conds);
        EXPECT_EQ(a, b) << "case " << k;
        // An expected list written as {} does not claim that no row is found: "s is not NULL" has
        // {} and finds nine rows. Such a case checks only that both tables agree.
        if (!cases[k].expected.empty()) {
            EXPECT_EQ(a, cases[k].expected) << "case " << k;
        }
    }
    // The NOT NULL cases hold every non-NULL row of their column.
    EXPECT_EQ(numbers("plain", {{"s", kNe, 'N', "\n"}}).size(), 9u);
    EXPECT_EQ(numbers("plain", {{"d", kNe, 'N', "\n"}}).size(), 9u);
    EXPECT_EQ(numbers("plain", {{"tm", kNe, 'N', "\n"}}).size(), 9u);
    // Searches find tables by name through the table list, so each test takes its own tables out
    // again.
    dropFromTableList(plain.get());
    dropFromTableList(indexed.get());
}

TEST_F(Search, IndexedRangesMeetTheirRowsInTheOrderOfAScan) {
    // Values out of record-key order, so the index's number-order walk meets
    // the rows in another order than a scan does; some NULLs.
    Ref<staticTable> plain = makeTable("rplain", {{"n", 'I'}, {"i", 'I'}, {"j", 'I'}});
    Ref<staticTable> indexed = makeTable("rindexed", {{"n", 'I'}, {"i", 'I', 0, 2}, {"j", 'I', 0, 2}});
    for (int32_t k = 0; k < 120; ++k) {
        // k = 0, 1, 2, 3 give -20, 17, 54, -10, so number order is far from insertion order. 101
        // is prime, so a value first comes back at k = 101, which gives a few duplicates. k = 5,
        // 28, 51, 74 and 97 are NULL.
        const std::string n = std::to_string(k);
        const std::string i = k % 23 == 5 ? "\n" : std::to_string((k * 37) % 101 - 20);
        // Runs from 0 to 6, so a condition j = 9 is met by no row.
        const std::string j = std::to_string(k % 7);
        for (staticTable* t : {plain.get(), indexed.get()}) insertRow(*t, {n.c_str(), i.c_str(), j.c_str()});
    }
    struct Case {
        std::vector<Cond> conds;
        bool orFirstTwo;  // the second condition an OR alternative of the first
        bool none;        // no row meets it
    };
    // The range stands first, second and on both sides of an equality, because the order of the
    // conditions decides whether it starts the set of rows or narrows one already found. The two
    // cases marked as empty ask for i below 30 and above 70 at once, and for j = 9.
    const std::vector<Case> cases = {
        {{{"i", kLt, 'N', "10"}}, false, false},
        {{{"i", kGe, 'N', "50"}}, false, false},
        {{{"i", kLt, 'N', "30"}, {"j", kEq, 'N', "3"}}, false, false},  // the range narrows first
        {{{"j", kEq, 'N', "3"}, {"i", kLt, 'N', "30"}}, false, false},  // the range narrows second
        {{{"i", kGt, 'N', "0"}, {"i", kLt, 'N', "40"}}, false, false},
        {{{"i", kGt, 'N', "0"}, {"j", kEq, 'N', "3"}, {"i", kLt, 'N', "40"}}, false, false},
        {{{"i", kLt, 'N', "-5"}, {"i", kGt, 'N', "75"}}, true, false},
        {{{"i", kLt, 'N', "30"}, {"i", kGt, 'N', "70"}, {"j", kEq, 'N', "3"}}, false, true},
        {{{"i", kLt, 'N', "30"}, {"j", kEq, 'N', "9"}}, false, true},
    };
    // Gives the rows as the search delivers them, unsorted, since their order is what this test
    // compares.
    const auto inOrder = [](const char* table, const Case& c) {
        InfoRoot root;
        int32_t status = -1;
        EXPECT_NE(root.storeTable(table, "", &status), nullptr);
        for (size_t k = 0; k < c.conds.size(); ++k) {
            // newOr makes the next condition an alternative of the one before it, so it has to
            // come between the two calls.
            if (k == 1 && c.orFirstTwo) root.newOr();
            const Cond& d = c.conds[k];
            EXPECT_NE(root.addMatch(table, d.column, d.action, d.negate, d.value, 0, &status, false), nullptr);
        }
        std::unique_ptr<sList> list = run(root);
        return resultOf(*list, root, {Table::kHiddenColumns});
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto scanned = inOrder("rplain", cases[k]);
        EXPECT_EQ(inOrder("rindexed", cases[k]), scanned) << "case " << k;
        // Two empty answers would be equal as well, so each case also states whether any row is to
        // be found.
        EXPECT_EQ(scanned.empty(), cases[k].none) << "case " << k;
    }
    dropFromTableList(plain.get());
    dropFromTableList(indexed.get());
}

// The answer has a kind of its own for no row, one row and many rows, and the form differs: a
// single row comes as a locked record, several as a list. The fourth kind, the mark, tells the
// join to go on with an empty slot.
TEST_F(Search, TheTableSearchAnswersNothingOneRowManyRowsOrTheOuterJoinMark) {
    Ref<staticTable> t = makeTable("four", {{"v", 'I', 0, 2}});
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("four", "", &status);
    // searchUsing is called directly here, without the run helper, so the test takes the read
    // permission itself and gives it back at the end.
    t->fobtainReadPermission();
    EXPECT_EQ(TableSearch::searchUsing(*t, nullptr, nullptr, root).kind, TableAnswer::None);
    insertRow(*t, {"1"});
    {
        TableAnswer one = TableSearch::searchUsing(*t, nullptr, nullptr, root);
        ASSERT_EQ(one.kind, TableAnswer::One);
        // The record is locked while the answer holds it; the block ends that hold before the next
        // row goes in.
        EXPECT_TRUE(one.one.get()->isLocked());
    }
    insertRow(*t, {"2"});
    TableAnswer many = TableSearch::searchUsing(*t, nullptr, nullptr, root);
    ASSERT_EQ(many.kind, TableAnswer::Many);
    EXPECT_EQ(many.many->count(), 2);
    // A list of many rows belongs to the root's scrap and has to be handed back by whoever asked
    // for it.
    root.releaseScrap(many.many);
    // An outer-join equality with no partner keeps the combination, whether
    // the index lookup or the scan finds nothing.
    InfoSrch list;
    list.initWithRoot(&root);
    list.addInfo(0, Table::kHiddenColumns, kEq, 'N', "9", 'I');
    // Filed as a plain equality first and then turned into an outer join. The table holds 1 and 2,
    // so the lookup of 9 finds no partner.
    list.setFActions(0, 46);
    EXPECT_TRUE(list.isOuterJoin(0));
    EXPECT_EQ(TableSearch::searchUsing(*t, &list, nullptr, root).kind, TableAnswer::OuterMark);
    list.addInfo(0, Table::kHiddenColumns, kLt, 'N', "0", 'I');
    // Here the outer equality does have a partner, the row with 1, but v < 0 rejects it. No row is
    // left, and the answer must still be the mark, although the outer condition is not the first
    // one.
    InfoSrch reversed;
    reversed.initWithRoot(&root);
    reversed.addInfo(0, Table::kHiddenColumns, kLt, 'N', "0", 'I');
    reversed.addInfo(0, Table::kHiddenColumns, 46, 'N', "1", 'I');
    EXPECT_EQ(TableSearch::searchUsing(*t, &reversed, nullptr, root).kind, TableAnswer::OuterMark);
    t->releaseReadPermission();
    dropFromTableList(t.get());
}

// A full list refuses both kinds of entry with null and keeps its count, so a caller has to test
// each result: a condition dropped unnoticed would let too many rows through.
TEST_F(Search, ConditionListsFileUpToTheirLimitAndKeepOrChainsNewestFirst) {
    InfoSrch list;
    EXPECT_EQ(list.getFieldMatch(0), InfoSrch::kEndMark);
    for (int i = 0; i < InfoSrch::kMaxEntries; ++i) ASSERT_NE(list.addInfo(0, 7, kEq, 'N', "1", 'I'), nullptr);
    EXPECT_EQ(list.addInfo(0, 7, kEq, 'N', "1", 'I'), nullptr);
    EXPECT_EQ(list.addComplexInfo(0, 7, kEq, 'N', 1, 7, 'I'), nullptr);
    EXPECT_EQ(list.maxflds(), InfoSrch::kMaxEntries);

    // The first value stays the entry itself and the later ones hang from it, the newest in front:
    // 1 is the entry, and its chain reads 3, then 2.
    InfoSrch chain;
    chain.addInfo(0, 7, kEq, 'N', "1", 'I');
    chain.setOrCondition("2", 7, 0, kEq, 'N', 'I', nullptr);
    chain.setOrCondition("3", 7, 0, kEq, 'N', 'I', nullptr);
    const OrClass* alt = chain.getOrCondition(0);
    ASSERT_NE(alt, nullptr);
    EXPECT_EQ(getLE32s(alt->fld()), 3);
    EXPECT_EQ(getLE32s(alt->nextOr()->fld()), 2);
    InfoSrch join;
    join.addComplexInfo(1, 7, kEq, 'N', 0, 8, 'I');
    InfoSrch::Removed out;
    // A join entry cannot be taken back by removeLastInfo, which answers false and leaves the list
    // as it was.
    EXPECT_FALSE(join.removeLastInfo(out));
    EXPECT_EQ(join.maxflds(), 1);
    // A column above 127 is held as itself.
    InfoSrch wide;
    // Held in a signed byte, 198 would come back as -58.
    wide.addInfo(0, 198, kEq, 'N', "1", 'I');
    EXPECT_EQ(wide.getFieldMatch(0), 198);
}

// The type decides how a text is read, and the result is written in stored form into a block the
// caller provides. A type that is not known answers false, so the result has to be tested before
// the block is used.
TEST_F(Search, ValueTextsBecomeStoredValuesOfTheirType) {
    unsigned char b[kValueBlockSize] = {};
    // Eight letters are taken as an id and turned into its number, whereas eight digits below stay
    // the number they spell.
    ASSERT_TRUE(conditionValueFromText('Q', "baaaaaaa", b, sizeof b));
    EXPECT_EQ(getLE64s(b), idToLongLong("baaa"));
    ASSERT_TRUE(conditionValueFromText('Q', "12345678", b, sizeof b));
    EXPECT_EQ(getLE64s(b), 12345678);
    ASSERT_TRUE(conditionValueFromText('I', "\n", b, sizeof b));
    EXPECT_TRUE(isNullValue('I', b));
    ASSERT_TRUE(conditionValueFromText('F', "\n", b, sizeof b));
    EXPECT_TRUE(isNullValue('F', b));
    ASSERT_TRUE(conditionValueFromText('M', "12.5", b, sizeof b));
    // Amounts are stored as whole hundredths: 12.5 becomes 1250.
    EXPECT_EQ(getLE64s(b), 1250);
    ASSERT_TRUE(conditionValueFromText('D', "now", b, sizeof b));
    unsigned char upper[kValueBlockSize] = {};
    ASSERT_TRUE(conditionValueFromText('D', "NOW", upper, sizeof upper));
    // A date is stored as a text that starts with "@"; the word "now" is replaced by such a text,
    // in either case of letters.
    EXPECT_EQ(b[0], '@');
    EXPECT_STREQ(reinterpret_cast<char*>(b), reinterpret_cast<char*>(upper));
    ASSERT_TRUE(conditionValueFromText('D', "@2001-02-03", b, sizeof b));
    EXPECT_STREQ(reinterpret_cast<char*>(b), "@2001-02-03");
    std::string longText(400, 'x');
    ASSERT_TRUE(conditionValueFromText('C', longText.c_str(), b, sizeof b));
    // 400 characters are cut to 256, which leaves room in the block for the closing zero.
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(b)), 256u);
    ASSERT_TRUE(conditionValueFromText('O', "not a key at all", b, sizeof b));
    // A text that is no key is taken over unchanged at this stage; it becomes a blob only when it
    // is put into a value list.
    EXPECT_STREQ(reinterpret_cast<char*>(b), "not a key at all");
    EXPECT_FALSE(conditionValueFromText('Z', "1", b, sizeof b));
    EXPECT_TRUE(isBlobKey("abcdefgh"));
    // Eight characters are not enough: this text has the right length and is refused for its dots
    // and slashes. The next two fail by length, one too short and one with a ninth character.
    EXPECT_FALSE(isBlobKey("../../et"));
    EXPECT_FALSE(isBlobKey("abc"));
    EXPECT_FALSE(isBlobKey("abcdefgh/"));
}

// compare answers 1 when the operator is met, 0 when it is not and -1 for a type it does not know.
// The third value has to stay apart from 0, since a negated condition turns 0 into a match.
TEST_F(Search, TheRowTestComparesByTypeAndNeverMeetsAnUnknownType) {
    unsigned char v[8], w[8];
    // Read as a signed number the sentinel is the smallest there is, -2147483648, so NULL is less
    // than 0.
    putLE32(v, 0x80000000u);  // NULL
    putLE32(w, 0);
    EXPECT_EQ(RowTest::compare('I', v, w, kLt), 1);
    EXPECT_EQ(RowTest::compare('Z', v, w, kEq), -1);
    const auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    // "Word" and "word" differ for "=", match for LIKE, and are neither less nor greater than each
    // other. Code that takes "not less and not greater" for equal would be wrong on texts.
    EXPECT_EQ(RowTest::compare('C', text("Word"), text("word"), kEq), 0);
    EXPECT_EQ(RowTest::compare('C', text("Word"), text("word"), kLike), 1);
    EXPECT_EQ(RowTest::compare('C', text("Word"), text("word"), kLt), 0);
    EXPECT_EQ(RowTest::compare('C', text("Word"), text("word"), kGt), 0);
    // Blob LIKE reads the blob's lines, and only for a well-formed key.
    std::filesystem::create_directories(storageRoot() + "/Databases/store.db");
    DocumentServer store;
    store.initWithDB("store");
    EXPECT_EQ(RowTest::compare('O', text("abcdefgh"), text("wor%"), kLike), 0);  // no store yet
    setSearchBlobStore(&store);
    const std::optional<std::string> key = store.insertSmallBlobContents("hello\nworld");
    ASSERT_TRUE(key);
    // The blob reads "hello" and "world" on two lines. The pattern has no leading "%", so it
    // matches because the second line is tried by itself.
    EXPECT_EQ(RowTest::compare('O', text(key->c_str()), text("wor%"), kLike), 1);
    EXPECT_EQ(RowTest::compare('O', text(key->c_str()), text("xyz%"), kLike), 0);
    // "%" matches any text, so the 0 here can come only from the malformed key.
    EXPECT_EQ(RowTest::compare('O', text("../../x"), text("%"), kLike), 0);
    // In a value list a text that is no key becomes a new blob; a key stays.
    InfoSrch values;
    values.setFtype(0, 'O');
    values.setFieldValue(0, 9, "a long text for a new blob");
    const std::string made = reinterpret_cast<const char*>(values.getAdjField(9));
    EXPECT_TRUE(isBlobKey(made.c_str()));
    // The text has 26 characters, and 27 bytes are stored: the closing zero goes into the blob
    // too.
    EXPECT_EQ(store._getFile(made.c_str()).value_or(""), std::string("a long text for a new blob", 27));
    values.setFieldValue(0, 9, key->c_str());
    EXPECT_STREQ(reinterpret_cast<const char*>(values.getAdjField(9)), key->c_str());
    InfoRoot owner;
    InfoSrch conditions;
    conditions.initWithRoot(&owner);
    conditions.addInfo(0, 9, kEq, 'N', "a long text for a new blob", 'O');
    // A condition keeps its text where a value list would make a blob of it. Otherwise each search
    // on such a column would leave a new blob in the store.
    EXPECT_STREQ(reinterpret_cast<const char*>(conditions.getField(0)), "a long text for a new blob");
    // The search holds a pointer to a store that ends with this test, so it is taken back first.
    setSearchBlobStore(nullptr);
    // Sounds like from the first letter; a "0" of the code matches any digit.
    char code[5];
    soundexCode("Robert", code);
    // Rupert and Robert share their first letter and code. Tobert has the same later sounds but
    // another first letter, and that alone rules it out.
    EXPECT_EQ(RowTest::soundex("Rupert", code), 1);
    EXPECT_EQ(RowTest::soundex("Tobert", code), 0);
    EXPECT_EQ(RowTest::soundex("Rxyz", "r000"), 1);
    // An entry of an unknown type is not met, negated or not.
    InfoRoot root;
    InfoSrch list;
    list.initWithRoot(&root);
    // Filed as negated, so a row test that merely turned "not met" round would report a match.
    list.addInfo(0, 0, kEq, 'Y', "1", 'Z');
    record plain;
    EXPECT_FALSE(RowTest::checkUsing(plain, &list, nullptr));
}

namespace {

// Two tables joined on an integer: a (id, name), b (aid, v).
struct JoinTables {
    Ref<staticTable> a, b;
    JoinTables(bool indexed) {
        const int32_t ix = indexed ? 2 : 0;
        a = makeTable("a", {{"k", 'I', 0, ix}, {"name", 'C', 20}});
        b = makeTable("b", {{"aid", 'I', 0, ix}, {"v", 'C', 20, ix}});
        insertRow(*a, {"1", "one"});
        insertRow(*a, {"2", "two"});
        insertRow(*a, {"3", "three"});
        insertRow(*b, {"1", "x"});
        insertRow(*b, {"1", "y"});
        insertRow(*b, {"1", "z"});
        insertRow(*b, {"2", "x"});
        insertRow(*b, {"9", "q"});
    }
    // Takes both names out of the table list, also when an ASSERT leaves a test early, so that the
    // next round or test can make tables "a" and "b" again.
    ~JoinTables() {
        dropFromTableList(a.get());
        dropFromTableList(b.get());
    }
};

constexpr int32_t kCol = Table::kHiddenColumns;

} // namespace

// k = 1 leaves one row of a, which meets three rows of b. The results are separate joined rows,
// yet slot 0 of each has the same record location.
TEST_F(Search, ATwoTableJoinFindsEveryCombinationSharingTheFirstSlot) {
    JoinTables t(false);
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("a", "", &status);
    root.storeTable("b", "", &status);
    ASSERT_NE(root.addMatch("a", "k", kEq, 'N', "1", 0, &status, false), nullptr);
    ASSERT_NE(root.addComplexMatch("b", "aid", kEq, 'N', "a", "k", &status, false), nullptr);
    std::unique_ptr<sList> list = run(root);
    ASSERT_EQ(list->count(), 3);
    const int32_t first = list->objectAt(0)->getRecordLocation(0);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(list->objectAt(i)->getRecordLocation(0), first);
    EXPECT_EQ(resultOf(*list, root, {kCol + 1, kCol + 1}),
              (std::vector<std::vector<std::string>>{{"one", "x"}, {"one", "y"}, {"one", "z"}}));
}

// Four runs, with and without an index and with the outer condition first or second, must agree.
// "three" stays although no row of b meets v = 'x' for it, and "one" keeps x and loses y and z:
// the filter on b belongs to the search for a partner and does not remove rows of a.
TEST_F(Search, AnOuterJoinGivesTheSameRowsWithOrWithoutAnIndexInEitherConditionOrder) {
    std::vector<std::vector<std::vector<std::string>>> results;
    for (bool indexed : {false, true}) {
        for (bool outerFirst : {false, true}) {
            JoinTables t(indexed);
            InfoRoot root;
            int32_t status = 0;
            root.storeTable("a", "", &status);
            root.storeTable("b", "", &status);
            auto outer = [&] { ASSERT_NE(root.addComplexMatch("b", "aid", 46, 'N', "a", "k", &status, false), nullptr); };
            auto other = [&] { ASSERT_NE(root.addMatch("b", "v", kEq, 'N', "x", 0, &status, false), nullptr); };
            if (outerFirst) { outer(); other(); } else { other(); outer(); }
            std::unique_ptr<sList> list = run(root);
            // An index may deliver the partners in another order, so the four results are sorted
            // before they are compared.
            results.push_back(sorted(resultOf(*list, root, {kCol + 1, kCol + 1})));
        }
    }
    const std::vector<std::vector<std::string>> expected = {{"one", "x"}, {"three", "-"}, {"two", "x"}};
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST_F(Search, StatusCodesAndOperatorRewrites) {
    JoinTables t(false);
    InfoRoot root;
    int32_t status = -1;
    // A refused table takes no slot, so the next one stored still becomes slot 0.
    EXPECT_EQ(root.storeTable("nope", "", &status), nullptr);
    EXPECT_EQ(status, InfoRoot::UnknownTable);
    EXPECT_EQ(root.tableCount(), 0);
    root.storeTable("a", "", &status);
    root.storeTable("b", "", &status);
    // With a and b this makes 15 tables, slots 0 to 14, and one more is refused. Each alias
    // carries its slot number, so "x3" is found at 3, and an empty name means slot 0.
    for (int i = 2; i < 15; ++i) ASSERT_NE(root.storeTable("a", ("x" + std::to_string(i)).c_str(), &status), nullptr);
    EXPECT_EQ(root.storeTable("a", "", &status), nullptr);
    EXPECT_EQ(status, InfoRoot::TooManyTables);
    EXPECT_EQ(root.getTableNum(""), 0);
    EXPECT_EQ(root.getTableNum("x3"), 3);

    // Each part that can be wrong has its own status: table, column, second table, second column,
    // and then types, as k is an integer and v a text. None of the failed calls files anything, so
    // slot 0 has no list afterwards.
    EXPECT_EQ(root.addMatch("a", "nosuch", kEq, 'N', "1", 0, &status, false), nullptr);
    EXPECT_EQ(status, InfoRoot::UnknownColumn);
    EXPECT_EQ(root.addMatch("zz", "k", kEq, 'N', "1", 0, &status, false), nullptr);
    EXPECT_EQ(status, InfoRoot::UnknownTable);
    EXPECT_EQ(root.addComplexMatch("a", "k", kEq, 'N', "zz", "k", &status, false), nullptr);
    EXPECT_EQ(status, InfoRoot::UnknownSecondTable);
    EXPECT_EQ(root.addComplexMatch("a", "k", kEq, 'N', "b", "zz", &status, false), nullptr);
    EXPECT_EQ(status, InfoRoot::UnknownSecondColumn);
    EXPECT_EQ(root.addComplexMatch("a", "k", kEq, 'N', "b", "v", &status, false), nullptr);
    EXPECT_EQ(status, InfoRoot::TypesDiffer);
    EXPECT_EQ(root.getInfoSearch(0), nullptr);

    // ">=" is filed as a negated "<", and a negated ">=" as a plain "<", so a reader of the list
    // must look at the operator and the negation together. LIKE on an integer column is filed as
    // "=".
    root.addMatch("a", "k", kGe, 'N', "1", 0, &status, false);
    root.addMatch("a", "k", kGe, 'Y', "1", 0, &status, false);
    root.addMatch("a", "k", kLike, 'N', "1", 0, &status, false);
    InfoSrch* a = root.getInfoSearch(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getFActions(0), kLt);
    EXPECT_EQ(a->getNegate(0), 'Y');
    EXPECT_EQ(a->getFActions(1), kLt);
    EXPECT_EQ(a->getNegate(1), 'N');
    EXPECT_EQ(a->getFActions(2), kEq);
    // Joins go to the deeper slot, the operator mirrored when the sides trade.
    root.addComplexMatch("b", "aid", kEq, 'N', "a", "k", &status, false);
    // A row of b is sought when the row of a is already chosen, so the condition goes to b's list.
    // a.k < b.aid is filed there as b.aid > a.k, with slot 0 and column k as the other side.
    root.addComplexMatch("a", "k", kLt, 'N', "b", "aid", &status, false);
    InfoSrch* b = root.getInfoSearch(1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getSrchType(0), 3);
    EXPECT_EQ(b->getFActions(0), kEq);
    EXPECT_EQ(b->getFActions(1), kGt);
    int32_t slot2 = -1, field2 = -1;
    ASSERT_TRUE(b->getConnection(1, &slot2, &field2));
    EXPECT_EQ(slot2, 0);
    EXPECT_EQ(field2, kCol);
    EXPECT_EQ(b->getFieldMatch(1), kCol);
    // More conditions than a list holds fail the statement.
    InfoRoot full;
    full.storeTable("a", "", &status);
    // A search that went on without the refused condition would answer too many rows, hence a
    // status of its own.
    for (int i = 0; i < InfoSrch::kMaxEntries; ++i) ASSERT_NE(full.addMatch("a", "k", kGt, 'N', "0", 0, &status, false), nullptr);
    EXPECT_EQ(full.addMatch("a", "k", kGt, 'N', "0", 0, &status, false), nullptr);
    EXPECT_EQ(status, InfoRoot::TooManyConditions);
}

// An OR over two tables can be tested only once both rows are chosen, so the whole group goes to
// the deeper slot, whichever side was written first. The count traced: k = 1 goes with all 5 rows
// of b, aid = 2 with all 3 rows of a, and the pair that meets both is counted once, 5 + 3 - 1 = 7.
TEST_F(Search, OrGroupsSitAtTheDeepestLevelAndNoAlternativeIsDropped) {
    JoinTables t(false);
    for (bool reversed : {false, true}) {
        InfoRoot root;
        int32_t status = 0;
        root.storeTable("a", "", &status);
        root.storeTable("b", "", &status);
        if (!reversed) {
            root.addMatch("a", "k", kEq, 'N', "1", 0, &status, false);
            root.newOr();
            root.addMatch("b", "aid", kEq, 'N', "2", 0, &status, false);
        } else {
            root.addMatch("b", "aid", kEq, 'N', "2", 0, &status, false);
            root.newOr();
            root.addMatch("a", "k", kEq, 'N', "1", 0, &status, false);
        }
        // Slot 0 may have no list at all or an emptied one; what matters is that no condition
        // stays there. Left behind, k = 1 would act as an AND and lose the rows that meet aid = 2
        // alone.
        EXPECT_EQ(root.getInfoSearch(0) ? root.getInfoSearch(0)->maxflds() : 0, 0);
        InfoSrch* b = root.getInfoSearch(1);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->maxflds(), 1);
        // The entry is b's own condition in both orders, and the one on a is its alternative.
        EXPECT_EQ(getLE32s(b->getField(0)), 2);
        const OrClass* alt = b->getOrCondition(0);
        ASSERT_NE(alt, nullptr);
        EXPECT_EQ(alt->tblnum(), 0);
        EXPECT_EQ(getLE32s(alt->fld()), 1);
        EXPECT_EQ(alt->nextOr(), nullptr);
        // a.k = 1 (3 b rows each) or b.aid = 2 (1 row with each a).
        EXPECT_EQ(run(root)->count(), 7);
    }
}

TEST_F(Search, AnOrAfterAJoinStaysWithTheConditionBeforeTheJoin) {
    JoinTables t(false);
    Ref<staticTable> c = makeTable("c", {{"w", 'C', 20}});
    insertRow(*c, {"z"});
    insertRow(*c, {"k"});
    // b.v = 'y' AND b.aid = a.k OR c.w = 'z': the OR joins b.v = 'y' and
    // c.w = 'z'; the join stays an AND.
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("a", "", &status);
    root.storeTable("b", "", &status);
    root.storeTable("c", "", &status);
    ASSERT_NE(root.addMatch("b", "v", kEq, 'N', "y", 0, &status, false), nullptr);
    ASSERT_NE(root.addComplexMatch("b", "aid", kEq, 'N', "a", "k", &status, false), nullptr);
    root.newOr();
    ASSERT_NE(root.addMatch("c", "w", kEq, 'N', "z", 0, &status, false), nullptr);
    InfoSrch* b = root.getInfoSearch(1);
    // One entry is left at b's level, the join. The condition on v was filed here first and moved
    // to c's level when the OR tied it to c.w, which is why the alternative found there names slot
    // 1.
    ASSERT_EQ(b->maxflds(), 1);
    EXPECT_EQ(b->getSrchType(0), 3);
    EXPECT_EQ(b->getOrCondition(0), nullptr);
    InfoSrch* cl = root.getInfoSearch(2);
    ASSERT_EQ(cl->maxflds(), 1);
    ASSERT_NE(cl->getOrCondition(0), nullptr);
    EXPECT_EQ(cl->getOrCondition(0)->tblnum(), 1);
    // Joined pairs: (1,x) (1,y) (1,z) (2,x); with c 'z' all four, with c 'k'
    // only (1,y).
    EXPECT_EQ(run(root)->count(), 5);
    // An OR right after a join at the same level joins the condition before
    // the join, not the join.
    InfoRoot same;
    same.storeTable("a", "", &status);
    same.storeTable("b", "", &status);
    same.addMatch("b", "v", kEq, 'N', "y", 0, &status, false);
    same.addComplexMatch("b", "aid", kEq, 'N', "a", "k", &status, false);
    same.newOr();
    same.addMatch("a", "name", kEq, 'N', "two", 0, &status, false);
    InfoSrch* sb = same.getInfoSearch(1);
    // Entry 0 is the condition on v and entry 1 the join. An alternative on the join would let in
    // pairs whose keys differ.
    ASSERT_NE(sb->getOrCondition(0), nullptr);
    EXPECT_EQ(sb->getOrCondition(1), nullptr);
    // (1,y) by v, (2,x) by name.
    EXPECT_EQ(sorted(resultOf(*run(same), same, {kCol + 1, kCol + 1})),
              (std::vector<std::vector<std::string>>{{"one", "y"}, {"two", "x"}}));
    dropFromTableList(c.get());
}

// The join is given as an expression instead of a pair of columns. With the index, b's rows are
// looked up by the key a.k yields; without it each row is tested. Both ways have to give the same
// four rows.
TEST_F(Search, ExpressionConditionsAndTheirIndexProbe) {
    for (bool indexed : {false, true}) {
        JoinTables t(indexed);
        InfoRoot root;
        int32_t status = 0;
        root.storeTable("a", "", &status);
        root.storeTable("b", "", &status);
        Expr join("b.aid = a.k", root);
        Expr value("a.k + 1", root);
        ASSERT_TRUE(join.ok());
        ASSERT_TRUE(value.ok());
        ASSERT_NE(root.addFormulaBoolean(join.get(), 'N', &status), nullptr);
        ASSERT_NE(root.getInfoSearch(1), nullptr);
        // 5 marks an entry held as an expression, where a join of two columns has 3.
        EXPECT_EQ(root.getInfoSearch(1)->getSrchType(0), 5);
        // b.aid < a.k + 1 is filed at b's level (its deepest reference).
        ASSERT_NE(root.addFormulaClause("b", "aid", kLt, 'N', value.get(), 0, &status), nullptr);
        EXPECT_EQ(sorted(resultOf(*run(root), root, {kCol + 1, kCol + 1})),
                  (std::vector<std::vector<std::string>>{{"one", "x"}, {"one", "y"}, {"one", "z"}, {"two", "x"}}));
    }
}

TEST_F(Search, AnEmptySearchAnswersNilAndNoMatchAnEmptyList) {
    JoinTables t(true);
    InfoRoot none;
    // A root without tables answers null, while a search that finds nothing answers an empty list,
    // so a caller has to test for null before it counts.
    EXPECT_EQ(none.doSearch(), nullptr);
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("a", "", &status);
    root.addMatch("a", "k", kEq, 'N', "77", 0, &status, false);
    std::unique_ptr<sList> list = run(root);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count(), 0);
}

TEST_F(Search, AValueListCarriesARowIntoTheStorageEngineAndUpdatesItByExpression) {
    InfoSrch list;
    list.setFtype(3, 'I');
    // The count runs up to the first end mark: a match in entry 3 makes it 4, and the end mark put
    // back there makes it 3 again.
    list.setFieldMatch(3, 7);
    EXPECT_EQ(list.count(), 4u);
    EXPECT_EQ(list.getFieldMatch(4), InfoSrch::kEndMark);
    list.setFieldMatch(3, InfoSrch::kEndMark);
    EXPECT_EQ(list.count(), 3u);
    list.reinit();
    EXPECT_EQ(list.getFtype(0), 0);

    Ref<staticTable> t = makeTable("vals", {{"name", 'C', 20}, {"qty", 'I'}, {"note", 'C', 20}});
    InfoSrch row;
    // The list stands in for a row when one is added: each entry is a column's value, the hidden
    // columns included, and the hook names the table they belong to.
    row.setTableHook(t.get());
    row.setField(0, 'Q', std::to_string(t->uniqueRowIDForColumn(0)).c_str());
    row.setField(1, 'C', "");
    row.setField(2, 'C', "");
    row.setField(kCol, 'C', "bolt");
    row.setField(kCol + 1, 'I', "4");
    row.setField(kCol + 2, 'C', "\n");
    EXPECT_TRUE(row.isAdjFieldNull(kCol + 2));  // a text NULL is seen too
    EXPECT_FALSE(row.isAdjFieldNull(kCol));
    // A column the list holds no value for does not count as NULL.
    EXPECT_FALSE(row.isAdjFieldNull(kCol + 9));
    staticRecord* rec = t->addRecord(&row);
    ASSERT_NE(rec, nullptr);
    // The key is noted so that the record can be found again for the update.
    const int32_t key = rec->keyNumber();
    EXPECT_EQ(textOf(*t, key, kCol), "bolt");
    EXPECT_EQ(intOf(*t, key, kCol + 1), 4);

    InfoRoot root;
    int32_t status = 0;
    root.storeTable("vals", "", &status);
    Expr doubled("vals.qty * 2 + 1", root);
    ASSERT_TRUE(doubled.ok());
    InfoSrch update;
    update.setTableHook(t.get());
    update.setFtype(0, 'I');
    // In an update the entry number and the column are separate: entry 0 writes to the column qty.
    // The value is worked out from the record being updated, 4 * 2 + 1 = 9.
    update.setCalcValue(0, kCol + 1, doubled.get());
    staticRecord* found = t->getElementList()->findRecord(key);
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->updateUsing(&update), nullptr);
    // findRecord hands the record over locked, so it has to be unlocked once the update is done.
    found->unlock();
    EXPECT_EQ(intOf(*t, key, kCol + 1), 9);
    dropFromTableList(t.get());
}

TEST_F(Search, IndexTrainingMakesAMissingIndexOnceUnderTheWriteLock) {
    Ref<staticTable> t = makeTable("train", {{"v", 'I'}, {"w", 'I'}});
    insertRow(*t, {"1", "2"});
    insertRow(*t, {"3", "2"});
    // A switch for the whole server, so it is turned off again before the test ends.
    ServerObject::setTrainIndex(true);
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("train", "", &status);
    // A caller that holds the read permission trains nothing: the write
    // lock would wait for it.
    t->fobtainReadPermission();
    // The last argument says that the caller holds the read permission. The condition is still
    // filed; only the index is not made.
    root.addMatch("train", "v", kEq, 'N', "3", 0, &status, true);
    t->releaseReadPermission();
    EXPECT_EQ(t->fieldIndex(kCol), nullptr);
    root.addMatch("train", "v", kEq, 'N', "3", 0, &status, false);
    FieldIndex* made = t->fieldIndex(kCol);
    ASSERT_NE(made, nullptr);
    root.addMatch("train", "v", kEq, 'N', "3", 0, &status, false);
    // The second request finds the index and leaves it alone, and the next check shows that the
    // intent to write was given back as well.
    EXPECT_EQ(t->fieldIndex(kCol), made);
    EXPECT_EQ(t->intentHolder(), nullptr);
    // A negated equality and the row id train nothing.
    root.addMatch("train", "w", kNe, 'N', "5", 0, &status, false);
    EXPECT_EQ(t->fieldIndex(kCol + 1), nullptr);
    ServerObject::setTrainIndex(false);
    // Only the row with v = 3 and w = 2 meets the conditions filed above, so the index built from
    // rows already stored finds it.
    EXPECT_EQ(run(root)->count(), 1);
    dropFromTableList(t.get());
}

// The update and the delete go through the joined row, which passes them on to the record in slot
// 0. The caller has to hold that table's write lock for both.
TEST_F(Search, AJoinedRowUpdatesAndDeletesItsFirstSlotsRow) {
    JoinTables t(false);
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("b", "", &status);
    root.addMatch("b", "v", kEq, 'N', "q", 0, &status, false);
    std::unique_ptr<sList> list = run(root);
    ASSERT_EQ(list->count(), 1);
    tempRecord* row = list->objectAt(0);
    InfoSrch update;
    update.setTableHook(t.b.get());
    update.setFtype(0, 'C');
    update.setFieldValue(0, kCol + 1, "r");
    // The intent to write is announced first, and then the lock is asked for.
    t.b->fwantsToWrite(t.b.get());
    ASSERT_TRUE(t.b->fobtainWriteLock());
    ASSERT_NE(row->updateUsing(&update), nullptr);
    EXPECT_EQ(textOf(*t.b, row->recordLocation(), kCol + 1), "r");
    row->deleteRow(nullptr);
    t.b->releaseWriteLock();
    // Five rows were stored and one is deleted.
    EXPECT_EQ(t.b->getElementList()->count(), 4);
    // A joined row without records answers null, -1 or an empty text instead of failing. 15 is
    // just past the last slot a root can fill, so the bounds are tested too. getNNField differs
    // from getField in giving an empty text where that gives null.
    tempRecord empty(&root);
    EXPECT_EQ(empty.updateUsing(&update), nullptr);
    EXPECT_EQ(empty.getRecordLocation(15), -1);
    EXPECT_EQ(empty.addRecord(15, nullptr), nullptr);
    EXPECT_EQ(empty.getField(0, kCol), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(empty.getNNField(0, kCol)), "");
}
