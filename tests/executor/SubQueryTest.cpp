// Sub-queries inside statements: scalar, IN, NOT IN and EXISTS, aggregates
// in a sub-query, the select right of the sub-query's tables, and a table
// read by both the statement and its sub-query.
#include "EngineFixture.h"
#include "FirstColumn.h"
#include "executor/SubQuery.h"

#include <string>
#include <vector>

using namespace qvtest;

namespace {

class SubQueries : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        t = makeTable("t", {{"a", 'I'}, {"name", 'C', 20}});
        u = makeTable("u", {{"a", 'I'}, {"f", 'F'}});
        for (int i = 1; i <= 6; ++i) {
            std::string sql = "INSERT INTO t (a, name) VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "')";
            ASSERT_EQ(run(sql.c_str(), admin.get()), 1);
        }
        for (const char* sql : {"INSERT INTO u (a, f) VALUES (2, 0.1)", "INSERT INTO u (a, f) VALUES (4, 1.2345678901234)",
                                "INSERT INTO u (a, f) VALUES (9, 3.5)"})
            ASSERT_EQ(run(sql, admin.get()), 1);
    }
    void TearDown() override {
        dropFromTableList(t.get());
        dropFromTableList(u.get());
        Engine::TearDown();
    }
    std::vector<std::string> firstColumn(const char* sql, qv::ClientConn* conn = nullptr) {
        client.headers.clear();
        client.chunks.clear();
        EXPECT_EQ(run(sql, conn ? conn : admin.get()), 1) << sql << ": " << ex->lastStatementError();
        return firstColumnOf(client, *ex);
    }
    qv::Ref<qv::staticTable> t, u;
};

using Names = std::vector<std::string>;

TEST_F(SubQueries, InNotInExistsAndScalar) {
    struct Case {
        const char* sql;
        Names rows;
    };
    const std::vector<Case> cases = {
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u) ORDER BY name", {"n2", "n4"}},
        {"SELECT name FROM t WHERE a NOT IN (SELECT a FROM u) ORDER BY name", {"n1", "n3", "n5", "n6"}},
        {"SELECT name FROM t WHERE a = (SELECT MAX(a) FROM t)", {"n6"}},
        {"SELECT name FROM t WHERE a > (SELECT AVG(a) FROM u WHERE a < 5) ORDER BY name", {"n4", "n5", "n6"}},
        {"SELECT name FROM t WHERE a = (SELECT COUNT(*) FROM u WHERE a > 100) + 1", {"n1"}},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u WHERE a > 100)", {}},
        {"SELECT name FROM t WHERE EXISTS (SELECT a FROM u WHERE a = 9) AND a < 3 ORDER BY name", {"n1", "n2"}},
        {"SELECT name FROM t WHERE EXISTS (SELECT a FROM u WHERE a = 10)", {}},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM t WHERE a > 4) ORDER BY name", {"n5", "n6"}},
    };
    for (const Case& c : cases) EXPECT_EQ(firstColumn(c.sql), c.rows) << c.sql;
}

TEST_F(SubQueries, AnUncorrelatedSubQueryRunsOnce) {
    const uint64_t before = qv::subQueryRuns();
    EXPECT_EQ(firstColumn("SELECT name FROM t WHERE a IN (SELECT a FROM u) ORDER BY name"), (Names{"n2", "n4"}));
    EXPECT_EQ(qv::subQueryRuns() - before, 1u);
}

TEST_F(SubQueries, CorrelatedSubQueriesSeeTheOuterRow) {
    struct Case {
        const char* sql;
        Names rows;
    };
    const std::vector<Case> cases = {
        {"SELECT name FROM t WHERE EXISTS (SELECT a FROM u WHERE u.a = t.a) ORDER BY name", {"n2", "n4"}},
        {"SELECT name FROM t WHERE NOT EXISTS (SELECT a FROM u WHERE u.a = t.a) AND a < 4 ORDER BY name", {"n1", "n3"}},
        {"SELECT name FROM t WHERE a = (SELECT MAX(a) FROM u WHERE u.a <= t.a) ORDER BY name", {"n2", "n4"}},
        {"SELECT name FROM t x WHERE a IN (SELECT a FROM u WHERE u.a = x.a + 2) ORDER BY name", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(firstColumn(c.sql), c.rows) << c.sql;
    // Per outer row: more than one run.
    const uint64_t before = qv::subQueryRuns();
    firstColumn("SELECT name FROM t WHERE EXISTS (SELECT a FROM u WHERE u.a = t.a)");
    EXPECT_GT(qv::subQueryRuns() - before, 2u);
}

TEST_F(SubQueries, TheSelectRightOfTheSubQueryTableIsChecked) {
    ASSERT_TRUE(u->newPermission("someoneelse", 1, 1, 1, 1));
    EXPECT_EQ(run("SELECT name FROM t WHERE a IN (SELECT a FROM u)", plain.get()), 0);
}

TEST_F(SubQueries, UpdateAndDeleteOverTheirOwnTable) {
    ASSERT_EQ(run("UPDATE t SET name = 'big' WHERE a IN (SELECT a FROM t WHERE a > 4)", admin.get()), 1)
        << ex->lastStatementError();
    EXPECT_EQ(firstColumn("SELECT a FROM t WHERE name = 'big' ORDER BY a"), (Names{"5", "6"}));
    ASSERT_EQ(run("UPDATE t SET name = 'odd' WHERE EXISTS (SELECT a FROM t x WHERE x.a = t.a + 1) AND a < 3",
                  admin.get()),
              1)
        << ex->lastStatementError();
    EXPECT_EQ(firstColumn("SELECT a FROM t WHERE name = 'odd' ORDER BY a"), (Names{"1", "2"}));
    ASSERT_EQ(run("DELETE FROM t WHERE a IN (SELECT a FROM u)", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(firstColumn("SELECT a FROM t ORDER BY a"), (Names{"1", "3", "5", "6"}));
}

TEST_F(SubQueries, ErrorsOfTheSubQueryFailTheStatement) {
    EXPECT_EQ(run("SELECT name FROM t WHERE a IN (SELECT nothing FROM u)", admin.get()), 0);
    EXPECT_EQ(run("SELECT name FROM t WHERE a IN (SELECT a FROM missing)", admin.get()), 0);
    EXPECT_EQ(run("SELECT name FROM t WHERE a IN (SELECT a FROM u", admin.get()), 0);
    EXPECT_EQ(run("SELECT name FROM t WHERE a IN (SELECT a FROM u GROUP BY a HAVING a > 1)", admin.get()), 0);
}

} // namespace
