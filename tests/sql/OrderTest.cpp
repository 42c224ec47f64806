// The ordered result list (ORDER BY with ties, NULLs and DESC) and DISTINCT.
#include "SearchFixture.h"

#include "sql/KeptRowReader.h"

#include <random>

using namespace qv;
using namespace qvtest;

namespace {

constexpr int32_t kCol = Table::kHiddenColumns;

class Order : public ::testing::Test {
protected:
    void SetUp() override {
        initSearchTests();
        t = makeTable("o", {{"n", 'I'}, {"i", 'I'}, {"f", 'F'}, {"s", 'C', 20}, {"s2", 'C', 20}, {"q", 'Q'}});
    }
    void TearDown() override { dropFromTableList(t.get()); }

    // The n column of the search's rows, in result order.
    std::vector<std::string> ordered(const std::vector<std::pair<int32_t, int32_t>>& keys,
                                     const std::vector<int32_t>& distinct = {}, CalcColumn* calc = nullptr) {
        InfoRoot root;
        int32_t status = 0;
        root.storeTable("o", "", &status);
        return orderedIn(root, keys, distinct, calc);
    }
    std::vector<std::string> orderedIn(InfoRoot& root, const std::vector<std::pair<int32_t, int32_t>>& keys,
                                       const std::vector<int32_t>& distinct, CalcColumn* calc) {
        int32_t n = 0;
        if (calc) root.order(n++, 0, 0, calc, 0);
        for (auto [field, desc] : keys) root.order(n++, field, 0, nullptr, desc);
        root.order(n, -1, 0, nullptr, 0);
        for (int32_t f : distinct) root.setDistinct(f, 0);
        std::vector<std::string> out;
        for (auto& r : resultOf(*run(root), root, {kCol})) out.push_back(r[0]);
        return out;
    }

    // A root over o and p, p outer-joined on p.ref = o.n, ordered by column
    // i / v of the slot.
    static void outerJoined(InfoRoot& root, int32_t slot, int32_t desc) {
        int32_t status = 0;
        root.storeTable("o", "", &status);
        root.storeTable("p", "", &status);
        ASSERT_NE(root.addComplexMatch("p", "ref", 46, 'N', "o", "n", &status, false), nullptr);
        root.order(0, kCol + 1, slot, nullptr, desc);
        root.order(1, -1, 0, nullptr, 0);
    }

    Ref<staticTable> t;
};

} // namespace

TEST_F(Order, TiesGoBeforeTheRowTheyEqualAndNullsComeFirstAscendingLastDescending) {
    insertRow(*t, {"0", "5"});
    insertRow(*t, {"1", "3"});
    insertRow(*t, {"2", "5"});
    insertRow(*t, {"3", "\n"});
    insertRow(*t, {"4", "3"});
    EXPECT_EQ(ordered({{kCol + 1, 0}}), (std::vector<std::string>{"3", "4", "1", "2", "0"}));
    EXPECT_EQ(ordered({{kCol + 1, 1}}), (std::vector<std::string>{"2", "0", "4", "1", "3"}));
    // Without keys the rows keep the loop's order.
    EXPECT_EQ(ordered({}), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    // A descending key reverses only itself: n ascending within equal i.
    EXPECT_EQ(ordered({{kCol + 1, 1}, {kCol, 0}}), (std::vector<std::string>{"0", "2", "1", "4", "3"}));
}

TEST_F(Order, DoubleNullsSortFirstAndExpressionKeysOrderByTheFullValue) {
    insertRow(*t, {"0", "0", "1.5"});
    insertRow(*t, {"1", "0", "-2.25"});
    insertRow(*t, {"2", "0", "\n"});
    insertRow(*t, {"3", "0", "0"});
    insertRow(*t, {"4", "0", "0.5"});
    EXPECT_EQ(ordered({{kCol + 2, 0}}), (std::vector<std::string>{"2", "1", "3", "4", "0"}));
    EXPECT_EQ(ordered({{kCol + 2, 1}}), (std::vector<std::string>{"0", "4", "3", "1", "2"}));
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("o", "", &status);
    Expr negated("o.f * -1.0", root);
    ASSERT_TRUE(negated.ok());
    // -f: -1.5, 2.25, NULL reads as 0 (0.0 * -1), 0, -0.5; ties by arrival rule.
    const auto rows = orderedIn(root, {}, {}, negated.get());
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.front(), "0");
    EXPECT_EQ(rows[1], "4");
    EXPECT_EQ(rows.back(), "1");
}

TEST_F(Order, TextsThatCollateEqualStayTogetherOrderedByTheirBytes) {
    insertRow(*t, {"0", "0", "0", "b"});
    insertRow(*t, {"1", "0", "0", "a"});
    insertRow(*t, {"2", "0", "0", "A"});
    insertRow(*t, {"3", "0", "0", "a"});
    insertRow(*t, {"4", "0", "0", "\n"});
    const auto rows = ordered({{kCol + 3, 0}});
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], "4");  // NULL first
    EXPECT_EQ(rows[4], "0");  // "b" after every a and A
    // "A" and the two "a" rows are adjacent, each spelling in one run.
    std::vector<std::string> middle(rows.begin() + 1, rows.begin() + 4);
    const bool aFirst = middle[0] != "2";
    EXPECT_TRUE(aFirst ? middle[2] == "2" : (middle[1] != "2" && middle[2] != "2"));
}

TEST_F(Order, DistinctComparesExactValues) {
    insertRow(*t, {"0", "1", "1.00000000001", "x/~/", "y"});
    insertRow(*t, {"1", "1", "1.00000000002", "x", "/~/y"});
    insertRow(*t, {"2", "1", "\n", "x", "/~/y"});
    insertRow(*t, {"3", "1", "0", "x/~/", "y"});
    insertRow(*t, {"4", "1", "-0", "z", "z"});
    insertRow(*t, {"5", "1", "1.00000000001", "z", "z"});
    // Texts holding the separator stay apart.
    EXPECT_EQ(ordered({}, {kCol + 3, kCol + 4}), (std::vector<std::string>{"0", "1", "4"}));
    // Doubles differing after ten decimals, NULL and 0.0 stay apart; 0.0
    // and -0.0 are one value.
    EXPECT_EQ(ordered({}, {kCol + 2}), (std::vector<std::string>{"0", "1", "2", "3"}));
    // With an ORDER BY the kept row is the first the loop produced.
    EXPECT_EQ(ordered({{kCol + 1, 0}}, {kCol + 1}), (std::vector<std::string>{"0"}));
    // Without ORDER BY as well.
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("o", "", &status);
    EXPECT_EQ(orderedIn(root, {}, {kCol + 1}, nullptr).size(), 1u);
}

TEST_F(Order, AnEmptyOuterJoinSlotSortsAsNull) {
    Ref<staticTable> p = makeTable("p", {{"ref", 'I'}, {"v", 'I'}});
    insertRow(*t, {"0"});
    insertRow(*t, {"1"});
    insertRow(*t, {"2"});
    insertRow(*p, {"0", "-5"});
    insertRow(*p, {"2", "7"});
    InfoRoot root;
    ASSERT_NO_FATAL_FAILURE(outerJoined(root, 1, 0));
    EXPECT_EQ(resultOf(*run(root), root, {kCol, kCol + 1}),
              (std::vector<std::vector<std::string>>{{"1", "-"}, {"0", "-5"}, {"2", "7"}}));
    dropFromTableList(p.get());
}

TEST_F(Order, ManyRowsTakeThePlacesOfTheBisectionWithTies) {
    // The same insertion done on plain values: where each row must land.
    std::vector<std::pair<int, int>> model;  // (i, n)
    std::mt19937 rng(5);
    for (int n = 0; n < 1500; ++n) {  // several blocks of the list
        const int i = static_cast<int>(rng() % 40);
        const std::string ns = std::to_string(n), is = std::to_string(i);
        insertRow(*t, {ns.c_str(), is.c_str()});
        auto place = [&]() -> size_t {
            if (model.empty() || i <= model[0].first) return 0;
            size_t lo = 0, hi = model.size();
            for (;;) {
                if (hi <= lo + 1) return hi;
                const size_t mid = lo + (hi - lo) / 2;
                if (i == model[mid].first) return mid;
                if (i > model[mid].first) lo = mid;
                else hi = mid;
            }
        };
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(place()), {i, n});
    }
    std::vector<std::string> expected;
    for (auto& [i, n] : model) expected.push_back(std::to_string(n));
    EXPECT_EQ(ordered({{kCol + 1, 0}}), expected);
}

TEST_F(Order, EveryKeyKindLaysOutTheOrderOfInsertingRowByRow) {
    // The list lays out its order at once; the oracle inserts the same rows
    // one by one, bisecting with the row comparison itself (on rows that
    // hold no copied keys, so it reads the stored records).
    const char* ints[] = {"\n", "-3", "0", "2", "2147483647"};
    const char* doubles[] = {"\n", "-0", "0", "0.5", "-1.25", "2"};
    const char* texts[] = {"\n", "a", "A", "b", "B", ""};
    const char* longs[] = {"\n", "-9000000000", "0", "9000000000"};
    std::mt19937 rng(11);
    for (int n = 0; n < 600; ++n) {
        const std::string ns = std::to_string(n);
        insertRow(*t, {ns.c_str(), ints[rng() % 5], doubles[rng() % 6], texts[rng() % 6], texts[rng() % 6],
                       longs[rng() % 4]});
    }
    struct Case {
        const char* expression;  // a first key, or nullptr
        std::vector<std::pair<int32_t, int32_t>> keys;
    };
    const Case cases[] = {
        {nullptr, {{kCol + 2, 0}}},                            // doubles: NULL, -0 = 0
        {nullptr, {{kCol + 3, 0}}},                            // texts by collation, then bytes
        {nullptr, {{kCol + 5, 1}, {kCol + 1, 0}}},             // 64-bit descending, then int
        {nullptr, {{kCol + 1, 1}, {kCol + 3, 0}, {kCol + 2, 1}}},
        {nullptr, {{kCol + 3, 1}, {kCol + 5, 0}}},             // a text first
        {nullptr, {{kCol + 2, 1}, {kCol + 1, 1}}},             // two numeric keys, nothing else
        {"o.i * 2", {{kCol + 4, 0}}},                          // an expression first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.size());
        InfoRoot root;
        int32_t status = 0;
        root.storeTable("o", "", &status);
        std::unique_ptr<Expr> expr;
        if (c.expression) {
            expr = std::make_unique<Expr>(c.expression, root);
            ASSERT_TRUE(expr->ok());
        }
        const std::vector<std::string> laid = orderedIn(root, c.keys, {}, expr ? expr->get() : nullptr);

        InfoRoot plain;
        plain.storeTable("o", "", &status);
        std::unique_ptr<sList> arrived = run(plain);
        ASSERT_EQ(arrived->count(), 600);
        std::vector<tempRecord*> model;
        for (int32_t a = 0; a < arrived->count(); ++a) {
            tempRecord* r = arrived->objectAt(a);
            const auto cmp = [&](size_t at) {
                return r->relativePos(*model[at], root.getFldOrder(), root.getTblOrder(), root.getCalcFunction(),
                                      root.getDescOrder());
            };
            size_t place = 0;
            if (!model.empty() && cmp(0) == '>') {
                size_t lo = 0, hi = model.size();
                for (;;) {
                    if (hi <= lo + 1) {
                        place = hi;
                        break;
                    }
                    const size_t mid = lo + (hi - lo) / 2;
                    const char o = cmp(mid);
                    if (o == '=') {
                        place = mid;
                        break;
                    }
                    (o == '>' ? lo : hi) = mid;
                }
            }
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(place), r);
        }
        std::vector<std::string> expected;
        for (tempRecord* r : model) expected.push_back(rowValues(*r, plain, {kCol})[0]);
        EXPECT_EQ(laid, expected);
    }
}

TEST_F(Order, TheKeptRowReaderPinsEachRowsOwnRecordsInAnyOrderOfAsking) {
    // Two slots, the second empty for the rows without a partner; enough
    // rows for the reader to reuse its places several times.
    Ref<staticTable> p = makeTable("p", {{"ref", 'I'}, {"v", 'I'}});
    std::mt19937 rng(7);
    for (int n = 0; n < 90; ++n) {
        const std::string ns = std::to_string(n), is = std::to_string(rng() % 13);
        insertRow(*t, {ns.c_str(), is.c_str()});
        if (n % 3 != 0) insertRow(*p, {ns.c_str(), std::to_string(-n).c_str()});
    }
    InfoRoot root;
    ASSERT_NO_FATAL_FAILURE(outerJoined(root, 0, 1));
    root.obtainReadPermissions();
    std::unique_ptr<sList> list = root.doSearch();
    ASSERT_EQ(list->count(), 90);
    const std::vector<std::vector<std::string>> expected = resultOf(*list, root, {kCol, kCol + 1});
    const auto read = [&](KeptRowReader& reader, int32_t i) {
        const auto* pins = reader.pinsOf(i);
        EXPECT_NE(pins, nullptr);
        std::vector<std::string> out;
        for (int32_t s = 0; s < 2; ++s) {
            const RecordPin& pin = (*pins)[static_cast<size_t>(s)];
            EXPECT_EQ(pin ? pin.get()->keyNumber() : -1, list->objectAt(i)->getRecordLocation(s)) << i;
            out.push_back(pin ? shown('I', pin.get()->getField(s == 0 ? kCol : kCol + 1)) : "-");
        }
        return out;
    };
    {
        KeptRowReader reader(*list, 2);
        for (int32_t i = 0; i < 90; ++i) EXPECT_EQ(read(reader, i), expected[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(reader.pinsOf(90), nullptr);
    }
    {
        // Asked again, back past what it holds and ahead of it.
        KeptRowReader reader(*list, 2);
        for (int32_t i : {0, 1, 1, 30, 2, 3, 60, 4, 12, 13, 0, 89, 14})
            EXPECT_EQ(read(reader, i), expected[static_cast<size_t>(i)]) << i;
    }
    // Every pin was given back: no record stays locked.
    for (int32_t i = 0; i < 90; ++i)
        for (int32_t s = 0; s < 2; ++s) {
            RecordPin pin = list->objectAt(i)->pin(s);
            if (pin) {
                EXPECT_TRUE(pin.get()->isLocked());
                staticRecord* rec = pin.release();
                rec->unlock();
                EXPECT_FALSE(rec->isLocked()) << i;
            }
        }
    list.reset();
    root.releaseReadPermissions();
    dropFromTableList(p.get());
}
