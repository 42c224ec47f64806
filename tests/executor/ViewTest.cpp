// CREATE VIEW through the engine, and statements that name a view: SELECT,
// UPDATE and DELETE rewritten onto the base table, the views file's lines
// run again as at a start.
#include "EngineFixture.h"
#include "FirstColumn.h"
#include "core/ServerObject.h"
#include "executor/Views.h"
#include "sql/ViewParser.h"

#include <string>
#include <vector>

using namespace qvtest;

namespace {

// Runs CREATE VIEW and statements that name a view through the engine, then checks the rows
// answered, the error text and what the view list keeps. SetUp fills one base table with three
// rows, the tests lay views over it, and firstColumn and error turn the engine's replies into
// plain strings. The view list and the normal-operation flag are static and outlive a test, so
// SetUp sets the flag and TearDown empties the list. Direct use of the list is wrapped in its
// lock.
class Views : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        // Some tests turn this off, and a failed ASSERT there returns before they turn it on
        // again; setting it here keeps that from reaching the next test.
        qv::ServerObject::setNormalOperation(true);
        cust = makeTable("cust", {{"name", 'C', 20}, {"city", 'C', 20}});
        // Two rows have city X and one has Y, so a view on one city must hide something from every
        // statement that goes through it.
        for (const char* sql : {"INSERT INTO cust (name, city) VALUES ('ann', 'X')",
                                "INSERT INTO cust (name, city) VALUES ('bob', 'Y')",
                                "INSERT INTO cust (name, city) VALUES ('cy', 'X')"})
            ASSERT_EQ(run(sql, admin.get()), 1) << ex->lastStatementError();
    }
    void TearDown() override {
        clearViews();
        dropFromTableList(cust.get());
        Engine::TearDown();
    }
    // Also called in the middle of tests to begin again without views. The dirty mark is taken and
    // its answer dropped, so that a later check of the mark speaks of its own CREATE VIEW.
    static void clearViews() {
        qv::ServerObject::lockViewList();
        qv::ServerObject::viewList()->freeObjects();
        qv::ServerObject::unlockViewList();
        qv::ServerObject::takeDirtyViewList();
    }
    // The first column of every row of the last query.
    std::vector<std::string> firstColumn(const char* sql) {
        // The client gathers the output of successive statements; without this, rows of an earlier
        // query would be counted with this one's.
        client.headers.clear();
        client.chunks.clear();
        EXPECT_EQ(run(sql, admin.get()), 1) << sql << ": " << ex->lastStatementError();
        return firstColumnOf(client, *ex);
    }
    // Drops the prefix that ends in "] ", so tests compare the message alone. The last error must
    // carry that prefix.
    std::string error() {
        std::string e = ex->lastStatementError();
        return e.substr(e.find("] ") + 2);
    }
    qv::Ref<qv::staticTable> cust;
};

const char* kView = "CREATE VIEW v AS SELECT c.name, c.city FROM cust c WHERE c.city = 'X'";

TEST_F(Views, CreateAnswersTheRowsAndSelectsThroughTheView) {
    // In normal operation CREATE VIEW test-runs its SELECT and answers with those rows, which is
    // why it can be read like a query.
    EXPECT_EQ(firstColumn(kView), (std::vector<std::string>{"ann", "cy"}));
    EXPECT_TRUE(qv::ServerObject::takeDirtyViewList());
    EXPECT_EQ(firstColumn("SELECT name FROM v ORDER BY name"), (std::vector<std::string>{"ann", "cy"}));
    EXPECT_EQ(firstColumn("SELECT w.name FROM v w WHERE w.name = 'cy'"), (std::vector<std::string>{"cy"}));
    // CREATE VIEW is logged; the test run's SELECT is not a statement of its own.
    EXPECT_EQ(commandLog().back(), kView);
}

TEST_F(Views, UpdateAndDeleteReachOnlyTheRowsTheViewShows) {
    ASSERT_EQ(run(kView, admin.get()), 1);
    ASSERT_EQ(run("UPDATE v SET name = 'zed' WHERE name = 'cy'", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(firstColumn("SELECT name FROM cust ORDER BY name"), (std::vector<std::string>{"ann", "bob", "zed"}));
    // There is no WHERE here, so the view's own condition alone spares bob. Afterwards no row has
    // city X and v shows nothing.
    ASSERT_EQ(run("UPDATE v SET city = 'Q'", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(firstColumn("SELECT name FROM cust WHERE city = 'Q' ORDER BY name"),
              (std::vector<std::string>{"ann", "zed"}));
    // Refused because v still exists, even though it no longer shows a row.
    ASSERT_EQ(run(kView, admin.get()), 0);
    clearViews();
    ASSERT_EQ(run("CREATE VIEW y AS SELECT c.name FROM cust c WHERE c.city = 'Y'", admin.get()), 1);
    // Again the view's condition is the only limit: bob, the one row with city Y, goes.
    ASSERT_EQ(run("DELETE FROM y", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(firstColumn("SELECT name FROM cust ORDER BY name"), (std::vector<std::string>{"ann", "zed"}));
}

TEST_F(Views, ErrorsKeepNothing) {
    ASSERT_EQ(run(kView, admin.get()), 1);
    EXPECT_EQ(run(kView, admin.get()), 0);
    EXPECT_EQ(error(), "create view error: View 'v' already exists.");
    EXPECT_EQ(run("CREATE VIEW cust AS SELECT c.name FROM cust c", admin.get()), 0);
    EXPECT_EQ(error(), "create view error: name conflict with existing table.");
    // Names are compared with their case: Cust conflicts neither with the table cust nor with a
    // view.
    EXPECT_EQ(run("CREATE VIEW Cust AS SELECT c.name FROM cust c", admin.get()), 1) << ex->lastStatementError();
    // A missing column fails the test run: the view is not kept.
    EXPECT_EQ(run("CREATE VIEW m AS SELECT c.nothing FROM cust c", admin.get()), 0);
    EXPECT_EQ(run("CREATE VIEW m AS SELECT c.name FROM cust c", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(run("CREATE VIEW bad AS name FROM cust", admin.get()), 0);
    qv::ServerObject::lockViewList();
    // The three are v, Cust and the second m; the refused statements added nothing.
    EXPECT_EQ(qv::ServerObject::viewList()->count(), 3u);
    qv::ServerObject::unlockViewList();
    ASSERT_EQ(run("START TRANSACTION", admin.get()), 1);
    EXPECT_EQ(run("CREATE VIEW t2 AS SELECT c.name FROM cust c", admin.get()), 0);
    EXPECT_EQ(error(), "You can not create views while in a transaction.");
    ASSERT_EQ(run("ROLLBACK", admin.get()), 1);
}

TEST_F(Views, SelfReferenceIsRefused) {
    // Outside normal operation (a start) nothing is test-run, so only the
    // cycle check stands between these and an endless rewrite.
    qv::ServerObject::setNormalOperation(false);
    // b does not exist yet, and without a test run that goes unnoticed. The next statement would
    // close the circle b, a, b.
    ASSERT_EQ(run("CREATE VIEW a AS SELECT b.name FROM b", admin.get()), 1);
    EXPECT_EQ(run("CREATE VIEW b AS SELECT a.name FROM a", admin.get()), 0);
    EXPECT_EQ(error(), "create view error: View 'b' refers to itself.");
    EXPECT_EQ(run("CREATE VIEW s AS SELECT s.name FROM s", admin.get()), 0);
    qv::ServerObject::setNormalOperation(true);
}

TEST_F(Views, TheViewsFileComesBackWhole) {
    // The text holds a real line break and a real backslash, the two characters a file with one
    // view per line has to write in another form. No row has this city, so the view shows all
    // three.
    const char* withBreak = "CREATE VIEW lb AS SELECT c.name FROM cust c WHERE c.city <> 'a\nb\\c'";
    ASSERT_EQ(run(kView, admin.get()), 1);
    ASSERT_EQ(run(withBreak, admin.get()), 1) << ex->lastStatementError();
    std::vector<std::string> lines = qv::viewFileLines();
    ASSERT_EQ(lines.size(), 2u);
    clearViews();
    // A start: the lines run outside normal operation.
    qv::ServerObject::setNormalOperation(false);
    for (const std::string& line : lines) {
        std::optional<std::string> sql = qv::viewFileStatement(line);
        ASSERT_TRUE(sql);
        EXPECT_EQ(run(sql->c_str(), admin.get()), 1);
    }
    qv::ServerObject::setNormalOperation(true);
    // Writing the reloaded views gives the same lines in the same order, so repeated starts do not
    // alter the file.
    EXPECT_EQ(qv::viewFileLines(), lines);
    qv::ServerObject::lockViewList();
    // The lock stays held while the found view is read, since the pointer belongs to the list.
    EXPECT_STREQ(qv::ViewParser::findView(qv::ServerObject::viewList(), "lb")->storeSQL(), withBreak);
    qv::ServerObject::unlockViewList();
    EXPECT_EQ(firstColumn("SELECT name FROM lb ORDER BY name"), (std::vector<std::string>{"ann", "bob", "cy"}));
}

} // namespace
