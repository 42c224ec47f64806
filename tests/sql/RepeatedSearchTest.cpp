// One search root searched again and again, as a correlated sub-query's is
// once per outer row: every search answers as the first, whichever form
// (kept rows or visited rows) ran before it, also where a level has no
// partner and its slot stays empty.
#include "SearchFixture.h"

#include "sql/CalcFormula.h"

using namespace qv;
using namespace qvtest;

namespace {

constexpr int32_t kEq = 40, kOuter = 46;
constexpr int32_t kCol = Table::kHiddenColumns;

using Rows = std::vector<std::vector<std::string>>;

class RepeatedSearch : public ::testing::Test {
protected:
    void SetUp() override {
        initSearchTests();
        a = makeTable("ra", {{"k", 'I', 0, 2}, {"name", 'C', 20}});
        b = makeTable("rb", {{"aid", 'I', 0, 2}, {"v", 'C', 20}});
        c = makeTable("rc", {{"v", 'C', 20, 2}, {"w", 'C', 20}});
        for (auto [k, name] : {std::pair{"1", "one"}, {"2", "two"}, {"3", "three"}}) insertRow(*a, {k, name});
        for (auto [aid, v] : {std::pair{"1", "x"}, {"1", "y"}, {"2", "x"}, {"9", "q"}}) insertRow(*b, {aid, v});
        for (auto [v, w] : {std::pair{"x", "X1"}, {"x", "X2"}, {"y", "Y"}}) insertRow(*c, {v, w});
    }
    void TearDown() override {
        for (staticTable* t : {a.get(), b.get(), c.get()}) dropFromTableList(t);
    }
    // The rows a visiting search hands over, read while they are handed.
    static Rows visited(InfoRoot& root, const std::vector<int32_t>& fields) {
        Rows out;
        root.obtainReadPermissions();
        const int64_t n = root.doSearch([&](tempRecord& row) {
            std::vector<std::string> values;
            for (int32_t s = 0; s < root.tableCount(); ++s) {
                RecordPin hold;
                const record* r = row.readRow(s, hold);
                const int32_t f = fields[static_cast<size_t>(s)];
                values.push_back(r ? shown(root.getTable(s)->getType(f), r->getField(f)) : "-");
            }
            out.push_back(std::move(values));
        });
        root.releaseReadPermissions();
        EXPECT_EQ(n, static_cast<int64_t>(out.size()));
        return out;
    }
    Ref<staticTable> a, b, c;
};

TEST_F(RepeatedSearch, EverySearchOfOneRootAnswersAsTheFirst) {
    // ra outer-joined to rb, rc joined to rb: "three" has no rb row, so its
    // rb and rc slots stay empty; rb "q" has no ra row and is not met.
    InfoRoot root;
    int32_t status = 0;
    for (const char* name : {"ra", "rb", "rc"}) ASSERT_NE(root.storeTable(name, "", &status), nullptr);
    ASSERT_NE(root.addComplexMatch("rb", "aid", kOuter, 'N', "ra", "k", &status, false), nullptr);
    ASSERT_NE(root.addComplexMatch("rc", "v", kOuter, 'N', "rb", "v", &status, false), nullptr);
    const std::vector<int32_t> fields = {kCol + 1, kCol + 1, kCol + 1};
    const Rows expected = {{"one", "x", "X1"}, {"one", "x", "X2"}, {"one", "y", "Y"},
                           {"three", "-", "-"}, {"two", "x", "X1"}, {"two", "x", "X2"}};
    // Alternating forms, each after the other has left its rows behind.
    for (int round = 0; round < 3; ++round) {
        std::unique_ptr<sList> list = run(root);
        ASSERT_TRUE(list);
        EXPECT_EQ(sorted(resultOf(*list, root, fields)), expected) << "round " << round;
        EXPECT_EQ(sorted(visited(root, fields)), expected) << "round " << round;
    }
}

TEST_F(RepeatedSearch, AnIndexProbeOnAChangingValueFindsThatValuesRows) {
    // The correlated form: the probe's value is changed between searches
    // of the same root, as the enclosing statement's row changes it.
    InfoRoot root;
    int32_t status = 0;
    ASSERT_NE(root.storeTable("rb", "", &status), nullptr);
    ASSERT_NE(root.storeTable("rc", "", &status), nullptr);
    Expr probe("rb.aid = 0", root);
    ASSERT_TRUE(probe.ok());
    ASSERT_NE(root.addFormulaBoolean(probe.get(), 'N', &status), nullptr);
    ASSERT_NE(root.addComplexMatch("rc", "v", kEq, 'N', "rb", "v", &status, false), nullptr);
    auto* value = static_cast<Variable*>(static_cast<CalcFormula*>(probe.get()->formula())->rightSide());
    const std::vector<int32_t> fields = {kCol + 1, kCol + 1};
    struct Case {
        const char* aid;
        Rows rows;
    };
    const std::vector<Case> cases = {
        {"1", {{"x", "X1"}, {"x", "X2"}, {"y", "Y"}}},
        {"3", {}},
        {"2", {{"x", "X1"}, {"x", "X2"}}},
        {"9", {}},
        {"1", {{"x", "X1"}, {"x", "X2"}, {"y", "Y"}}},
    };
    for (const Case& k : cases) {
        value->setCStringValue(k.aid);
        EXPECT_EQ(sorted(visited(root, fields)), k.rows) << k.aid;
        std::unique_ptr<sList> list = run(root);
        EXPECT_EQ(sorted(resultOf(*list, root, fields)), k.rows) << k.aid;
    }
}

} // namespace
