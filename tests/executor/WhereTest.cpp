// WHERE clauses in both forms, through stand-in statements that search
// with them: the rows found, or the statement error.
#include "EngineFixture.h"
#include "core/ConvertTypes.h"
#include "sql/InfoRoot.h"
#include "sql/TokenNumbers.h"

#include <cstring>

using namespace qvtest;
using qv::executor;

namespace {

// "DELETE FROM <table> WHERE ...": the one-table form; the rows found
// become the row count.
int32_t searchOneTable(executor& ex, qv::ClientConn* conn) {
    // The position is passed on by reference and moves with each token read. Here the next token
    // must already be the table name, while searchTables reads FROM first.
    int32_t pos = static_cast<int32_t>(ex.keywordIndex()) + 1;
    std::string name;
    if (ex.nextToken(pos, name) != qv::tok::Label) return ex.statementError("table expected");
    qv::Table* table = nullptr;
    qv::QVList* tables = qv::ServerObject::tableList();
    // The comparison minds case, and the loop runs to the end, so the last table of that name
    // would win.
    for (uint32_t i = 0; i < tables->count(); ++i) {
        auto* t = static_cast<qv::Table*>(tables->objectAt(i));
        if (std::strcmp(t->getTableName(), name.c_str()) == 0) table = t;
    }
    std::string where;
    if (ex.nextToken(pos, where) != qv::tok::Where) return ex.statementError("WHERE expected");
    // searchWhere fills both. As root is declared first, rows is destroyed before it, while the
    // InfoRoot its entries refer to is still held.
    qv::Ref<qv::InfoRoot> root;
    std::unique_ptr<qv::sList> rows;
    // Held across the whole search; there is no return before the release, so a failed clause
    // gives it back too.
    table->fobtainReadPermission();
    int32_t done = ex.searchWhere(pos, table, root, rows, conn);
    table->releaseReadPermission();
    if (done && rows) {
        EXPECT_EQ(rows->objectAt(0)->infoRoot(), root.get());
    }
    // A search that succeeds without a match gives no list at all instead of an empty one, and no
    // root either.
    if (done && !rows) {
        EXPECT_EQ(root.get(), nullptr);
    }
    ex.setRowsChanged(rows ? rows->count() : 0);
    return done;
}

// "SELECT FROM t1 [alias], t2 ... WHERE ...": the multi-table form.
int32_t searchTables(executor& ex, qv::ClientConn* conn) {
    int32_t pos = static_cast<int32_t>(ex.keywordIndex()) + 1;
    std::string text, first;
    ex.nextToken(pos, text);  // FROM
    qv::Ref<qv::InfoRoot> root = qv::make<qv::InfoRoot>();
    int32_t t = ex.nextToken(pos, text);
    // Each round takes a name, an optional alias and an optional comma. For "people p, towns t
    // WHERE" the first round stores people as p and steps over the comma, the second stores towns
    // as t and stops at WHERE.
    while (t == qv::tok::Label) {
        std::string name = text, alias;
        t = ex.nextToken(pos, text);
        if (t == qv::tok::Label) {
            alias = text;
            t = ex.nextToken(pos, text);
        }
        // parseWhere gets the first table's name as the home of columns written without a table.
        if (first.empty()) first = name;
        int32_t status = 0;
        root->storeTable(name.c_str(), alias.c_str(), &status);
        if (status) return ex.statementError("no table %s", name.c_str());
        if (t == qv::tok::Comma) t = ex.nextToken(pos, text);
    }
    if (t != qv::tok::Where) return ex.statementError("WHERE expected");
    // On failure the error is already set. Read permissions are taken after this point, so
    // returning here leaves none held.
    if (!ex.parseWhere(pos, root.get(), first.c_str(), conn)) return 0;
    root->obtainReadPermissions();
    std::unique_ptr<qv::sList> rows = root->doSearch();
    root->releaseReadPermissions();
    ex.setRowsChanged(rows ? rows->count() : 0);
    return 1;
}

// One clause and its outcome: either a row count with no error text, or -1 with the exact message.
struct Case {
    const char* where;
    int32_t rows;         // -1: the statement fails with error
    const char* error;
};

// Puts the two search functions in place of the DELETE and SELECT handlers, so that run() takes a
// WHERE clause through the real tokenizer and parser and rowsChanged() tells how many rows it
// found. Nothing is deleted, so the cases of one test can share the same rows.
class Where : public Engine {
protected:
    // Runs statement + each case's WHERE: the rows found, or the error text
    // after the position prefix.
    template <size_t N>
    void check(const char* statement, const Case (&cases)[N]) {
        for (const Case& c : cases) {
            // Names the clause in a failure message, as the checks in this loop share the same
            // source lines.
            SCOPED_TRACE(c.where);
            std::string sql = std::string(statement) + c.where;
            int32_t done = run(sql.c_str());
            if (c.rows >= 0) {
                EXPECT_EQ(done, 1) << ex->lastStatementError();
                EXPECT_EQ(ex->rowsChanged(), c.rows);
            } else {
                EXPECT_EQ(done, 0);
                // Only the position prefix is cut off. A space that follows it stays, which is why
                // many expected texts begin with one.
                const char* body = std::strstr(ex->lastStatementError(), "] ");
                ASSERT_NE(body, nullptr);
                EXPECT_STREQ(body + 2, c.error);
            }
        }
    }
    void SetUp() override {
        Engine::SetUp();
        qv::ConvertTypes::initDefaults();
        // Handlers are installed statically, not per executor, so TearDown has to take them out
        // again or later tests would run these searches.
        executor::installHandler(qv::tok::Delete, searchOneTable);
        executor::installHandler(qv::tok::Select, searchTables);
        people = makeTable("people", {{"name", 'C', 20}, {"age", 'I', 4}, {"city", 'C', 20}, {"score", 'F', 8}});
        towns = makeTable("towns", {{"city", 'C', 20}, {"country", 'C', 20}});
        insertRow(*people, {"Smith", "30", "Oslo", "1.5"});
        insertRow(*people, {"Smyth", "40", "Rome", "2.5"});
        // The line break stands for a missing score: Jones is the one row that "score = NULL"
        // finds.
        insertRow(*people, {"Jones", "30", "Oslo", "\n"});
        insertRow(*people, {"Adams", "50", "Paris", "4"});
        // Paris has no town here, so Adams finds no partner in a join on city.
        insertRow(*towns, {"Oslo", "NO"});
        insertRow(*towns, {"Rome", "IT"});
    }
    void TearDown() override {
        executor::installHandler(qv::tok::Delete, nullptr);
        executor::installHandler(qv::tok::Select, nullptr);
        dropFromTableList(people.get());
        dropFromTableList(towns.get());
        Engine::TearDown();
    }
    qv::Ref<qv::staticTable> people, towns;
};

// Counts are out of four people. "age = 30" finds Smith and Jones, one NOT turns that into Smyth
// and Adams, and two NOTs cancel out. A column qualified by its table is refused in this form,
// while a literal on the left, as in "5 < age", is accepted; the multi-table form does the
// opposite.
TEST_F(Where, OneTableForm) {
    const Case cases[] = {
        {"age = 30", 2, nullptr},
        {"NOT age = 30", 2, nullptr},
        {"age NOT = 30", 2, nullptr},
        {"age != 30", 2, nullptr},
        {"NOT age NOT = 30", 2, nullptr},
        {"age >= 40", 2, nullptr},
        {"name LIKE 'Sm%'", 2, nullptr},
        {"name ? 'Smith'", 2, nullptr},
        {"age * 2 = 60", 2, nullptr},
        {"5 < age", 4, nullptr},
        {"age IN (30, 40)", 3, nullptr},
        {"age = score", 0, nullptr},
        {"age = 30 AND city = 'Oslo'", 2, nullptr},
        {"age = 40 OR city = 'Paris'", 2, nullptr},
        // An OR alternative attaches to the condition before it:
        // (age = 50 OR age = 40) AND city = 'Rome'.
        {"age = 50 OR age = 40 AND city = 'Rome'", 1, nullptr},
        {"score = NULL", 1, nullptr},
        {"age = (20 + 10) AND city = 'Oslo'", 2, nullptr},
        {"age > 100", 0, nullptr},
        {"people.age = 1", -1, "where error: period found but not expected."},
        {"age =", -1, "error: missing param or value in where statement, 0.\n"},
        {"nosuch = 1", -1, "where error: field 'nosuch' in where statement could not be found.\n"},
        {"age = 1 city = 'x'", -1, "error: and/or expected but not found."},
        {"age > nosuch + 1", -1, " field 'nosuch' is not found."},
    };
    check("DELETE FROM people WHERE ", cases);
}

TEST_F(Where, OneTableFormWithoutAClauseFails) {
    EXPECT_EQ(run("DELETE FROM people WHERE"), 0);
    // Searched for inside the whole message, so the position prefix does not matter here.
    EXPECT_NE(std::strstr(ex->lastStatementError(), "error: ')' expected after clause but not found."), nullptr);
}

// Counts are pairs of rows, out of 4 people times 2 towns = 8. A condition on people alone keeps
// both towns for each person: "age = 30" gives 2 * 2 = 4. Joining on city gives 3, Smith and Jones
// with Oslo and Smyth with Rome; the * operator on the same columns gives one more.
TEST_F(Where, MultiTableForm) {
    const Case cases[] = {
        {"people.city = towns.city", 3, nullptr},
        {"people.city = towns.city AND towns.country = 'NO'", 2, nullptr},
        {"age = 30", 4, nullptr},  // unqualified: the first FROM table
        {"people.city * towns.city", 4, nullptr},
        {"people.age * 40", 2, nullptr},
        {"people.age = people.age + 0", 8, nullptr},
        {"age = 30 OR age = 40", 6, nullptr},
        {"(age = 30)", 4, nullptr},
        {"people.name ? 'Smith' AND people.city = towns.city", 2, nullptr},
        {"5 < age", -1, " (3) label expected but not found in where param."},
        {"people. = 1", -1, " field name expected following period but not found."},
        {"age 30", -1, " an operator was expected but not found in WHERE."},
        {"age = WHERE", -1, " invalid or misplaced param in where statement, 5."},
        {"people.age = towns.city", -1, " type mismatch in WHERE."},
        {"nosuch.a = 1", -1, " table 'nosuch' in where statement could not be found."},
        {"people.nosuch = 1", -1, " field in where statement could not be found."},
        {"people.city = nosuch.city", -1, " table 'nosuch' in where statement could not be found."},
        {"people.city = towns.nosuch", -1, " field in where statement could not be found."},
        {"age = 30 )", -1, " ')' found but not expected."},
        {"age = 30 xyz", -1, "(0)  and expected but not found at position 10.\n"},
        {"age = b + 1", -1, " field 'b' is not found."},
        {"age = nosuch.b + 1", -1, " table 'nosuch' is not found."},
    };
    check("SELECT FROM people, towns WHERE ", cases);
}

TEST_F(Where, AliasesNameTheirTables) {
    EXPECT_EQ(run("SELECT FROM people p, towns t WHERE p.city = t.city AND t.country = 'IT'"), 1)
        << ex->lastStatementError();
    // Italy has only Rome, and only Smyth lives there.
    EXPECT_EQ(ex->rowsChanged(), 1);
}

TEST_F(Where, LiteralTypes) {
    EXPECT_EQ(executor::convertType(qv::tok::String), 'C');
    EXPECT_EQ(executor::convertType(qv::tok::Integer), 'I');
    EXPECT_EQ(executor::convertType(qv::tok::Float), 'F');
    // A label is no literal, so it has no type letter; the other letters are those makeTable takes
    // for columns.
    EXPECT_EQ(executor::convertType(qv::tok::Label), 0);
}

// 300 characters exceed the limit of 255. Cutting the literal would quietly search for a different
// value and report success, so the statement has to fail.
TEST_F(Where, OverlongLiteralIsRefusedNotCut) {
    std::string sql = "DELETE FROM people WHERE name = '" + std::string(300, 'S') + "'";
    EXPECT_EQ(run(sql.c_str()), 0);
    EXPECT_NE(std::strstr(ex->lastStatementError(), "value of more than 255 characters"), nullptr);
}

} // namespace
