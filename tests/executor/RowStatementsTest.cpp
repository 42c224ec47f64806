// The row and query statements through the engine: SELECT (lists, grouping,
// ordering, TAIL, FOR UPDATE, DESCRIBE RESULTS), UPDATE and DELETE, INSERT
// with its row ids and logged text, NEWID FOR and the seeds, LOCK and
// UNLOCK RECORD.
#include "EngineFixture.h"
#include "ResultRows.h"
#include "core/ConvertTypes.h"
#include "storage/InterTransaction.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qvtest;

namespace {


// A statement that must fail. The text is compared whole, so its leading spaces, trailing newlines
// and spelling are part of what is expected.
struct ErrorCase {
    const char* sql;
    const char* error;  // the text after the position prefix
};

class Statements : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        // The fourth value given for code in the table below makes that column unique; t has no
        // such column, so equal rows may be inserted into it freely.
        t = makeTable("t", {{"a", 'I'}, {"b", 'I'}, {"name", 'C', 20}});
        u = makeTable("u", {{"a", 'I'}, {"note", 'C', 20}, {"code", 'C', 10, 1}});
    }
    void TearDown() override {
        dropFromTableList(t.get());
        dropFromTableList(u.get());
        Engine::TearDown();
    }
    // Row i is (i, i % 3, 'n' with i): fill(9) gives three rows for each value of b. A failed
    // insert ends only this helper, not the test that called it.
    void fill(int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            std::string sql = "INSERT INTO t (a, b, name) VALUES (" + std::to_string(i) + ", " +
                              std::to_string(i % 3) + ", 'n" + std::to_string(i) + "')";
            ASSERT_EQ(run(sql.c_str(), admin.get()), 1) << sql;
        }
    }
    // Every cell of the last query: the chunks, then the final bytes.
    Rows result() {
        // Needs a header from the client, since back() on an empty list is undefined; query checks
        // this first.
        const qv::Dictionary& h = client.headers.back();
        size_t columns = std::stoul(h.textOr("columnsReturned"));
        std::string bytes;
        for (const std::string& c : client.chunks) bytes += c;
        int32_t n = 0;
        const char* p = ex->getBuffer(&n);
        if (p) bytes.append(p, static_cast<size_t>(n));
        return resultRows(bytes, columns);
    }
    // Clears the client before the statement, so the header and chunks left afterwards belong to
    // this statement alone. It uses EXPECT because ASSERT can't be used in a function that returns
    // a value. A statement that sends no header gives no rows.
    Rows query(const char* sql, qv::ClientConn* conn = nullptr) {
        client.headers.clear();
        client.chunks.clear();
        EXPECT_EQ(run(sql, conn ? conn : admin.get()), 1) << sql << ": " << ex->lastStatementError();
        if (client.headers.empty()) return {};
        return result();
    }
    // Reads the header of the latest query, so call it after a query that sent one.
    std::string header(const char* key) { return client.headers.back().textOr(key); }
    // Each statement fails with its text; the table's write intent is free
    // after each.
    template <size_t N>
    void expectRefused(const ErrorCase (&cases)[N], qv::ClientConn* conn) {
        // N is taken from the array, so cases can be added without keeping a count. The intent is
        // checked on t only; tests that work on another table have to check theirs themselves.
        for (const ErrorCase& c : cases) {
            SCOPED_TRACE(c.sql);
            EXPECT_EQ(run(c.sql, conn), 0);
            EXPECT_EQ(lastError(), c.error);
            EXPECT_EQ(t->intentHolder(), nullptr);
        }
    }
    // The error text after the position prefix of the last statement error.
    std::string lastError(qv::executor* on = nullptr) {
        // A message reads "[position 0, near '']  query aborted.", and the text starts two
        // characters after the first "] ". The second of the two spaces belongs to the text, which
        // is why many expected texts begin with one.
        std::string e = (on ? on : ex.get())->lastStatementError();
        return e.substr(e.find("] ") + 2);
    }

    qv::Ref<qv::staticTable> t, u;
};

TEST_F(Statements, SelectListsExpressionsAndStar) {
    fill(3);
    EXPECT_EQ(query("SELECT a, name FROM t ORDER BY a"), (Rows{{"0", "n0"}, {"1", "n1"}, {"2", "n2"}}));
    EXPECT_EQ(header("titles"), "a|name");
    EXPECT_EQ(header("tables"), "t|t");
    EXPECT_EQ(header("columnTypes"), "IC");
    // The label after an expression becomes its title. In the header an expression belongs to
    // "derived", while a column named through the alias x is still listed under the real table
    // name t.
    EXPECT_EQ(query("SELECT a + 10 total, x.b FROM t x WHERE a = 2"), (Rows{{"12", "2"}}));
    EXPECT_EQ(header("titles"), "total|b");
    EXPECT_EQ(header("tables"), "derived|t");
    Rows star = query("SELECT * FROM t WHERE a = 1");
    ASSERT_EQ(star.size(), 1u);
    // The star puts the row id before the user columns, so the first user column is cell 1 and not
    // cell 0.
    EXPECT_EQ(header("titles"), "_rowid|a|b|name");
    EXPECT_EQ(star[0][1], "1");
    EXPECT_EQ(query("SELECT *, a FROM t WHERE a = 1").size(), 1u);
    // DESCRIBE RESULTS answers with the header alone. The words after WHERE form no valid
    // condition, yet the statement succeeds, so they are not examined.
    EXPECT_EQ(query("DESCRIBE RESULTS SELECT a, name n FROM t WHERE anything at all"), Rows{});
    EXPECT_EQ(header("titles"), "a|n");
    EXPECT_EQ(header("count"), "0");
}

TEST_F(Statements, SelectErrorTexts) {
    fill(2);
    // Clients may compare these texts, and the test does so exactly: a change to the wording, the
    // number in parentheses or the spelling in the parser fails here. The last case names more
    // sort keys than the 24 allowed.
    const ErrorCase cases[] = {
        {"SELECT a, * FROM t", " (1) label expected but not found in field spec."},
        {"SELECT MAX(,) FROM t", " function label expected."},
        {"SELECT MAX(t.) FROM t", " period found but not expected in function."},
        {"SELECT MAX(a FROM t", " function ')' not found."},
        {"SELECT t. FROM t", " field name expected following period but not found."},
        {"SELECT a b c FROM t", " comma expected but not found."},
        {"SELECT a FROM 5", "(2)  label expected but not found in table spec."},
        {"SELECT a FROM nosuch", "(1)  table 'nosuch' does not exist.\n"},
        {"SELECT z.a FROM t", " table 'z' is not found in FROM."},
        {"SELECT zz FROM t", "(1) field 'zz' not found in table 't'."},
        {"SELECT COUNT(zz) FROM t", "(1) field 'zz' not found in table 't'."},
        {"SELECT zz + 1 FROM t", " field 'zz' is not found."},
        {"SELECT a FROM t GROUP BY 1", " label expected in GROUP BY but not found."},
        {"SELECT a FROM t GROUP BY zz", "(4) field 'zz' not found in table 't'.\n"},
        {"SELECT a FROM t GROUP BY q.a", " table abreviation `q' not valid in GROUP BY."},
        {"SELECT a FROM t GROUP BY a b", "COMMA expected but not found in GROUP BY."},
        {"SELECT a FROM t GROUP BY a HAVING a", "Extra token found at end of statement."},
        {"SELECT a FROM t ORDER BY 3", " column number out of range in ORDER BY."},
        {"SELECT a FROM t ORDER BY (a + b)", "COMMA expected but not found in ORDER BY."},
        {"SELECT a FROM t ORDER BY q.a", " table abreviation `q' not valid in ORDER BY."},
        {"SELECT a FROM t ORDER BY 'x'", " label expected in ORDER BY but not found."},
        {"SELECT a FROM t TAIL x", "TAIL integer expected but not found."},
        {"SELECT a + MAX(b) FROM t", " expression could not be read in the select list."},
        {"DESCRIBE RESULTS a FROM t", " SELECT expected after DESCRIBE RESULTS but not found."},
        {"SELECT a FROM t ORDER BY a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a", " too many sort keys in GROUP BY and ORDER BY (24 at most)."},
    };
    expectRefused(cases, admin.get());
}

// In the third join below, the star between t.a and u.a in the WHERE is the outer join operator,
// not a product.
TEST_F(Statements, JoinsAcrossTablesWhateverOrderTheOptimizerPicks) {
    fill(6);
    ASSERT_EQ(run("INSERT INTO u (a, note, code) VALUES (2, 'two', 'x')", admin.get()), 1);
    ASSERT_EQ(run("INSERT INTO u (a, note, code) VALUES (4, 'four', 'y')", admin.get()), 1);
    // Only the row of u with code 'y' is left, and its a is 4, so the partner in t is n4.
    EXPECT_EQ(query("SELECT t.name, y.note FROM t, u y WHERE t.a = y.a AND y.code = 'y'"), (Rows{{"n4", "four"}}));
    EXPECT_EQ(query("SELECT name, u.note FROM t, u WHERE t.a = u.a ORDER BY u.note"), (Rows{{"n4", "four"}, {"n2", "two"}}));
    Rows star = query("SELECT * FROM t, u WHERE t.a = u.a AND u.code = 'x'");
    ASSERT_EQ(star.size(), 1u);
    // Each table gives its row id and three columns, so the joined row has 2 * 4 cells.
    EXPECT_EQ(star[0].size(), 8u);  // both row ids and the user columns of both tables
    // The outer join keeps the rows of t without a partner, with NULLs.
    EXPECT_EQ(query("SELECT t.a, u.note FROM t, u WHERE t.a * u.a ORDER BY t.a TAIL 3"),
              (Rows{{"0", "NULL"}, {"1", "NULL"}, {"2", "two"}}));
    // An unqualified name means the first FROM table only.
    EXPECT_EQ(run("SELECT note FROM t, u", admin.get()), 0);
    EXPECT_EQ(lastError(), "(1) field 'note' not found in table 't'.");
}

TEST_F(Statements, SelectRightIsChecked) {
    // Without any permission entry t is open to everybody, as other tests here rely on. Once one
    // entry exists, a user without an entry of his own is refused, even though this entry is for
    // someone else.
    ASSERT_TRUE(t->newPermission("someoneelse", 1, 1, 1, 1));
    EXPECT_EQ(run("SELECT a FROM t"), 0);
    EXPECT_EQ(lastError(), " user joe does not have permission to select from t.\n");
}

TEST_F(Statements, GroupingAggregatesOrderAndTail) {
    fill(9);
    // With a from 0 to 8 and b = a % 3 the groups add up to 0 + 3 + 6 = 9, 1 + 4 + 7 = 12 and 2 +
    // 5 + 8 = 15.
    EXPECT_EQ(query("SELECT b, COUNT(*), SUM(a) FROM t GROUP BY b"),
              (Rows{{"0", "3", "9"}, {"1", "3", "12"}, {"2", "3", "15"}}));
    EXPECT_EQ(query("SELECT COUNT(*), MAX(a) FROM t"), (Rows{{"9", "8"}}));
    // An aggregate over no rows returns no row at all, not one row with a zero, and the header's
    // count says the same.
    EXPECT_EQ(query("SELECT COUNT(*) FROM t WHERE a > 100"), Rows{});
    EXPECT_EQ(header("count"), "0");
    // Plain mode: one row per found row, each with the same maximum.
    EXPECT_EQ(query("SELECT MAX(a), b FROM t WHERE a < 2 ORDER BY b"), (Rows{{"1", "0"}, {"1", "1"}}));
    // TAIL in plain mode with groups: at most n rows of each group.
    EXPECT_EQ(query("SELECT b, a FROM t GROUP BY b ORDER BY a DESC TAIL 1"), (Rows{{"0", "6"}, {"1", "7"}, {"2", "8"}}));
    // A number in ORDER BY is the position of a column in the select list, counted from 1.
    EXPECT_EQ(query("SELECT a FROM t ORDER BY 1 DESC TAIL 2"), (Rows{{"8"}, {"7"}}));
    // The first direction word holds: b stays descending in spite of the ASC after it. That puts
    // the rows with b = 2 first, in rising order of a: 2, 5, 8, of which TAIL keeps two.
    EXPECT_EQ(query("SELECT a FROM t ORDER BY b DESC ASC, a TAIL 2"), (Rows{{"2"}, {"5"}}));
    // An expression as a sort key needs the doubled parentheses; with single ones the statement is
    // refused, as the error cases show. Sorting by 0 - a puts the largest a first. Words after the
    // TAIL number don't matter.
    EXPECT_EQ(query("SELECT a FROM t ORDER BY ((0 - a)) TAIL 1 whatever follows"), (Rows{{"8"}}));
    EXPECT_EQ(query("SELECT DISTINCT b FROM t ORDER BY b"), (Rows{{"0"}, {"1"}, {"2"}}));
}

TEST_F(Statements, TailOfFiveHundredOverAThousandRows) {
    for (int32_t i = 0; i < 1000; ++i) {
        // Inserted from 999 down to 0, so the rows come out right only if they are really sorted
        // before TAIL cuts them.
        std::string sql = "INSERT INTO t (a, b, name) VALUES (" + std::to_string(999 - i) + ", 0, 'x')";
        ASSERT_EQ(run(sql.c_str(), admin.get()), 1);
    }
    Rows rows = query("SELECT a FROM t ORDER BY a TAIL 500");
    ASSERT_EQ(rows.size(), 500u);
    EXPECT_EQ(rows.front()[0], "0");
    EXPECT_EQ(rows.back()[0], "499");
    // The header announces the rows found before the cut, while rowsChanged counts those sent. A
    // reader of the stream can't take count as the number of rows to expect when TAIL is used.
    EXPECT_EQ(header("count"), "1000");
    EXPECT_EQ(ex->rowsChanged(), 500);
}

TEST_F(Statements, ForUpdateLocksAllOrNone) {
    fill(3);
    // A second executor, so the refusal below leaves its message there and not in the fixture's
    // own executor.
    qv::Ref<qv::executor> other = qv::make<qv::executor>();
    other->init();
    other->setResultChannel(&client);
    EXPECT_EQ(query("SELECT a FROM t FOR UPDATE WHERE a = 1", plain.get()).size(), 1u);
    EXPECT_EQ(plain->lockCount(), 1u);
    // The same client again: its own rows come back.
    EXPECT_EQ(query("SELECT a FROM t HOLDLOCK WHERE a = 1", plain.get()).size(), 1u);
    // The other client finds one row locked: the statement fails, no lock.
    EXPECT_EQ(run("SELECT a FROM t HOLDLOCK", admin.get(), other.get()), 0);
    EXPECT_EQ(lastError(other.get()), "Record already locked by joe");
    // Row 1 belongs to joe while rows 0 and 2 are free. None of the free ones may stay locked
    // after the failure.
    EXPECT_EQ(admin->lockCount(), 0u);
    EXPECT_EQ(query("SELECT a FROM t FOR UPDATE WHERE a = 2", admin.get()).size(), 1u);
    EXPECT_EQ(admin->lockCount(), 1u);
}

TEST_F(Statements, UpdateSwapIncrementCountsAndErrors) {
    fill(3);
    // n2 has a = 2 and b = 2, so this swap changes no value, yet the row counts as changed. The
    // swap that shows a difference is the one on n0 further down.
    ASSERT_EQ(run("UPDATE t SET a = b, b = a WHERE name = 'n2'", admin.get()), 1);
    EXPECT_EQ(ex->rowsChanged(), 1);
    EXPECT_EQ(query("SELECT a, b FROM t WHERE name = 'n2'"), (Rows{{"2", "2"}}));
    ASSERT_EQ(run("UPDATE t SET a = b, b = a WHERE name = 'n1'", admin.get()), 1);
    EXPECT_EQ(query("SELECT a, b FROM t WHERE name = 'n1'"), (Rows{{"1", "1"}}));
    // Gives a and b different values, so the next statement can show that both right sides are
    // read from the old row: (5, 7) becomes (7, 5). Assigning one after the other would give (7,
    // 7).
    ASSERT_EQ(run("UPDATE t SET b = 7, a = 5", admin.get()), 1);
    ASSERT_EQ(run("UPDATE t SET a = b, b = a WHERE name = 'n0'", admin.get()), 1);
    EXPECT_EQ(query("SELECT a, b FROM t WHERE name = 'n0'"), (Rows{{"7", "5"}}));
    ASSERT_EQ(run("UPDATE t SET a = a + 1", admin.get()), 1);
    EXPECT_EQ(ex->rowsChanged(), 3);
    // The increment took n0 from 7 to 8 and the two others from 5 to 6.
    EXPECT_EQ(query("SELECT a FROM t ORDER BY a"), (Rows{{"6"}, {"6"}, {"8"}}));
    // An UPDATE that finds no row succeeds, but it leaves the log mark unset, so nothing is
    // written to the command log for it.
    ASSERT_EQ(run("UPDATE t SET a = 1 WHERE a = 99", admin.get()), 1);
    EXPECT_EQ(ex->rowsChanged(), 0);
    EXPECT_EQ(ex->shouldlog(), 0);

    // Two of these have a '$' in front of the WHERE. Had the statement simply ended there, it
    // would have changed or deleted every row, so it is refused instead.
    const ErrorCase cases[] = {
        {"UPDATE 5 SET a = 1", "update error:table name expected but not found."},
        {"UPDATE nosuch SET a = 1", "update error: table 'nosuch' does not exist."},
        {"UPDATE t a = 1", "update error: SET expected but not found."},
        {"UPDATE t SET 5 = 1", "update error: label expected but not found."},
        {"UPDATE t SET zz = 1", "update error: field 'zz' was not found in table 't'."},
        {"UPDATE t SET a 1", "update error: EQUAL SIGN expected but not found for field 'a'."},
        {"UPDATE t SET a =", "update error: Value expected but not found."},
        {"UPDATE t SET a = zz + 1", " field 'zz' was not found in table 't'."},
        {"UPDATE t SET a = 1 b = 2", "update error: COMMA expected but not found after field 'a'.\n"},
        {"UPDATE t SET a = 1 $ WHERE a = 6", "update error: text after '$' is not read."},
        {"DELETE FROM 5", "delete error:table name expected but not found."},
        {"DELETE FROM nosuch", "delete error: table 'nosuch' does not exist."},
        {"DELETE FROM t x", "delete error: WHERE expected but not found."},
        {"DELETE FROM t $ WHERE a = 6", "delete error: text after '$' is not read."},
    };
    expectRefused(cases, admin.get());
    // The rows are the same as before the refused statements; a partly executed one would show
    // here.
    EXPECT_EQ(query("SELECT a FROM t ORDER BY a"), (Rows{{"6"}, {"6"}, {"8"}}));
}

TEST_F(Statements, UniqueValueTwiceInOneStatementIsRefused) {
    ASSERT_EQ(run("INSERT INTO u (a, code) VALUES (1, 'x')", admin.get()), 1);
    ASSERT_EQ(run("INSERT INTO u (a, code) VALUES (2, 'y')", admin.get()), 1);
    // Neither row holds 'z' yet, so a check against the stored rows alone would pass. The clash is
    // between the two rows of this one statement, and neither of them may be changed.
    EXPECT_EQ(run("UPDATE u SET code = 'z'", admin.get()), 0);
    // A refusal for uniqueness is reported through the connection's message.
    EXPECT_EQ(std::string(admin->message()), "ERROR - Value for column 'code' is not unique.");
    EXPECT_EQ(u->intentHolder(), nullptr);
    EXPECT_EQ(query("SELECT code FROM u ORDER BY a"), (Rows{{"x"}, {"y"}}));
    // 'x' is still held by the row with a = 1, so the refused statement above has not disturbed
    // the unique check.
    EXPECT_EQ(run("UPDATE u SET code = 'x' WHERE a = 2", admin.get()), 0);
    ASSERT_EQ(run("UPDATE u SET code = 'w' WHERE a = 2", admin.get()), 1);
    // 'w' came in by an UPDATE, and the check made by INSERT must know it as well.
    EXPECT_EQ(run("INSERT INTO u (a, code) VALUES (3, 'w')", admin.get()), 0);
}

// Clients inserting the same values of a unique column at once: each value
// is stored once, the other inserts are refused (the check runs while the
// table's write intent keeps the other writers out).
TEST_F(Statements, ConcurrentInsertsOfOneUniqueValueStoreItOnce) {
    constexpr int32_t kClients = 8, kValues = 100;
    std::vector<std::thread> clients;
    for (int32_t c = 0; c < kClients; ++c) {
        // Each thread has its own connection and executor; the recording client is shared and
        // takes a lock in its own calls.
        clients.emplace_back([this] {
            qv::Ref<qv::ClientConn> conn = qv::make<qv::ClientConn>();
            conn->setLogin("admin");
            conn->setGroup("admin");
            qv::Ref<qv::executor> own = qv::make<qv::executor>();
            own->init();
            own->setResultChannel(&client);
            for (int32_t v = 0; v < kValues; ++v) {
                std::string sql = "INSERT INTO u (a, code) VALUES (" + std::to_string(v) + ", 'v" + std::to_string(v) + "')";
                // The answer is dropped on purpose: of the 800 inserts 700 have to be refused, and
                // which thread wins a value is left to chance.
                run(sql.c_str(), conn.get(), own.get());
            }
        });
    }
    for (std::thread& c : clients) c.join();
    Rows codes = query("SELECT code FROM u");
    std::set<std::string> distinct;
    for (const auto& row : codes) distinct.insert(row.at(0));
    // Both numbers are needed: 100 rows alone could hide one value stored twice and another one
    // lost, and 100 distinct values alone could hide duplicates.
    EXPECT_EQ(codes.size(), static_cast<size_t>(kValues));
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kValues));
    EXPECT_EQ(u->intentHolder(), nullptr);
}

TEST_F(Statements, ChangesInsideATransactionWaitForTheCommit) {
    fill(3);
    ASSERT_EQ(run("START TRANSACTION", admin.get()), 1);
    ASSERT_EQ(run("UPDATE t SET a = a + 10", admin.get()), 1);
    // Inside a transaction the count gives the rows the statement found, although they are written
    // only at COMMIT.
    EXPECT_EQ(ex->rowsChanged(), 3);
    ASSERT_EQ(run("DELETE FROM t WHERE name = 'n0'", admin.get()), 1);
    EXPECT_EQ(ex->rowsChanged(), 1);
    ASSERT_EQ(run("INSERT INTO t (a, b, name) VALUES (50, 0, 'new')", admin.get()), 1);
    // Kept now because the next statement on this executor clears the text, and the log is checked
    // for it after the COMMIT.
    std::string rowid = ex->rowidString();
    EXPECT_EQ(rowid.rfind(" SET _rowid ", 0), 0u);
    qv::Ref<qv::executor> other = qv::make<qv::executor>();
    other->init();
    other->setResultChannel(&client);
    client.chunks.clear();
    ASSERT_EQ(other->execSQL("SELECT a FROM t ORDER BY a", plain.get()), 1);
    EXPECT_EQ(other->rowsChanged(), 3);
    ASSERT_EQ(run("COMMIT", admin.get()), 1);
    // The values 0, 1, 2 became 10, 11, 12. The DELETE took n0 with its 10, and the INSERT added
    // 50.
    EXPECT_EQ(query("SELECT a FROM t ORDER BY a"), (Rows{{"11"}, {"12"}, {"50"}}));
    std::vector<std::string> log = commandLog();
    // The logged line is the statement with its row-id text behind it, so the line itself says
    // which id the row received.
    EXPECT_NE(std::find(log.begin(), log.end(), "INSERT INTO t (a, b, name) VALUES (50, 0, 'new')" + rowid), log.end());
}

// A transaction keeps its INSERTs' values until COMMIT: the committed rows
// equal those the same statements store outside a transaction, for every
// kind of value and for columns left out.
TEST_F(Statements, RowsInsertedInATransactionEqualThoseInsertedOutsideOne) {
    // One column for each kind of value, since a transaction has to keep them all until COMMIT.
    // Both tables come from the same function, so they can't drift apart.
    const auto kinds = [](const char* name) {
        return makeTable(name, {{"name", 'C', 20}, {"qty", 'I'}, {"price", 'M'}, {"big", 'Q'}, {"ratio", 'F'}, {"l", 'L'}});
    };
    qv::Ref<qv::staticTable> alone = kinds("alone");
    qv::Ref<qv::staticTable> inside = kinds("inside");
    // The big number is 2^53 + 1, which a double can't hold: it would come back changed if the
    // value were kept as floating point on the way. The other two rows leave columns out.
    const char* rows[] = {
        " (name, qty, price, big, ratio, l) VALUES ('O''Brien', 3, '12.34', 9007199254740993, -0.25, 7)",
        " (qty, big) VALUES (4, -1)",
        " (name, ratio) VALUES ('', 1.5)",
    };
    for (const char* row : rows) ASSERT_EQ(run((std::string("INSERT INTO alone") + row).c_str(), admin.get()), 1) << row;
    ASSERT_EQ(run("START TRANSACTION", admin.get()), 1);
    for (const char* row : rows) ASSERT_EQ(run((std::string("INSERT INTO inside") + row).c_str(), admin.get()), 1) << row;
    ASSERT_EQ(run("COMMIT", admin.get()), 1);
    // The rows have the quantities 3, 4 and none, all different, so the order is fixed and the two
    // results can be compared directly.
    Rows expected = query("SELECT name, qty, price, big, ratio, l FROM alone ORDER BY qty");
    // Guards the comparison below, which two empty results would pass too.
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(query("SELECT name, qty, price, big, ratio, l FROM inside ORDER BY qty"), expected);
    // TearDown drops t and u only, so a test that makes further tables has to drop them itself.
    dropFromTableList(alone.get());
    dropFromTableList(inside.get());
}

TEST_F(Statements, FailedUpdateKeepsTheIntentTheTransactionHeld) {
    fill(1);
    ASSERT_EQ(run("START TRANSACTION", admin.get()), 1);
    // Takes the write intent on t for the transaction before any row is changed.
    ASSERT_EQ(run("WRITE TABLES t", admin.get()), 1);
    ASSERT_EQ(t->intentHolder(), admin.get());
    // The column zz does not exist, so the statement fails. Outside a transaction a failed
    // statement leaves the intent free; here it was held before the statement began and must stay.
    EXPECT_EQ(run("UPDATE t SET a = 1 WHERE zz = 1", admin.get()), 0);
    EXPECT_EQ(t->intentHolder(), admin.get());
    EXPECT_EQ(run("DELETE FROM t WHERE zz = 1", admin.get()), 0);
    EXPECT_EQ(t->intentHolder(), admin.get());
    // The intent taken by WRITE TABLES ends with the transaction.
    ASSERT_EQ(run("ROLLBACK", admin.get()), 1);
    EXPECT_EQ(t->intentHolder(), nullptr);
}

TEST_F(Statements, InsertRowIdsAndTheLoggedText) {
    ASSERT_EQ(run("INSERT t (a, name) VALUES (1, 'x')", admin.get()), 1);
    std::string rowid = ex->rowidString();
    // The prefix is 12 characters long, which is where the 12 in the substr below comes from.
    ASSERT_EQ(rowid.rfind(" SET _rowid ", 0), 0u);
    EXPECT_EQ(rowid.back(), ' ');
    // Drops the prefix and the one space at the end, 13 characters together: " SET _rowid 1001 "
    // has 17, and 17 - 13 = 4 are left for the id.
    std::string id = rowid.substr(12, rowid.size() - 13);
    // No client has locked the row, and _lock then reads "U". Both columns can be selected by name
    // although makeTable was not given them.
    EXPECT_EQ(query("SELECT _rowid, _lock FROM t"), (Rows{{id, "U"}}));
    EXPECT_EQ(commandLog().back(), "INSERT t (a, name) VALUES (1, 'x')" + rowid);
    // The statement names its row id itself, so there is no text to add for the log. The same
    // holds for an id given in the column list below.
    ASSERT_EQ(run("INSERT INTO t (a) VALUES (2) SET _rowid 42", admin.get()), 1);
    EXPECT_STREQ(ex->rowidString(), "");
    ASSERT_EQ(run("INSERT INTO t (_rowid, a) VALUES (43, 3)", admin.get()), 1);
    EXPECT_STREQ(ex->rowidString(), "");
    EXPECT_EQ(query("SELECT _rowid FROM t WHERE a > 1 ORDER BY a"), (Rows{{"42"}, {"43"}}));
    // A text longer than any buffer of the statement is cut to its column.
    std::string longText = "INSERT INTO t (a, name) VALUES (9, '" + std::string(3000, 'x') + "')";
    ASSERT_EQ(run(longText.c_str(), admin.get()), 1);
    EXPECT_EQ(query("SELECT name FROM t WHERE a = 9"), (Rows{{std::string(20, 'x')}}));
    ASSERT_EQ(run("UPDATE t SET a = -5 WHERE a = 9", admin.get()), 1);
    // FROM may be left out, as INTO may in the first INSERT.
    ASSERT_EQ(run("DELETE t WHERE a = -5", admin.get()), 1);
    EXPECT_EQ(ex->rowsChanged(), 1);
    // The seed is the last id taken, not the next one: 1000 makes the next row 1001.
    ASSERT_EQ(run("SET ID SEED 1000 FOR t._rowid", admin.get()), 1);
    ASSERT_EQ(run("INSERT INTO t (a) VALUES (4)", admin.get()), 1);
    EXPECT_STREQ(ex->rowidString(), " SET _rowid 1001 ");
    ASSERT_EQ(run("INSERT INTO t (_rowid, a) VALUES (1002, 5)", admin.get()), 1);
    // Puts the seed back behind the row 1002 that was just inserted by hand. The next id would be
    // 1002 again; since it is taken, the insert moves on to 1003.
    ASSERT_EQ(run("SET ID SEED 1001 FOR t._rowid", admin.get()), 1);
    ASSERT_EQ(run("INSERT INTO t (a) VALUES (6)", admin.get()), 1);
    EXPECT_STREQ(ex->rowidString(), " SET _rowid 1003 ");
}

TEST_F(Statements, InsertErrorTexts) {
    // Several of these are refused only near the end of the text, after the values were already
    // read. A statement has to be read to its end before a row is stored.
    const ErrorCase cases[] = {
        {"INSERT INTO 5 (a) VALUES (1)", " insert error: table not found."},
        {"INSERT INTO nosuch (a) VALUES (1)", "insert error: table not found. (2)"},
        {"INSERT INTO t VALUES (1)", " insert error: left paren expected but not found."},
        {"INSERT INTO t (5) VALUES (1)", "insert error: label expected but not found."},
        {"INSERT INTO t (zz) VALUES (1)", "insert error: field 'zz' not found in table list.\n"},
        {"INSERT INTO t (a b) VALUES (1)", "insert error: comma expected but not found."},
        {"INSERT INTO t (a) (1)", " insert error: 'values' statement expected but not found."},
        {"INSERT INTO t (name) VALUES (5)", "insert error: STRING expected but not found\n"},
        {"INSERT INTO t (a) VALUES (x)", "insert error: VALUE expected but not found\n"},
        {"INSERT INTO t (a) VALUES (1 2)", "insert error: comma expected but not found in data."},
        {"INSERT INTO t (a, b, name) VALUES (1, 2)", "insert error: field/data mismatch."},
        {"INSERT INTO t (a, b) VALUES (1, 2, 3)", "insert error: field/data mismatch."},
        {"INSERT INTO t (a) VALUES (1) SET 5", "insert error: label expected but not found in SET."},
        {"INSERT INTO t (a) VALUES (1) SET x 5", "insert error: invalid label found in SET."},
        {"INSERT INTO t (a) VALUES (1) SET _rowid x", "insert error: integer expected but not found in SET."},
        {"INSERT INTO t (a) VALUES (1) x", "insert error: extra characters at end of sql command."},
        {"INSERT INTO t (a) VALUES (1) $ SET _rowid 9", "insert error: extra characters at end of sql command."},
        {"INSERT INTO t (a, a) VALUES (1, 2)", "insert error: field 'a' named twice."},
        {"INSERT INTO t (_rowid, a) VALUES (5, 2) SET _rowid 6", "insert error: field '_rowid' named twice."},
        {"SET ID SEED x FOR t._rowid", "SET ID SEED n FOR table.column: seed value not found."},
        {"SET ID SEED 5 t._rowid", "SET ID SEED n FOR table.column: FOR keyword not found."},
        {"SET ID SEED 5 FOR 7", "SET ID SEED n FOR table.column: table name not found."},
        {"SET ID SEED 5 FOR t", "SET ID SEED n FOR table.column: period not found after table."},
        {"SET ID SEED 5 FOR t.7", "SET ID SEED n FOR table.column: column name not found."},
        {"SET ID SEED 5 FOR nosuch.a", "SET ID SEED n FOR table.column: table 'nosuch' not found."},
        {"SET ID SEED 5 FOR t.zz", "SET ID SEED n FOR table.column: column 'zz' not found."},
        {"SET SERVER SEED x", "Set Server Seed: number expected but not found."},
    };
    expectRefused(cases, admin.get());
    // No refused statement may leave a row behind, and none may reach the command log.
    EXPECT_EQ(query("SELECT a FROM t"), Rows{});
    EXPECT_TRUE(commandLog().empty());
}

TEST_F(Statements, NewIdAndTheSeedsNeedTheirRights) {
    // Each call uses an id up: the first gives 1 and the next gives 2, although no row was
    // inserted in between.
    EXPECT_EQ(query("NEWID FOR t"), (Rows{{"1"}}));
    EXPECT_EQ(header("titles"), "_rowid");
    EXPECT_EQ(header("count"), "1");
    // A label after the table becomes the title of the result instead of _rowid.
    EXPECT_EQ(query("NEWID FOR t x"), (Rows{{"2"}}));
    EXPECT_EQ(header("titles"), "x");
    EXPECT_EQ(run("NEWID FOR nosuch", admin.get()), 0);
    EXPECT_EQ(ex->shouldlog(), 0);
    ASSERT_EQ(run("SET SERVER SEED 7", admin.get()), 1);
    // The same statement the admin has just run is refused for the plain client.
    EXPECT_EQ(run("SET SERVER SEED 7"), 0);
    // With the second flag off joe may not insert. Taking ids and moving the seed are refused
    // along with it, as both act on the ids that inserts use.
    ASSERT_TRUE(t->newPermission("joe", 1, 0, 1, 1));
    EXPECT_EQ(run("NEWID FOR t"), 0);
    EXPECT_EQ(run("SET ID SEED 5 FOR t._rowid"), 0);
    EXPECT_EQ(run("INSERT INTO t (a) VALUES (1)"), 0);
    EXPECT_EQ(lastError(), "insert error: user joe does not have permission to insert into t.\n");
}

TEST_F(Statements, LockAndUnlockRecordBetweenTwoClients) {
    // The id is fixed at 7 so that the LOCK statements below can name it.
    ASSERT_EQ(run("INSERT INTO t (a) VALUES (1) SET _rowid 7", admin.get()), 1);
    ASSERT_EQ(run("LOCK RECORD 7 t"), 1);
    EXPECT_STREQ(plain->message(), "Successfully locked record.");
    // A quoted id is accepted like a plain number. The record is joe's own already, and a second
    // LOCK RECORD still fails; SELECT FOR UPDATE, by contrast, returns rows the client has locked
    // itself.
    EXPECT_EQ(run("LOCK RECORD '7' t"), 0);
    EXPECT_STREQ(plain->message(), "Record already locked by joe");
    EXPECT_EQ(run("LOCK RECORD 7 t", admin.get()), 0);
    EXPECT_STREQ(admin->message(), "Record already locked by joe");
    EXPECT_EQ(run("UNLOCK RECORD 7 t", admin.get()), 0);  // another client's lock stays
    // The messages give ids in hexadecimal, so 255 shows as FF.
    const ErrorCase cases[] = {
        {"LOCK RECORD x t", "ROWID value expected but not found."},
        {"UNLOCK RECORD x t", "_rowid value expected but not found."},
        {"LOCK RECORD 7 5", "Table Name expected but not found."},
        {"LOCK RECORD 7 nosuch", "Table 'nosuch' could not be found."},
        {"LOCK RECORD 255 t", "Could not find record with _rowid 'FF'."},
        {"UNLOCK RECORD 255 t", "Could not find record with id 'FF'."},
        {"LOCK RECORD 8589934599 t", "Could not find record with _rowid '7'."},  // 7 + 2^33: not the row 7
    };
    expectRefused(cases, plain.get());
    // Succeeds because neither the admin's attempt nor the refused statements took joe's lock
    // away.
    ASSERT_EQ(run("UNLOCK RECORD 7 t"), 1);
    EXPECT_EQ(run("UNLOCK RECORD 7 t"), 0);
    EXPECT_EQ(lastError(), "Record was not locked.");
    // Only the first flag is off, and that alone is enough to refuse the lock.
    ASSERT_TRUE(t->newPermission("joe", 0, 1, 1, 1));
    EXPECT_EQ(run("LOCK RECORD 7 t"), 0);
}

} // namespace

namespace {

// These marks describe the last statement or the state of the executor. run reads shouldlog and
// rowidString after each statement, so a value left from an earlier one would log the wrong text.
TEST_F(Statements, ExecutorFlagsThePoolReads) {
    EXPECT_EQ(ex->isLocked(), 0);
    ex->execLock();
    EXPECT_EQ(ex->isLocked(), 1);
    ex->execUnlock();
    EXPECT_EQ(ex->isLocked(), 0);
    EXPECT_FALSE(ex->isTransactionEnabled());
    ex->transactionEnabled(true);
    EXPECT_TRUE(ex->isTransactionEnabled());
    ex->transactionEnabled(false);
    ASSERT_EQ(run("INSERT INTO t (a) VALUES (1)", admin.get()), 1);
    EXPECT_EQ(ex->shouldlog(), 1);
    EXPECT_NE(ex->rowidString()[0], '\0');
    // The next statement starts with an empty row-id text and log mark.
    ASSERT_EQ(run("SELECT a FROM t", admin.get()), 1);
    EXPECT_STREQ(ex->rowidString(), "");
    EXPECT_EQ(ex->shouldlog(), 0);
    // The prefix lets the INSERT run as usual but keeps its mark unset, so run does not log it.
    ASSERT_EQ(run("VOIDLOG INSERT INTO t (a) VALUES (2)", admin.get()), 1);
    EXPECT_EQ(ex->shouldlog(), 0);
    ASSERT_EQ(run("LOCK RECORD 1 t", admin.get()), 1);
    // The SELECT above left its rows in the buffer; by now they are gone, since LOCK RECORD
    // returns no rows.
    EXPECT_EQ(ex->resultLength(), 0);
    EXPECT_EQ(ex->shouldlog(), 0);
}

} // namespace

// The search reads its rows as views in their pages: after inserts, updates
// that grow rows (moving them), deletes and inserts into freed keys, every
// scan, indexed probe, join, ORDER BY, DISTINCT and aggregate answers
// exactly the rows of a model of the table.
TEST_F(Statements, CursorReadsGiveTheModelsRowsAfterMovesDeletesAndKeyReuse) {
    // u gets the keys 0 to 3 while b in the other table runs from 0 to 6, so the join has rows
    // with exactly one partner and rows with none.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(run(("INSERT INTO u (a, note, code) VALUES (" + std::to_string(i) + ", 'u" + std::to_string(i) +
                       "', 'c" + std::to_string(i) + "')").c_str(), admin.get()), 1);
    }
    for (const std::string table : {"t"}) {
    SCOPED_TRACE(table);
    struct Row {
        int a, b;
        std::string name;
    };
    std::vector<Row> model;
    // Takes a copy, so a query result can be passed straight in. Cells are text and sort as text,
    // which is enough for comparing two sets of rows.
    const auto sorted = [](Rows rows) {
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    // A fixed start value makes each run use the same statements, so a failure can be repeated.
    uint32_t seed = 12345;
    const auto rnd = [&](int n) {
        // A linear congruential step that wraps at 32 bits. Its low bits repeat after short
        // periods, so the result is taken from the bits above the lowest eight.
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
    };
    int next = 0;
    const auto insert = [&] {
        // next rises with every insert, so no two rows share the same a, whichever sign is drawn.
        // The UPDATE and DELETE below rely on this to hit one row each.
        Row r{next++ * (rnd(2) ? 1 : -1), rnd(7), "n" + std::to_string(rnd(1000))};
        const std::string sql = "INSERT INTO " + table + " (a, b, name) VALUES (" + std::to_string(r.a) + ", " +
                                std::to_string(r.b) + ", '" + r.name + "')";
        ASSERT_EQ(run(sql.c_str(), admin.get()), 1) << sql;
        model.push_back(r);
    };
    for (int i = 0; i < 700; ++i) insert();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 150; ++i) {
            Row& r = model[static_cast<size_t>(rnd(static_cast<int>(model.size())))];
            // Names become 5 to 18 characters long. They stay within the 20 of the column, so
            // nothing is cut and the model needs no rule for it, and they often outgrow the short
            // name they replace.
            r.name = std::string(static_cast<size_t>(5 + rnd(14)), static_cast<char>('a' + rnd(26)));
            const std::string sql = "UPDATE " + table + " SET name = '" + r.name + "' WHERE a = " + std::to_string(r.a);
            ASSERT_EQ(run(sql.c_str(), admin.get()), 1) << sql;
        }
        for (int i = 0; i < 120; ++i) {
            const size_t at = static_cast<size_t>(rnd(static_cast<int>(model.size())));
            const std::string sql = "DELETE FROM " + table + " WHERE a = " + std::to_string(model[at].a);
            ASSERT_EQ(run(sql.c_str(), admin.get()), 1) << sql;
            // Erased from the model only after the statement succeeded. Each round ends with 20
            // rows fewer, 120 deleted and 100 inserted: 680, 660, 640.
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        for (int i = 0; i < 100; ++i) insert();

        SCOPED_TRACE(round);
        Rows all, three, joined, ordered;
        long long sum = 0;
        int positive = 0;
        std::vector<int> bs;
        // Works out the answer to each query from the model alone, without asking the engine.
        for (const Row& r : model) {
            all.push_back({std::to_string(r.a), std::to_string(r.b), r.name});
            if (r.b == 3) three.push_back({std::to_string(r.a), r.name});
            // Only b below 4 has a partner in u, and the note of that partner is "u" with the same
            // number.
            if (r.b < 4) joined.push_back({std::to_string(r.a), "u" + std::to_string(r.b)});
            if (r.a > 0) sum += r.a, ++positive;
            bs.push_back(r.b);
        }
        std::sort(all.begin(), all.end());
        // Without ORDER BY the order of the rows is open, so both sides are sorted before they are
        // compared.
        EXPECT_EQ(sorted(query(("SELECT a, b, name FROM " + table).c_str())), all);
        std::sort(three.begin(), three.end());
        EXPECT_EQ(sorted(query(("SELECT a, name FROM " + table + " WHERE b = 3").c_str())), three);
        std::sort(joined.begin(), joined.end());
        EXPECT_EQ(sorted(query(("SELECT x.a, u.note FROM " + table + " x, u WHERE x.b = u.a").c_str())), joined);
        Rows byA = query(("SELECT a FROM " + table + " ORDER BY a DESC").c_str());
        // Has to end the check here on a mismatch, since the loop below indexes byA by the model's
        // size.
        ASSERT_EQ(byA.size(), model.size());
        std::vector<int> as;
        // Sorted as numbers, not as text, because the engine orders the column as an integer: 9
        // comes before 10, where text would put it after.
        for (const Row& r : model) as.push_back(r.a);
        std::sort(as.rbegin(), as.rend());
        for (size_t i = 0; i < as.size(); ++i) EXPECT_EQ(byA[i][0], std::to_string(as[i]));
        std::sort(bs.begin(), bs.end());
        // unique removes only neighbours that are equal, so bs has to be sorted first.
        bs.erase(std::unique(bs.begin(), bs.end()), bs.end());
        Rows distinct;
        for (int b : bs) distinct.push_back({std::to_string(b)});
        EXPECT_EQ(query(("SELECT DISTINCT b FROM " + table + " ORDER BY b").c_str()), distinct);
        EXPECT_EQ(query(("SELECT COUNT(*), SUM(a) FROM " + table + " WHERE a > 0").c_str()),
                  (Rows{{std::to_string(positive), std::to_string(sum)}}));
    }
    }
}

// UPDATE and DELETE find their rows through the field indexes when the
// columns have them: each statement must change exactly the rows it changes
// on a table without indexes, the NULLs, ranges, OR chains, LIKE patterns,
// misses and the whole table included.
class IndexedModify : public Statements {
protected:
    void SetUp() override {
        Statements::SetUp();
        makeTables();
    }
    void TearDown() override {
        dropTables();
        Statements::TearDown();
    }
    void makeTables() {
        // The two tables have the same columns and get the same rows; they differ only in the
        // indexes, so any difference in the outcome comes from the way rows are found.
        bare = makeTable("bare", {{"num", 'I'}, {"grp", 'I'}, {"name", 'C', 20}, {"note", 'C', 10}});
        indexed = makeTable("indexed",
                            {{"num", 'I', 0, 1}, {"grp", 'I', 0, 2}, {"name", 'C', 20, 2}, {"note", 'C', 10, 2}});
        for (const char* table : {"bare", "indexed"}) {
            const std::string into = std::string("INSERT INTO ") + table;
            for (int32_t i = 1; i <= 10; ++i) {
                // The rows 1 to 10 with grp = num % 3: group 0 has three rows, group 1 has four
                // and group 2 has three, before the two rows with NULLs.
                std::string sql = into + " (num, grp, name) VALUES (" + std::to_string(i) + ", " +
                                  std::to_string(i % 3) + ", 'n" + std::to_string(i) + "')";
                ASSERT_EQ(run(sql.c_str(), admin.get()), 1) << sql;
            }
            // Rows with NULLs: no num and no name; no group (the unique
            // index holds one NULL key at most).
            ASSERT_EQ(run((into + " (grp) VALUES (1)").c_str(), admin.get()), 1);
            // The twelfth row: num 11, a name that starts with m, and no group.
            ASSERT_EQ(run((into + " (num, name) VALUES (11, 'm1')").c_str(), admin.get()), 1);
        }
    }
    void dropTables() {
        dropFromTableList(bare.get());
        dropFromTableList(indexed.get());
    }
    // The statement (with "%" standing for the table's name) on both tables:
    // the rows it changed on each (changed, when not -1), and both tables'
    // rows afterwards.
    void expectSame(const std::string& statement, int32_t changed) {
        // The statement is shown with its placeholder, so a failure names the case whichever of
        // the two tables it came from.
        SCOPED_TRACE(statement);
        Rows after[2];
        int32_t counts[2] = {};
        for (int32_t i = 0; i < 2; ++i) {
            const char* table = i ? "indexed" : "bare";
            std::string sql = statement;
            // Replaces the first percent sign only, so those in a LIKE pattern stay. The
            // placeholder must therefore come before any pattern in the statement.
            sql.replace(sql.find('%'), 1, table);
            ASSERT_EQ(run(sql.c_str(), admin.get()), 1) << ex->lastStatementError();
            // Read before the query below, which is a statement of its own and sets the count
            // anew.
            counts[i] = ex->rowsChanged();
            // Both tables received the same inserts in the same order, so sorting by row id pairs
            // up their rows.
            after[i] = query((std::string("SELECT num, grp, name, note FROM ") + table + " ORDER BY _rowid").c_str());
        }
        if (changed >= 0) {
            // Holds the table without indexes to the expected number; the next check holds the
            // other one to the same count. With -1 only the agreement is tested.
            EXPECT_EQ(counts[0], changed);
        }
        EXPECT_EQ(counts[1], counts[0]);
        EXPECT_EQ(after[0], after[1]);
        EXPECT_EQ(bare->intentHolder(), nullptr);
        EXPECT_EQ(indexed->intentHolder(), nullptr);
    }
    qv::Ref<qv::staticTable> bare, indexed;
};

// A condition and the number of rows it finds among the twelve that makeTables inserts.
struct ModifyCase {
    const char* where;  // "" for every row
    int32_t rows;
};

// The counts include the two rows with NULLs. grp = 1 finds 1, 4, 7, 10 and the row without num,
// five in all; num = 2 OR grp = 0 finds 2, 3, 6 and 9. NULL = NULL holds here, and num != 4 finds
// the NULL row too, which makes 11. Adding or removing a row in makeTables changes many of these
// numbers.
const ModifyCase kModifyCases[] = {
    {"WHERE num = 4", 1},
    {"WHERE num = 99", 0},
    {"WHERE num = NULL", 1},
    {"WHERE name = NULL", 1},
    {"WHERE grp = 1", 5},
    {"WHERE grp = 1 AND num = 4", 1},
    {"WHERE grp = 1 AND num = 5", 0},
    {"WHERE num = 2 OR num = 9", 2},
    {"WHERE num = 2 OR grp = 0", 4},
    {"WHERE num >= 8", 4},
    {"WHERE num < 3", 3},  // a NULL compares below every number
    {"WHERE num > 3 AND num <= 6", 3},
    {"WHERE NOT num = 4", 11},
    {"WHERE num != 4", 11},
    {"WHERE name LIKE 'n1%'", 2},
    {"WHERE name LIKE '%1'", 2},
    {"WHERE name LIKE 'm%' OR num = 10", 2},
    {"WHERE name = 'n7'", 1},
    {"WHERE num IN (1, 3, 42)", 2},
    {"WHERE num + 0 = 6", 1},
    {"", 12},
};

TEST_F(IndexedModify, UpdateChangesTheSameRowsWithAndWithoutIndexes) {
    // Gives each case a note of its own, so the rows changed by one case can be told from those of
    // the case before.
    int32_t k = 0;
    for (const ModifyCase& c : kModifyCases)
        expectSame("UPDATE % SET note = 'c" + std::to_string(++k) + "' " + c.where, c.rows);
    // A value moved by UPDATE is found by its new key, no longer by its old.
    expectSame("UPDATE % SET num = 40, grp = 7 WHERE num = 4", 1);
    // The row has left the key 4; an index entry left behind would still find it here.
    expectSame("UPDATE % SET name = 'moved' WHERE num = 4", 0);
    expectSame("UPDATE % SET name = 'moved' WHERE num = 40", 1);
    // Group 7 was created by the move, so its one row shows that the second changed column was
    // indexed anew as well.
    expectSame("UPDATE % SET note = 'x' WHERE grp = 7", 1);
    expectSame("UPDATE % SET num = 41 WHERE name = 'moved'", 1);
    // The statement changes the very column it searches by. The row goes from 41 to 141, which is
    // again in the range, and must still be changed only once.
    expectSame("UPDATE % SET num = num + 100 WHERE num >= 41", 1);
    // After several moves all three indexed columns have to lead to the same row.
    expectSame("UPDATE % SET note = 'y' WHERE num = 141 AND grp = 7 AND name = 'moved'", 1);
}

TEST_F(IndexedModify, DeleteRemovesTheSameRowsWithAndWithoutIndexes) {
    for (const ModifyCase& c : kModifyCases) {
        // A case may delete any number of rows, up to the whole table, so each one starts with
        // both tables made anew.
        dropTables();
        makeTables();  // all twelve rows again
        // With an empty condition the statement ends after the table name and deletes all twelve
        // rows.
        expectSame(std::string("DELETE FROM % ") + c.where, c.rows);
        // What is left is found through the indexes as before.
        expectSame("UPDATE % SET note = 'left' WHERE num = 7 OR grp = 2 OR name = 'm1'", -1);
        // How many rows are left depends on the case before, so only the agreement of the two
        // tables is checked.
        expectSame("DELETE FROM % WHERE num = 7 OR grp = 2 OR name = 'm1'", -1);
    }
}
