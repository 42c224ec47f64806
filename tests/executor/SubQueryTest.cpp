// Sub-queries inside statements: scalar, IN, NOT IN and EXISTS, aggregates
// in a sub-query, the select right of the sub-query's tables, and a table
// read by both the statement and its sub-query.
#include "EngineFixture.h"
#include "FirstColumn.h"
#include "core/ConvertTypes.h"
#include "executor/SubQuery.h"
#include "sql/CalcColumn.h"
#include "sql/SubSelect.h"
#include "sql/TokenNumbers.h"
#include "sql/Variable.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

using Names = std::vector<std::string>;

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
    // Every value of a sub-query parsed and run on its own, row after row
    // ("NULL" for a NULL value).
    Names valuesOf(const char* sub) {
        const std::string sql = std::string("(") + sub + ")";
        EXPECT_EQ(ex->tokenize(sql.c_str()), 1) << sql;
        auto* calc = ex->zone().make<qv::CalcColumn>(ex->zone());
        int32_t at = 0;
        if (!calc->parseFormulaAt(at, *ex)) return {"does not parse"};
        Names out;
        for (uint32_t k = 0; qv::CalcNode* v = calc->formula()->objectAt(k); ++k)
            out.push_back(v->isNull() ? "NULL" : v->forceToType('C').text());
        return out;
    }
    // A sub-query parsed on its own by e, its expression (calc) in e's
    // arena; nil when the text does not tokenize or parse.
    static qv::SubSelect* parsedSubQuery(qv::executor& e, const char* text, qv::CalcColumn*& calc) {
        calc = nullptr;
        if (e.tokenize(text) != 1) return nullptr;
        calc = e.zone().make<qv::CalcColumn>(e.zone());
        int32_t at = 0;
        if (!calc->parseFormulaAt(at, e)) return nullptr;
        return dynamic_cast<qv::SubSelect*>(calc->formula());
    }
    // The statement fails; its statement error.
    std::string errorOf(const char* sql) {
        EXPECT_EQ(run(sql, admin.get()), 0) << sql;
        return ex->lastStatementError();
    }
    qv::Ref<qv::staticTable> t, u;
};

TEST_F(SubQueries, InNotInExistsAndScalar) {
    struct Case {
        const char* sql;
        Names rows;
    };
    const std::vector<Case> cases = {
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u) ORDER BY name", {"n2", "n4"}},
        {"SELECT name FROM t WHERE a NOT IN (SELECT a FROM u) ORDER BY name", {"n1", "n3", "n5", "n6"}},
        {"SELECT name FROM t WHERE a = (SELECT MAX(a) FROM t)", {"n6"}},
        // In an expression an average of integers compares as a double: 2.5
        // is not 2.
        {"SELECT name FROM t WHERE (a) = (SELECT AVG(a) FROM t WHERE a < 5)", {}},
        {"SELECT name FROM t WHERE (a) < (SELECT AVG(a) FROM t WHERE a < 5) ORDER BY name", {"n1", "n2"}},
        // An expression column keeps its expression's type: 10 is above 9.
        {"SELECT name FROM t WHERE (a * 5) > (SELECT a + 5 FROM u WHERE a = 4) ORDER BY name",
         {"n2", "n3", "n4", "n5", "n6"}},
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
    EXPECT_EQ(std::string(ex->lastStatementError()),
              "[position 46, near ')']  user joe does not have permission to select from u.\n");
    // Also when the sub-query's table is the statement's own.
    ASSERT_TRUE(t->newPermission("someoneelse", 1, 1, 1, 1));
    EXPECT_EQ(run("UPDATE u SET f = 1.0 WHERE a IN (SELECT a FROM t)", plain.get()), 0);
}

TEST_F(SubQueries, ACorrelatedReaderAndAWriterOfItsTableBothEnd) {
    // The reader keeps the sub-query's read permission from one outer row
    // to the next until its statement ends; the writer waits for the
    // readers to leave.
    qv::Ref<qv::ClientConn> other = qv::make<qv::ClientConn>();
    other->setLogin("admin");
    other->setGroup("admin");
    auto repeat = [](const char* sql, qv::ClientConn* conn) {
        return std::async(std::launch::async, [sql, conn] {
            qv::Ref<qv::executor> e = qv::make<qv::executor>();
            e->init();
            RecordingClient sink;
            e->setResultChannel(&sink);
            int32_t ok = 1;
            for (int i = 0; i < 40; ++i) ok &= e->execSQL(sql, conn);
            return ok;
        });
    };
    auto reader = repeat("SELECT name FROM t WHERE EXISTS (SELECT a FROM t x WHERE x.a = t.a + 1)", admin.get());
    auto writer = repeat("UPDATE t SET name = 'w' WHERE a = 3", other.get());
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 1);
    EXPECT_EQ(writer.get(), 1);
}

TEST_F(SubQueries, KeptReadPermissionsEndWithTheStatementAndYieldToItsOwnWrites) {
    // The sub-query keeps u's read permission from one outer row to the
    // next; none is left once the statement ends.
    EXPECT_EQ(firstColumn("SELECT name FROM t WHERE EXISTS (SELECT a FROM u WHERE u.a = t.a) ORDER BY name"),
              (Names{"n2", "n4"}));
    EXPECT_EQ(u->threadsReading(), 0);
    EXPECT_EQ(t->threadsReading(), 0);
    ASSERT_EQ(run("UPDATE t SET name = 'has' WHERE EXISTS (SELECT a FROM u WHERE u.a = t.a)", admin.get()), 1)
        << ex->lastStatementError();
    EXPECT_EQ(u->threadsReading(), 0);
    EXPECT_EQ(firstColumn("SELECT a FROM t WHERE name = 'has' ORDER BY a"), (Names{"2", "4"}));

    // Kept between two uses, the permission goes back when its own thread
    // waits for u's write lock (here a statement run while the sub-query
    // still stands): it would otherwise wait for itself.
    auto same = std::async(std::launch::async, [this] {
        qv::Ref<qv::executor> e = qv::make<qv::executor>();
        e->init();
        RecordingClient sink;
        e->setResultChannel(&sink);
        qv::CalcColumn* calc = nullptr;
        qv::SubSelect* sub = parsedSubQuery(*e, "(SELECT f FROM u WHERE u.a = t.a)", calc);
        if (!sub || !calc->getFillInList()) return std::string("does not parse");
        auto* ta = static_cast<qv::CalcVariable*>(calc->getFillInList()->objectAt(0));
        ta->setType('I');
        ta->setCStringValue("9");
        EXPECT_FALSE(sub->isNull());
        EXPECT_EQ(u->threadsReading(), 1);  // kept
        if (e->execSQL("UPDATE u SET f = 2.5 WHERE a = 9", admin.get()) != 1) return std::string(e->lastStatementError());
        EXPECT_EQ(u->threadsReading(), 0);
        return std::string("updated");
    });
    if (same.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the UPDATE waits for its own thread's kept read permission";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    EXPECT_EQ(same.get(), "updated");
    EXPECT_EQ(firstColumn("SELECT f FROM u WHERE a = 9"), (Names{"2.5000000000"}));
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

TEST_F(SubQueries, TheExamplesAnswer) {
    ASSERT_EQ(run("INSERT INTO u (a, f) VALUES (NULL, 7.5)", admin.get()), 1) << ex->lastStatementError();
    struct Case {
        const char* sql;
        Names rows;
    };
    const std::vector<Case> cases = {
        // A NULL of the sub-query equals no value, not 0 or the empty text.
        {"SELECT name FROM t WHERE a NOT IN (SELECT a FROM u) ORDER BY name", {"n1", "n3", "n5", "n6"}},
        {"SELECT name FROM t WHERE a - a IN (SELECT a FROM u)", {}},
        // Two columns: the values of both.
        {"SELECT name FROM t WHERE a IN (SELECT a, a + 1 FROM u WHERE a = 4) ORDER BY name", {"n4", "n5"}},
        // A scalar sub-query takes the first value in its sort order.
        {"SELECT name FROM t WHERE a + 3 = (SELECT a FROM u WHERE a > 0 ORDER BY a DESC)", {"n6"}},
        {"SELECT name FROM t WHERE a = (SELECT MAX(a) FROM t GROUP BY name)", {"n1"}},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u ORDER BY a DESC) ORDER BY name", {"n2", "n4"}},
        {"SELECT name FROM t WHERE name IN (SELECT *, a FROM t WHERE a = 2)", {"n2"}},
        {"SELECT name FROM t WHERE a IN (SELECT DISTINCT a FROM u WHERE f > 0.5) ORDER BY name", {"n4"}},
        // A name none of the sub-query's tables has is the outer row's.
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u WHERE f > 1 AND name > 'n3')", {"n4"}},
        {"SELECT name FROM t WHERE EXISTS (SELECT f FROM u WHERE f > 1 AND name = 'n3')", {"n3"}},
        // An alias hides its table's name: t is the outer table here.
        {"SELECT name FROM t WHERE EXISTS (SELECT a FROM t x WHERE x.a = t.a * 2) ORDER BY name", {"n1", "n2", "n3"}},
        // Nested: the inner sub-query's reference goes out through the middle one.
        {"SELECT name FROM t WHERE EXISTS (SELECT a FROM u WHERE u.a = t.a AND EXISTS "
         "(SELECT a FROM t y WHERE y.a = t.a + 1)) ORDER BY name",
         {"n2", "n4"}},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u WHERE a = t.a) ORDER BY name", {"n2", "n4"}},
        // Two tables joined inside the sub-query, in either order.
        {"SELECT name FROM t WHERE a IN (SELECT u.a FROM u, t y WHERE y.a = u.a AND y.name = 'n4')", {"n4"}},
        {"SELECT name FROM t WHERE a IN (SELECT y.a FROM t y, u WHERE u.a = y.a AND u.f < 1) ORDER BY name", {"n2"}},
        // IF over a correlated sub-query takes the current outer row's value.
        {"SELECT name FROM t WHERE IF(a, (SELECT a FROM u WHERE u.a = t.a), 0) = a ORDER BY name", {"n2", "n4"}},
    };
    for (const Case& c : cases) EXPECT_EQ(firstColumn(c.sql), c.rows) << c.sql;
}

// Asked first, before any value is read, isNull answers for the current
// outer row: the sub-query runs for it (no NULL from a run not yet made or
// from the previous row). A NULL stored value is NULL, as is no row.
TEST_F(SubQueries, IsNullAskedFirstAnswersForTheCurrentOuterRow) {
    ASSERT_EQ(run("INSERT INTO u (a) VALUES (5)", admin.get()), 1) << ex->lastStatementError();
    qv::CalcColumn* calc = nullptr;
    qv::SubSelect* sub = parsedSubQuery(*ex, "(SELECT f FROM u WHERE u.a = t.a)", calc);
    ASSERT_NE(sub, nullptr);
    // The enclosing statement's part: t.a, handed out, is bound and loaded
    // here as its row would load it.
    qv::QVList* outer = calc->getFillInList();
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->count(), 1u);
    auto* ta = static_cast<qv::CalcVariable*>(outer->objectAt(0));
    ta->setType('I');
    struct Case {
        const char* outerA;
        bool null;
        double value;  // when not NULL
    };
    const std::vector<Case> cases = {
        {"2", false, 0.1}, {"3", true, 0}, {"5", true, 0}, {"4", false, 1.2345678901234},
        {"9", false, 3.5}, {"3", true, 0}, {"2", false, 0.1},
    };
    for (const Case& c : cases) {
        ta->setCStringValue(c.outerA);
        EXPECT_EQ(sub->isNull(), c.null) << "t.a = " << c.outerA;
        if (!c.null) {
            EXPECT_EQ(sub->forceToType('F').real(), c.value) << "t.a = " << c.outerA;
        }
    }
}

TEST_F(SubQueries, ValuesKeepTheirTypeAndPrecision) {
    struct Case {
        const char* sql;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"SELECT a FROM u WHERE f = (SELECT f FROM u WHERE a = 4)", "4"},
        {"SELECT a FROM u WHERE f IN (SELECT f FROM u WHERE a = 4)", "4"},
        {"SELECT (SELECT f FROM u WHERE a = 4) * 10000000000000 FROM t WHERE a = 1", "12345678901234.0000000000"},
        {"SELECT (SELECT name FROM t WHERE a = 5) FROM t WHERE a = 1", "n5"},
        // No row: the zero of the type asked.
        {"SELECT (SELECT a FROM u WHERE a > 100) + 1 FROM t WHERE a = 1", "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(firstColumn(c.sql), (Names{c.value})) << c.sql;
}

TEST_F(SubQueries, AggregatesOverGroupsAndRows) {
    qv::Ref<qv::staticTable> g = makeTable("g", {{"grp", 'C', 10}, {"i", 'I'}, {"q", 'Q'}, {"m", 'M'}});
    for (const char* sql : {"INSERT INTO g (grp, i, q, m) VALUES ('x', 1, 1, 1.50)",
                            "INSERT INTO g (grp, i, q, m) VALUES ('x', 2, 2, 2.25)",
                            "INSERT INTO g (grp, i, q, m) VALUES ('Rupert', 3, 3, 0.00)",
                            "INSERT INTO g (grp, i, q, m) VALUES ('Rubin', 3, 3, 0.00)",
                            "INSERT INTO g (grp, i, q, m) VALUES ('y', NULL, 5, 1.00)"})
        ASSERT_EQ(run(sql, admin.get()), 1) << sql << ": " << ex->lastStatementError();
    char money[64], money225[64];
    ASSERT_TRUE(qv::ConvertTypes::LongLongToMoney(375, money, sizeof money));
    ASSERT_TRUE(qv::ConvertTypes::LongLongToMoney(225, money225, sizeof money225));
    struct Case {
        const char* sub;
        Names values;
    };
    const std::vector<Case> cases = {
        {"SELECT COUNT(*) FROM g WHERE q != 3", {"3"}},
        {"SELECT COUNT(i) FROM g WHERE q != 3", {"2"}},
        {"SELECT COUNT(nosuchfield) FROM g WHERE q != 3", {"3"}},
        {"SELECT SUM(i) FROM g WHERE q != 3", {"3"}},
        {"SELECT AVG(i) FROM g WHERE q != 3", {"1.5000000000"}},
        {"SELECT AVG(q) FROM g WHERE grp = 'x'", {"1"}},
        {"SELECT SUM(m) FROM g WHERE grp = 'x'", {money}},
        // MIN, MAX and AVG of no value are NULL, as a stored NULL is.
        {"SELECT MAX(i) FROM g WHERE grp = 'y'", {"NULL"}},
        {"SELECT AVG(i) FROM g WHERE grp = 'y'", {"NULL"}},
        {"SELECT i FROM g WHERE grp = 'y'", {"NULL"}},
        // One row a group, in group order.
        {"SELECT grp, COUNT(*) FROM g WHERE q != 3 GROUP BY grp", {"x", "2", "y", "1"}},
        {"SELECT MAX(q) FROM g WHERE q != 3 GROUP BY grp ORDER BY q DESC", {"2", "5"}},
        // With a plain column: every row, each with its group's value.
        // ORDER BY keys come after every group key.
        {"SELECT i, SUM(q) FROM g WHERE grp = 'x' GROUP BY grp ORDER BY i DESC", {"2", "3", "1", "3"}},
        {"SELECT i, SUM(q) FROM g WHERE grp = 'x' GROUP BY grp ORDER BY i", {"1", "3", "2", "3"}},
        // "*": the visible columns, the hidden ones left out.
        {"SELECT * FROM g WHERE i = 2", {"x", "2", "2", money225}},
        // A sounds-like condition compares the codes of the words.
        {"SELECT grp FROM g WHERE grp ? 'Robert'", {"Rupert"}},
        // COUNT over no row: no row at all.
        {"SELECT COUNT(*) FROM g WHERE i > 100", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(valuesOf(c.sub), c.values) << c.sub;
    dropFromTableList(g.get());
}

TEST_F(SubQueries, UncorrelatedOnceCorrelatedPerOuterRow) {
    uint64_t before = qv::subQueryRuns();
    firstColumn("SELECT name FROM t WHERE EXISTS (SELECT a FROM u WHERE a = 9)");
    EXPECT_EQ(qv::subQueryRuns() - before, 1u);
    before = qv::subQueryRuns();
    firstColumn("SELECT name FROM t WHERE EXISTS (SELECT a FROM u WHERE u.a = t.a)");
    EXPECT_EQ(qv::subQueryRuns() - before, 6u);
}

TEST_F(SubQueries, StatementErrorsPointIntoTheWholeStatement) {
    struct Case {
        const char* sql;
        const char* near;  // the token the error names: its last occurrence
        const char* message;
        bool operatorToken = false;  // an operator's position is its own; a name's starts at the blank before it
    };
    const std::vector<Case> cases = {
        {"SELECT name FROM t WHERE a IN (SELECT nothing FROM u)", ")", "(1) field 'nothing' not found in table 'u'."},
        {"SELECT name FROM t WHERE a IN (SELECT SUM(nosuch) FROM u)", ")", "(1) field 'nosuch' not found in table 'u'."},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM missing)", ")", "(1)  table 'missing' does not exist.\n"},
        {"SELECT name FROM t WHERE a IN (SELECT a b c FROM u)", "b", " comma expected but not found."},
        {"SELECT name FROM t WHERE a IN (SELECT MAX(a FROM u)", "FROM", " function ')' not found."},
        {"SELECT name FROM t WHERE a IN (SELECT x.a FROM u)", ")", " table 'x' is not found in FROM."},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u WHERE = a)", "=", " (3) label expected but not found in where param.", true},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u WHERE a a 5)", "a", " an operator was expected but not found in WHERE."},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u WHERE u.a = u.nosuch)", ")", " field 'nosuch' is not found."},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u, t WHERE u.a = t.nosuch)", ")", " field in where statement could not be found."},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u GROUP BY x.a)", ")", " table abreviation `x' not valid in GROUP BY."},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u GROUP BY nosuch)", ")", "(4) field 'nosuch' not found in table 'u'.\n"},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u ORDER BY a b)", "b", "COMMA expected but not found in ORDER BY."},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u GROUP BY a HAVING a > 1)", "HAVING", "HAVING is not supported in a sub-query."},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u WHERE a = 1 b)", "b", "(0)  and expected but not found at position 17.\n"},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM u GROUP BY a, a, a, a, a, a, a, a, a, a, a)", "a",
         " too many keys in GROUP BY of a sub-query (10 at most)."},
    };
    for (const Case& c : cases) {
        const std::string sql = c.sql;
        size_t at = sql.rfind(c.near);
        ASSERT_NE(at, std::string::npos) << c.sql;
        if (!c.operatorToken && sql[at - 1] == ' ') --at;
        EXPECT_EQ(errorOf(c.sql), "[position " + std::to_string(at) + ", near '" + c.near + "'] " + c.message) << c.sql;
    }
    // 401 columns: the 400th comma is the last token read.
    std::string wide = "SELECT name FROM t WHERE a IN (SELECT a";
    for (int i = 0; i < 400; ++i) wide += ", a";
    wide += " FROM u)";
    size_t comma = wide.find("(SELECT");
    for (int i = 0; i < 400; ++i) comma = wide.find(',', comma + 1);
    EXPECT_EQ(errorOf(wide.c_str()),
              "[position " + std::to_string(comma) + ", near ',']  too many columns in a sub-query (400 at most).");
    EXPECT_EQ(errorOf("SELECT name FROM t WHERE a IN (SELECT a FROM u"),
              "[position 45, near 'u'] Matching right paren not found.");
}

TEST_F(SubQueries, AStatementWritingTheTableItsSubQueryReads) {
    // The SET value is computed under the statement's write lock of t.
    ASSERT_EQ(run("UPDATE t SET a = (SELECT MAX(a) FROM t) + a WHERE a = 1", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(firstColumn("SELECT name FROM t WHERE a = 7"), (Names{"n1"}));
    ASSERT_EQ(run("DELETE FROM t WHERE a > (SELECT AVG(a) FROM u WHERE u.a < t.a)", admin.get()), 1)
        << ex->lastStatementError();
}

TEST_F(SubQueries, OwnTokenListAndRowsOfTheLastRun) {
    qv::CalcColumn* calc = nullptr;
    qv::SubSelect* sub = parsedSubQuery(*ex, "(SELECT a FROM u WHERE a > 2)", calc);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->rowsChanged(), 0);  // not run yet
    ASSERT_NE(sub->objectAt(0), nullptr);
    EXPECT_EQ(sub->rowsChanged(), 2);  // 4 and 9

    // Empty before tokenize: nothing to read, the index stays.
    std::string text = "stale";
    int32_t index = 0;
    EXPECT_EQ(sub->nextToken(index, text), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(text, "");
    // The WHERE-parenthesis pass runs over the new list: "(b = 2)" loses its
    // parentheses.
    ASSERT_EQ(sub->tokenize("SELECT b, 'x y' FROM v WHERE (b = 2)"), 1);
    namespace tok = qv::tok;
    struct Case {
        int32_t index;
        int32_t number;
        const char* text;
        int32_t after;
    };
    const std::vector<Case> cases = {
        {0, tok::Select, "SELECT", 1}, {1, tok::Label, "b", 2},   {3, tok::String, "x y", 4},
        {6, tok::Where, "WHERE", 7},   {7, tok::Label, "b", 8},   {9, tok::Integer, "2", 10},
        {10, tok::End, "", 10},        {42, tok::End, "", 42},    {-1, tok::End, "", -1},
    };
    for (const Case& c : cases) {
        int32_t i = c.index;
        text = "stale";
        EXPECT_EQ(sub->nextToken(i, text), c.number) << c.index;
        EXPECT_EQ(text, c.text) << c.index;
        EXPECT_EQ(i, c.after) << c.index;
        if (c.number != tok::End) {
            EXPECT_EQ(sub->currentToken(), static_cast<uint32_t>(c.index));
        }
    }
    // A lexer fault leaves no list behind.
    EXPECT_EQ(sub->tokenize("SELECT b FROM v WHERE b = 0x1ffffffffffffffffff"), 0);
    index = 0;
    EXPECT_EQ(sub->nextToken(index, text), 0);
}

// A correlated probe of an ordinary index over an integer column finds the
// rows the same condition finds without the index: negative keys, 0, the
// largest and smallest numbers and NULL on either side.
TEST_F(SubQueries, AnIndexedIntegerProbeFindsWhatAScanFinds) {
    auto plainU = makeTable("pu", {{"a", 'I'}});
    auto indexed = makeTable("iu", {{"a", 'I', 0, 2}});
    ASSERT_NE(indexed->getFieldObjectNamed("a")->fieldIndex(), nullptr);
    for (const char* value : {"-3", "0", "4", "4", "2147483647", "-2147483647", "NULL"})
        for (const char* table : {"pu", "iu"}) {
            const std::string sql = std::string("INSERT INTO ") + table + " (a) VALUES (" + value + ")";
            ASSERT_EQ(run(sql.c_str(), admin.get()), 1) << sql << ": " << ex->lastStatementError();
        }
    for (const char* sql : {"INSERT INTO t (a, name) VALUES (-3, 'm3')", "INSERT INTO t (a, name) VALUES (0, 'z')",
                            "INSERT INTO t (a, name) VALUES (2147483647, 'max')",
                            "INSERT INTO t (a, name) VALUES (-2147483647, 'min')", "INSERT INTO t (name) VALUES ('null')"})
        ASSERT_EQ(run(sql, admin.get()), 1) << sql;
    struct Case {
        const char* sql;  // "@" stands for the inner table
        Names rows;
    };
    // NULL equals NULL here, and the sort puts "m3" after "min".
    const Names found = {"max", "min", "m3", "null", "n4", "z"};
    const std::vector<Case> cases = {
        {"SELECT name FROM t WHERE EXISTS (SELECT a FROM @ WHERE @.a = t.a) ORDER BY name", found},
        {"SELECT name FROM t WHERE NOT EXISTS (SELECT a FROM @ WHERE @.a = t.a) ORDER BY name",
         {"n1", "n2", "n3", "n5", "n6"}},
        {"SELECT name FROM t WHERE a IN (SELECT a FROM @ WHERE @.a = t.a) ORDER BY name", found},
        {"SELECT name FROM t WHERE (SELECT COUNT(*) FROM @ WHERE @.a = t.a) = 2 AND a > 0 ORDER BY name", {"n4"}},
    };
    for (const Case& c : cases)
        for (const char* inner : {"pu", "iu"}) {
            std::string sql = c.sql;
            for (size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, inner);
            EXPECT_EQ(firstColumn(sql.c_str()), c.rows) << sql;
        }
    dropFromTableList(plainU.get());
    dropFromTableList(indexed.get());
}

} // namespace
