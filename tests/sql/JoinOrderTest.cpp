// The join-order optimizer: the order it chooses for small fixtures, and the
// same rows with and without it over random small schemas.
#include "SearchFixture.h"

#include <map>
#include <random>
#include <set>

using namespace qv;
using namespace qvtest;

namespace {

// Each test stores tables and conditions in an InfoRoot, calls optimize() and reads back the table
// order it settled on. Tables go in first, because conditions name them and slots are numbered in
// storing order. The fixture owns the tables and takes them off the shared table list when a test
// ends. The last test files the same random conditions in two roots, one in the original and one
// in the optimized order, and compares the rows as unordered sets keyed by table name.
constexpr int32_t kCol = Table::kHiddenColumns;
constexpr int32_t kEq = 40, kLt = 36, kGt = 38;

class JoinOrder : public ::testing::Test {
protected:
    void SetUp() override { initSearchTests(); }
    void TearDown() override {
        for (auto& t : made) dropFromTableList(t.get());
    }
    // All four 'I' columns of row i hold i, and r holds 1 in every row. The index setting is 2 or
    // 0 for a, b and c alike; n and r get none. The returned reference is to the table itself, not
    // to the element of made, so it stays good when made grows.
    staticTable& table(const std::string& name, int rows, bool indexed = false) {
        const int32_t ix = indexed ? 2 : 0;
        made.push_back(makeTable(name.c_str(), {{"n", 'I'}, {"a", 'I', 0, ix}, {"b", 'I', 0, ix}, {"c", 'I', 0, ix},
                                                {"r", 'Q'}}));
        for (int i = 0; i < rows; ++i) {
            const std::string n = std::to_string(i);
            insertRow(*made.back(), {n.c_str(), n.c_str(), n.c_str(), n.c_str(), "1"});
        }
        return *made.back();
    }
    // A null name marks the end, so the length of the result is the number of positions filled.
    std::vector<std::string> order(InfoRoot& root) {
        std::vector<std::string> out;
        for (int32_t p = 0; root.tableNameUsingOptOrder(p); ++p) out.push_back(root.tableNameUsingOptOrder(p));
        return out;
    }
    std::vector<Ref<staticTable>> made;
};

} // namespace

TEST_F(JoinOrder, OneTableOrTwoEqualTablesWithoutConditionsKeepTheirOrder) {
    table("one", 3);
    table("two", 3);
    InfoRoot single;
    int32_t status = 0;
    single.storeTable("one", "", &status);
    EXPECT_FALSE(single.optimize());
    EXPECT_EQ(single.neworder()[0], 0);
    InfoRoot pair;
    pair.storeTable("one", "", &status);
    pair.storeTable("two", "", &status);
    // False goes with an unchanged order: with equal row counts and no conditions, nothing favours
    // either table.
    EXPECT_FALSE(pair.optimize());
    EXPECT_EQ(order(pair), (std::vector<std::string>{"one", "two"}));
}

TEST_F(JoinOrder, TheSmallerTableIsSearchedFirst) {
    table("big", 5);
    table("small", 2);
    InfoRoot root;
    int32_t status = 0;
    // The larger table is stored first, so the expected order needs a real swap.
    root.storeTable("big", "", &status);
    root.storeTable("small", "", &status);
    EXPECT_TRUE(root.optimize());
    EXPECT_EQ(order(root), (std::vector<std::string>{"small", "big"}));
}

TEST_F(JoinOrder, ARowIdEqualityGoesBeforeThreeIndexedEqualities) {
    table("three", 4, true);
    table("byid", 4);
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("three", "", &status);
    root.storeTable("byid", "", &status);
    // Each indexed equality adds 2, so three give 6, while the single row id equality below gives
    // 10. Row counts are equal and "three" is stored first, so only these values can move "byid"
    // ahead.
    root.addMatch("three", "a", kEq, 'N', "1", 0, &status, false);
    root.addMatch("three", "b", kEq, 'N', "1", 0, &status, false);
    root.addMatch("three", "c", kEq, 'N', "1", 0, &status, false);
    root.addMatch("byid", "_rowid", kEq, 'N', "1", 0, &status, false);
    EXPECT_EQ(root.getInfoSearch(0)->optimizeValueForIndexedConstraints(root), 6);
    EXPECT_EQ(root.getInfoSearch(1)->optimizeValueForIndexedConstraints(root), 10);
    EXPECT_TRUE(root.hasIDConstraint(1));
    EXPECT_TRUE(root.optimize());
    EXPECT_EQ(order(root), (std::vector<std::string>{"byid", "three"}));
}

TEST_F(JoinOrder, ATableReachedByItsRowIdFollowsTheTableThatReachesIt) {
    table("target", 3);
    table("from", 3);
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("target", "", &status);
    root.storeTable("from", "", &status);
    root.addMatch("target", "a", kEq, 'N', "1", 0, &status, false);
    root.addMatch("from", "a", kEq, 'N', "1", 0, &status, false);
    // Both tables have three rows and one plain equality, which leaves this join to decide. It
    // reaches target through its row id, but from only through r, which has no index, so the
    // connection runs from slot 1 to slot 0 and not back.
    ASSERT_NE(root.addComplexMatch("target", "_rowid", kEq, 'N', "from", "r", &status, false), nullptr);
    EXPECT_TRUE(root.hasIndexedConnectionFrom(1, 0));
    EXPECT_FALSE(root.hasIndexedConnectionFrom(0, 1));
    EXPECT_TRUE(root.optimize());
    EXPECT_EQ(order(root), (std::vector<std::string>{"from", "target"}));
}

TEST_F(JoinOrder, AnOuterJoinedTableIsNeverSearchedBeforeItsPartner) {
    table("outer", 10);
    table("inner", 1, true);
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("outer", "", &status);
    root.storeTable("inner", "", &status);
    // Everything here speaks for searching inner first: one row against ten, a row id equality and
    // an indexed equality. Only the outer join below, which names inner first and its partner
    // second, holds it back.
    root.addMatch("inner", "_rowid", kEq, 'N', "1", 0, &status, false);
    root.addMatch("inner", "a", kEq, 'N', "0", 0, &status, false);
    ASSERT_NE(root.addComplexMatch("inner", "b", 46, 'N', "outer", "b", &status, false), nullptr);
    EXPECT_EQ(root.getInfoSearch(1)->hasOuterJoinTo(), 0);
    root.optimize();
    EXPECT_EQ(order(root), (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(JoinOrder, ATableHoldingEveryRowLosesItsConstraintWeight) {
    // With the other table empty, these five rows are all the rows there are, which is the case
    // under test.
    table("all", 5, true);
    table("none", 0);
    InfoRoot root;
    int32_t status = 0;
    root.storeTable("all", "", &status);
    root.storeTable("none", "", &status);
    root.addMatch("all", "a", kEq, 'N', "1", 0, &status, false);  // iw 2, cw 1
    root.addMatch("none", "a", kGt, 'N', "1", 0, &status, false);
    root.addMatch("none", "b", kGt, 'N', "1", 0, &status, false);
    root.addMatch("none", "c", kGt, 'N', "1", 0, &status, false);  // cw 3
    // The weights keep "all" first; the graph weighs it 200 against 300.
    EXPECT_TRUE(root.optimize());
    EXPECT_EQ(order(root), (std::vector<std::string>{"none", "all"}));
}

namespace {

// Tables are indexes into a list of names, not slots, so one condition can be filed in roots that
// store the tables in different orders. Kind 0 leaves t2 and col2 unread, the joins leave value
// unread, and an outer join also ignores action. For kind 2, t is the inner table.
struct Condition {
    int kind;  // 0 simple, 1 join, 2 outer join
    int t, t2;
    std::string col, col2;
    int32_t action;
    char negate;
    std::string value;
};

// The return type has to be void, since ASSERT_NE returns from the function without a value.
void fileAll(InfoRoot& root, const std::vector<Condition>& conds, const std::vector<std::string>& names) {
    int32_t status = 0;
    for (const Condition& c : conds) {
        if (c.kind == 0) {
            ASSERT_NE(root.addMatch(names[c.t].c_str(), c.col.c_str(), c.action, c.negate, c.value.c_str(), 0, &status,
                                    false), nullptr);
        } else {
            ASSERT_NE(root.addComplexMatch(names[c.t].c_str(), c.col.c_str(), c.kind == 2 ? 46 : c.action, c.negate,
                                           names[c.t2].c_str(), c.col2.c_str(), &status, false), nullptr);
        }
    }
}

// Every result row as the n column per table name.
std::multiset<std::map<std::string, std::string>> rowsByName(InfoRoot& root) {
    // The multiset ignores the order of rows but still counts duplicates, and the map makes a row
    // independent of slot order. Both are needed, as another join order changes each of these
    // without changing the result.
    std::multiset<std::map<std::string, std::string>> out;
    std::vector<int32_t> fields(static_cast<size_t>(root.tableCount()), kCol);
    for (auto& r : resultOf(*run(root), root, fields)) {
        std::map<std::string, std::string> m;
        for (int32_t s = 0; s < root.tableCount(); ++s) m[root.getTable(s)->getTableName()] = r[static_cast<size_t>(s)];
        out.insert(m);
    }
    return out;
}

} // namespace

TEST_F(JoinOrder, TheOptimizedOrderFindsTheSameRowsOverRandomSchemas) {
    // The fixed seed and the plain modulo in pick repeat the same schemas on each run. pick(n)
    // gives 0 to n - 1 and needs n above zero.
    std::mt19937 rng(19);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* cols[] = {"a", "b", "c"};
    int reordered = 0;
    for (int schema = 0; schema < 40; ++schema) {
        const int tables = 2 + pick(3);
        std::vector<std::string> names;
        for (int t = 0; t < tables; ++t) {
            names.push_back("r" + std::to_string(schema) + "_" + std::to_string(t));
            // Zero to six rows, so empty tables take part as well.
            const int rows = pick(7);
            made.push_back(makeTable(names.back().c_str(), {{"n", 'I'}, {"a", 'I', 0, pick(2) * 2},
                                                            {"b", 'I', 0, pick(2) * 2}, {"c", 'I', 0, pick(2) * 2}}));
            for (int i = 0; i < rows; ++i) {
                // Values come from a small range, so equalities often match and duplicates are
                // common.
                const std::string n = std::to_string(i), a = std::to_string(pick(4)), b = std::to_string(pick(4)),
                                  c = std::to_string(pick(3));
                insertRow(*made.back(), {n.c_str(), a.c_str(), b.c_str(), c.c_str()});
            }
        }
        std::vector<Condition> conds;
        // At most one outer join; its inner table takes part in no other join.
        int innerOfOuter = -1;
        if (pick(3) == 0) {
            // The partner i is always below j and so stored before the inner table. With four
            // tables, j = 2 leaves 0 or 1 for i.
            const int j = 1 + pick(tables - 1), i = pick(j);
            conds.push_back({2, j, i, cols[pick(3)], cols[pick(3)], kEq, 'N', ""});
            innerOfOuter = j;
        }
        for (int k = 0, n = pick(4); k < n; ++k) {
            const int t = pick(tables), t2 = pick(tables);
            // A skipped pair is not drawn again, so a schema may end up with fewer joins than n.
            if (t == t2 || t == innerOfOuter || t2 == innerOfOuter) continue;
            const int32_t actions[] = {kEq, kEq, kLt, kGt};
            conds.push_back({1, t, t2, cols[pick(3)], cols[pick(3)], actions[pick(4)], pick(4) == 0 ? 'Y' : 'N', ""});
        }
        for (int k = 0, n = pick(4); k < n; ++k) {
            const int32_t actions[] = {kEq, kEq, kLt, kGt, 39, 41};
            conds.push_back({0, pick(tables), 0, cols[pick(3)], "", actions[pick(6)], pick(5) == 0 ? 'Y' : 'N',
                             std::to_string(pick(4))});
        }
        InfoRoot first;
        int32_t status = 0;
        for (const auto& n : names) first.storeTable(n.c_str(), "", &status);
        fileAll(first, conds, names);
        // The rows must be taken before optimize() runs on this root, so that they reflect the
        // stored order.
        const auto expected = rowsByName(first);
        // With an unchanged order the second root would only repeat the first.
        if (!first.optimize()) continue;
        ++reordered;
        InfoRoot second;
        std::set<std::string> seen;
        for (int32_t p = 0; first.tableNameUsingOptOrder(p); ++p) {
            seen.insert(first.tableNameUsingOptOrder(p));
            second.storeTable(first.tableNameUsingOptOrder(p), first.tableAliasUsingOptOrder(p), &status);
        }
        // No table may be missing from the new order.
        EXPECT_EQ(seen.size(), names.size());
        fileAll(second, conds, names);
        EXPECT_EQ(rowsByName(second), expected) << "schema " << schema;
    }
    // Guards against an empty success: if optimize() kept returning false, no rows would ever be
    // compared.
    EXPECT_GT(reordered, 10);
}
