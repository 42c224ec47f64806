// The client library against the in-process server, found through the
// name server: login, results with NULLs, chunked rows answered "more" and
// "abort", server messages, blobs, notifications.
#include "client/Quorvale.h"
#include "server/ServerFixture.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <thread>

using namespace qv;
using namespace qvtest;

namespace {

class Client : public Served {
protected:
    bool useNameServer() override { return true; }
    bool run(QuorvaleAdvancedConnection& c, const std::string& sql) {
        c.clearCommands();
        c.makeCommand(sql.c_str());
        return c.executeCommand();
    }
    // Runs the statements pipelined, a few on their way at a time; true
    // when every one ran.
    bool runAll(QuorvaleAdvancedConnection& c, const std::vector<std::string>& statements) {
        bool ok = true;
        for (const std::string& sql : statements) {
            if (c.statementsOnTheirWay() == 6) ok = c.takeAnswer() && ok;
            c.sendStatement(sql);
        }
        while (c.statementsOnTheirWay()) ok = c.takeAnswer() && ok;
        return ok;
    }
    // Connects c and makes a table of the rows inserts give (pipelined).
    void connectWithTable(QuorvaleAdvancedConnection& c, const std::string& create,
                          const std::vector<std::string>& inserts) {
        ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "admin", "", nullptr));
        ASSERT_TRUE(run(c, create)) << c.serverMessage();
        ASSERT_TRUE(runAll(c, inserts)) << c.serverMessage();
    }
    // Whether the server ended a query its client left.
    bool serverAbortedAQuery() {
        return readFile(install.root.file("logs/shop.xqlog")).find("query aborted.") != std::string::npos;
    }
};

class Recorder final : public QuorvaleNotifyDelegate {
public:
    void notification(const std::string& text) override {
        std::lock_guard g(m);
        texts.push_back(text);
    }
    bool has(const std::string& text) {
        std::lock_guard g(m);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::mutex m;
    std::vector<std::string> texts;
};

} // namespace

TEST_F(Client, LoginResultsWithANullAndServerMessages) {
    QuorvaleAdvancedConnection wrong;
    int code = -1;
    EXPECT_FALSE(wrong.connectToDatabase(kDatabase, "*", "admin", "not the password", &code));
    EXPECT_EQ(code, Quorvale::kWrongLogin);
    EXPECT_STREQ(Quorvale::connectErrorMessage(code), "Login or password incorrect.");
    EXPECT_FALSE(wrong.connectToDatabase("nosuchdb", "*", "", "", &code));
    EXPECT_EQ(code, Quorvale::kNoServer);

    QuorvaleAdvancedConnection c;
    ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "", "", &code)) << code;
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(c.hostName(), server.server()->currentHost());
    EXPECT_STREQ(c.loginName(), "admin");
    EXPECT_STREQ(c.databaseName(), kDatabase);

    ASSERT_TRUE(run(c, "create table people (name char(20), town char(20))")) << c.serverMessage();
    ASSERT_TRUE(run(c, "insert into people (name, town) values ('Ann', NULL)")) << c.serverMessage();
    EXPECT_EQ(c.rowsAffected(), 1);
    ASSERT_TRUE(run(c, "insert into people (name, town) values ('', 'Oslo')"));

    ASSERT_TRUE(run(c, "select name, town from people"));
    EXPECT_EQ(c.getResult(), 0);
    ASSERT_EQ(c.resultColumnCount(), 2);
    EXPECT_STREQ(c.resultColumnName(0), "name");
    EXPECT_STREQ(c.resultColumnName(1), "town");
    EXPECT_EQ(c.resultColumnType(1), 1);
    EXPECT_STREQ(c.resultTableName(1), "people");
    char name[256], town[256];
    c.bindStr(name, 1);
    c.bindString(town, 1);
    ASSERT_EQ(c.getRow(), 0);
    EXPECT_STREQ(name, "Ann");
    EXPECT_STREQ(town, "");
    EXPECT_FALSE(c.isColumnNULL(0));
    EXPECT_TRUE(c.isColumnNULL(1));
    ASSERT_TRUE(c.nextRow());
    EXPECT_STREQ(name, "");  // an empty text is no NULL
    EXPECT_FALSE(c.isColumnNULL(0));
    EXPECT_STREQ(town, "Oslo");
    EXPECT_FALSE(c.nextRow());
    EXPECT_EQ(c.rowsAffected(), 2);
    Ref<QVStorage> widths = c.calculateColumnWidths();
    ASSERT_EQ(widths->count(), 2u);
    EXPECT_GE(*static_cast<int*>(widths->elementAt(0)), 4);

    // The next statement's rows do not reach the last one's buffers.
    ASSERT_TRUE(run(c, "select town from people"));
    std::strcpy(name, "kept");
    ASSERT_TRUE(c.nextRow());
    EXPECT_STREQ(name, "kept");
    c.clearResult();
    ASSERT_TRUE(run(c, "select name, town from people where town = 'Oslo'"));
    std::vector<Dictionary> rows = c.fetchResults();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].textOr("people.town"), "Oslo");

    ASSERT_TRUE(run(c, "select town, name from people"));
    Ref<QuorvaleResultContext> context = c.fetchContext();
    EXPECT_EQ(context->internalColumnNames(), (std::vector<std::string>{"people.town", "people.name"}));
    EXPECT_EQ(context->columnNames().textOr("people.name"), "name");
    EXPECT_EQ(context->tableNames().textOr("people.town"), "people");
    // Rows are read as they are asked for.
    EXPECT_EQ(context->rowCount(), 0u);
    EXPECT_EQ(context->fetchMore(1), 1u);
    EXPECT_FALSE(context->atEnd());
    context->fetchAll();
    EXPECT_TRUE(context->atEnd());
    ASSERT_EQ(context->rowCount(), 2u);
    EXPECT_TRUE(context->selectedDataValues().empty());
    ASSERT_TRUE(context->selectCurrentRow(1));
    EXPECT_EQ(context->selectedDataValues().textOr("people.town"), "Oslo");
    EXPECT_FALSE(context->selectCurrentRow(2));

    EXPECT_FALSE(run(c, "select name from nowhere"));
    EXPECT_NE(std::string(c.serverMessage()).find("table 'nowhere' does not exist."), std::string::npos) << c.serverMessage();
    EXPECT_STREQ(c.getSQLMessage(), c.serverMessage());
    EXPECT_NE(c.getResult(), 0);
    // The next statement works.
    ASSERT_TRUE(run(c, "select name from people where name = 'Ann'"));
    EXPECT_STREQ(c.serverMessage(), "");
    EXPECT_EQ(c.getRow(), 0);
    EXPECT_NE(c.getRow(), 0);
    const std::string id = c.uniqueRowIdForTable("people");
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    // A name that is no plain label never reaches a statement.
    EXPECT_EQ(c.uniqueRowIdForTable("people; drop table people"), "");
}

TEST_F(Client, ThousandRowsInSmallChunksAndAnAbortMidway) {
    QuorvaleAdvancedConnection c;
    ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "admin", "", nullptr));
    ASSERT_TRUE(run(c, "create table numbers (n char(10))"));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(run(c, "insert into numbers (n) values ('" + std::to_string(i) + "')"));
    ASSERT_TRUE(c.setMaxBufferSize(64));

    ASSERT_TRUE(run(c, "select n from numbers"));
    char n[256];
    c.bindString(n, 0);
    int count = 0;
    while (c.nextRow()) {
        ASSERT_EQ(std::string(n), std::to_string(count));
        ++count;
    }
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(c.rowsAffected(), 1000);
    EXPECT_STREQ(c.serverMessage(), "");

    // Read a third, then start the next statement: the rest is aborted.
    ASSERT_TRUE(run(c, "select n from numbers"));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(c.nextRow());
    ASSERT_TRUE(run(c, "select n from numbers where n = '999'"));
    ASSERT_TRUE(c.nextRow());
    EXPECT_STREQ(n, "999");
    EXPECT_FALSE(c.nextRow());
    EXPECT_EQ(c.rowsAffected(), 1);
    // The server saw the abort.
    std::string log = readFile(install.root.file("logs/shop.xqlog"));
    EXPECT_NE(log.find("query aborted."), std::string::npos);
}

TEST_F(Client, ABlobInAndOutAndNotifications) {
    auto recorder = make<Recorder>();
    Quorvale::setNotifyDelegate(recorder);
    QuorvaleAdvancedConnection c;
    ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "", "", nullptr));
    EXPECT_TRUE(c.receivesNotifications());

    std::string bytes(100000, '\0');
    std::mt19937 random(7);
    for (char& b : bytes) b = static_cast<char>(random());
    std::optional<std::string> reference = c.insertBinary(bytes.data(), bytes.size(), "noise.bin");
    ASSERT_TRUE(reference);
    std::optional<std::string> back = c.getBinaryWithId(reference->c_str());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == bytes);
    EXPECT_EQ(c.getNameForId(reference->c_str()), "noise.bin");
    EXPECT_FALSE(c.getBinaryWithId("zzzzzzz9"));
    EXPECT_FALSE(c.getBinaryWithId("../../etc"));

    ServerObject::messageNotify("hello consoles");
    EXPECT_TRUE(eventually([&] { return recorder->has("&shop: hello consoles"); }, 10));
    Quorvale::setNotifyDelegate(nullptr);
}

// Statements sent before any answer is taken run in the order sent and
// answer in that order: row ids follow it, the later of two equal unique
// values is the one refused, and each answer carries its own statement's
// count and message.
TEST_F(Client, PipelinedStatementsRunAndAnswerInTheOrderSent) {
    QuorvaleAdvancedConnection c;
    ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "admin", "", nullptr));
    ASSERT_TRUE(run(c, "create table ordered (n int, tag char(10) UNIQUE)"));
    struct Expected {
        bool ran;
        int32_t rows;
        std::string message; // a part of it
    };
    std::vector<Expected> expected;
    int next = 0;
    for (int i = 0; i < 400; ++i) {
        if (i % 50 == 17) {
            // The tag of the row sent just before: this one is refused.
            c.sendStatement("insert into ordered (n, tag) values (-1, 't" + std::to_string(next - 1) + "')");
            expected.push_back({false, 0, "unique"});
        } else if (i % 50 == 31) {
            c.sendStatement("insert into nosuchtable (n) values (1)");
            expected.push_back({false, 0, "nosuchtable"});
        } else if (i % 100 == 45) {
            c.sendStatement("update ordered set n = n where n < " + std::to_string(next));
            expected.push_back({true, next, ""});
        } else {
            c.sendStatement("insert into ordered (n, tag) values (" + std::to_string(next) + ", 't" +
                            std::to_string(next) + "')");
            expected.push_back({true, 1, ""});
            ++next;
        }
    }
    EXPECT_EQ(c.statementsOnTheirWay(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const bool ran = c.takeAnswer();
        EXPECT_EQ(ran, expected[i].ran) << i << ": " << c.serverMessage();
        if (expected[i].ran) {
            EXPECT_EQ(c.rowsAffected(), expected[i].rows) << i;
        }
        std::string message = c.serverMessage();
        for (char& ch : message) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (expected[i].message.empty()) {
            EXPECT_EQ(message, "") << i;
        } else {
            EXPECT_NE(message.find(expected[i].message), std::string::npos) << i << ": " << message;
        }
    }
    EXPECT_EQ(c.statementsOnTheirWay(), 0u);
    EXPECT_FALSE(c.takeAnswer());

    // Row ids were taken in the order the rows were sent.
    ASSERT_TRUE(run(c, "select _rowid, n from ordered"));
    std::vector<std::pair<long long, int>> rows;
    while (c.nextRow()) rows.emplace_back(std::atoll(c.cellValue(0)->c_str()), std::atoi(c.cellValue(1)->c_str()));
    ASSERT_EQ(rows.size(), static_cast<size_t>(next));
    std::sort(rows.begin(), rows.end());
    for (int i = 0; i < next; ++i) EXPECT_EQ(rows[i].second, i);

    // A query sent this way answers without its rows being read, and the
    // connection goes on as before.
    c.sendStatement("select n from ordered");
    EXPECT_TRUE(c.takeAnswer()) << c.serverMessage();
    ASSERT_TRUE(run(c, "select n from ordered where n = 5"));
    ASSERT_TRUE(c.nextRow());
    EXPECT_EQ(*c.cellValue(0), "5");
    EXPECT_FALSE(c.nextRow());
}

// A query of more than one chunk sent ahead of six more statements: its
// chunk is answered "abort" while the others wait behind it (fewer than 8
// are in service, so the server reads that answer), the query fails as an
// abandoned one, the rest run, and the connection goes on.
TEST_F(Client, APipelinedQueryOfSeveralChunksIsAbortedAndTheStatementsBehindItRun) {
    QuorvaleAdvancedConnection c;
    ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "admin", "", nullptr));
    ASSERT_TRUE(run(c, "create table behind (n int)"));
    std::vector<std::string> inserts;
    for (int i = 0; i < 1200; ++i) inserts.push_back("insert into behind (n) values (" + std::to_string(i) + ")");
    ASSERT_TRUE(runAll(c, inserts)) << c.serverMessage();
    // Six behind it, and twelve: more than the server serves at once, so
    // the chunk's answer arrives while statements wait for their turn.
    int sent = 0;
    for (int behind : {6, 12}) {
        SCOPED_TRACE(behind);
        const auto start = std::chrono::steady_clock::now();
        c.sendStatement("select n from behind where n >= 0");
        for (int i = 0; i < behind; ++i) c.sendStatement("insert into behind (n) values (-" + std::to_string(++sent) + ")");
        EXPECT_FALSE(c.takeAnswer());
        EXPECT_NE(std::string(c.serverMessage()).find("query aborted"), std::string::npos) << c.serverMessage();
        for (int i = 0; i < behind; ++i) {
            EXPECT_TRUE(c.takeAnswer()) << i << ": " << c.serverMessage();
            EXPECT_EQ(c.rowsAffected(), 1) << i;
        }
        // Far within the request time-out that a stalled chunk answer waits for.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
        ASSERT_TRUE(run(c, "select count(*) from behind where n < 0"));
        ASSERT_TRUE(c.nextRow());
        EXPECT_EQ(*c.cellValue(0), std::to_string(sent));
    }
}

// A result of several full chunks left after its first row, by the next
// statement or by clearResult: the server ends the query, and the same
// connection answers the next statements in step, whole.
TEST_F(Client, AResultLeftAfterItsFirstRowEndsAndTheConnectionGoesOn) {
    QuorvaleAdvancedConnection c;
    ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "admin", "", nullptr));
    ASSERT_TRUE(run(c, "create table many (n int)"));
    constexpr int kRows = 1100; // two chunks of 500 and the final reply's rows
    std::vector<std::string> inserts;
    for (int i = 0; i < kRows; ++i) inserts.push_back("insert into many (n) values (" + std::to_string(i) + ")");
    ASSERT_TRUE(runAll(c, inserts)) << c.serverMessage();

    for (bool byClear : {false, true}) {
        SCOPED_TRACE(byClear ? "clearResult" : "next statement");
        ASSERT_TRUE(run(c, "select n from many"));
        ASSERT_TRUE(c.nextRow());
        EXPECT_EQ(*c.cellValue(0), "0");
        if (byClear) {
            c.clearResult();
            // The row read stays readable after its result went.
            ASSERT_NE(c.cellValue(0), nullptr);
            EXPECT_EQ(*c.cellValue(0), "0");
            EXPECT_EQ(c.cellView(0), std::optional<std::string_view>("0"));
            EXPECT_FALSE(c.nextRow());
        }
        ASSERT_TRUE(run(c, "select n from many where n = 1034")) << c.serverMessage();
        ASSERT_TRUE(c.nextRow());
        EXPECT_EQ(*c.cellValue(0), "1034");
        EXPECT_FALSE(c.nextRow());
        EXPECT_EQ(c.rowsAffected(), 1);

        ASSERT_TRUE(run(c, "select n from many"));
        int count = 0;
        while (c.nextRow()) {
            ASSERT_EQ(*c.cellValue(0), std::to_string(count));
            ++count;
        }
        EXPECT_EQ(count, kRows);
        EXPECT_EQ(c.rowsAffected(), kRows);
        EXPECT_STREQ(c.serverMessage(), "");
    }
    std::string log = readFile(install.root.file("logs/shop.xqlog"));
    EXPECT_NE(log.find("query aborted."), std::string::npos);
}

// A result of many chunks (the server's 500 rows, and small ones under a
// byte limit) with NULLs, empty texts and objects, read whole: every cell
// as stored, each object's bytes fetched by its reference while the rest of
// the rows are still on their way.
TEST_F(Client, ManyChunksWithNullsAndObjectsReadWhole) {
    QuorvaleAdvancedConnection c;
    ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "admin", "", nullptr));
    ASSERT_TRUE(run(c, "create table mixed (n int, t char(20), o object)"));
    constexpr int kRows = 1100;
    std::map<int, std::string> objects;
    std::mt19937 random(11);
    std::vector<std::string> inserts;
    for (int i = 0; i < kRows; ++i) {
        std::string t = i % 3 == 0 ? "NULL" : i % 7 == 0 ? "''" : "'t" + std::to_string(i) + "'";
        std::string o = "NULL";
        if (i % 40 == 1) {
            std::string bytes(1000 + i, '\0');
            for (char& b : bytes) b = static_cast<char>(random());
            std::optional<std::string> reference = c.insertBinary(bytes.data(), bytes.size(), nullptr);
            ASSERT_TRUE(reference);
            objects[i] = bytes;
            o = "'" + *reference + "'";
        }
        inserts.push_back("insert into mixed (n, t, o) values (" + std::to_string(i) + ", " + t + ", " + o + ")");
    }
    ASSERT_TRUE(runAll(c, inserts)) << c.serverMessage();

    for (uint32_t limit : {2147483647u, 700u}) {
        SCOPED_TRACE(limit);
        ASSERT_TRUE(c.setMaxBufferSize(limit));
        ASSERT_TRUE(run(c, "select n, t, o from mixed"));
        int n = -1;
        char t[256];
        c.bindIntLocation(&n, 1);
        c.bindStr(t, 2);
        int count = 0;
        while (c.nextRow()) {
            const int i = count++;
            ASSERT_EQ(n, i);
            if (i % 3 == 0) {
                EXPECT_TRUE(c.isColumnNULL(1)) << i;
                EXPECT_EQ(c.cellValue(1), nullptr) << i;
                EXPECT_FALSE(c.cellView(1)) << i;
                EXPECT_STREQ(t, "") << i;
            } else {
                const std::string expected = i % 7 == 0 ? "" : "t" + std::to_string(i);
                EXPECT_FALSE(c.isColumnNULL(1)) << i;
                ASSERT_NE(c.cellValue(1), nullptr) << i;
                EXPECT_EQ(*c.cellValue(1), expected) << i;
                EXPECT_EQ(c.cellView(1), std::optional<std::string_view>(expected)) << i;
                EXPECT_EQ(std::string(t), expected) << i;
            }
            auto object = objects.find(i);
            EXPECT_EQ(c.isColumnNULL(2), object == objects.end()) << i;
            if (object != objects.end()) {
                ASSERT_NE(c.cellValue(2), nullptr) << i;
                std::optional<std::string> bytes = c.getBinaryWithId(c.cellValue(2)->c_str());
                ASSERT_TRUE(bytes) << i;
                EXPECT_TRUE(*bytes == object->second) << i;
            }
        }
        EXPECT_EQ(count, kRows);
        EXPECT_EQ(c.rowsAffected(), kRows);
        EXPECT_STREQ(c.serverMessage(), "");
    }
}

// Cells of every length from 0 to 40 with NULLs and empty texts around
// them, so cell ends fall at every offset of the chunk's bytes, with bytes
// next to the zero that ends a cell that a careless scan could take for one
// (0x01, 0x7F, 0x80, 0xFF); read back whole in the server's chunks and in
// small ones under a byte limit.
TEST_F(Client, CellsOfEveryLengthEndWhereverTheyFall) {
    constexpr int kRows = 1400;
    static const char kBytes[] = {'a', '\x01', 'z', '\x7f', '\x80', '\xff', '0', ' '};
    const auto text = [](int i) {
        std::string t;
        for (int k = 0; k < i % 41; ++k) t.push_back(kBytes[(i + k) % sizeof kBytes]);
        return t;
    };
    const auto other = [](int i) -> std::optional<std::string> {
        if (i % 5 == 0) return std::nullopt;
        if (i % 7 == 0) return "";
        return "b" + std::to_string(i);
    };
    std::vector<std::string> inserts;
    for (int i = 0; i < kRows; ++i) {
        const std::optional<std::string> b = other(i);
        inserts.push_back("insert into lengths (n, a, b) values (" + std::to_string(i) + ", '" + text(i) + "', " +
                          (b ? "'" + *b + "'" : std::string("NULL")) + ")");
    }
    QuorvaleAdvancedConnection c;
    connectWithTable(c, "create table lengths (n int, a char(40), b char(40))", inserts);
    if (HasFatalFailure()) return;
    for (uint32_t limit : {2147483647u, 150u}) {
        SCOPED_TRACE(limit);
        ASSERT_TRUE(c.setMaxBufferSize(limit));
        ASSERT_TRUE(run(c, "select n, a, b from lengths"));
        int count = 0;
        while (c.nextRow()) {
            const int i = count++;
            ASSERT_EQ(c.cellView(0), std::optional<std::string_view>(std::to_string(i)));
            ASSERT_EQ(c.cellView(1), std::optional<std::string_view>(text(i))) << i;
            const std::optional<std::string> b = other(i);
            ASSERT_EQ(c.isColumnNULL(2), !b) << i;
            if (b) {
                ASSERT_EQ(c.cellView(2), std::optional<std::string_view>(*b)) << i;
            }
            // The whole row at once says the same.
            const char* bytes = nullptr;
            const client::ChunkCell* cells = c.rowCells(&bytes);
            ASSERT_NE(cells, nullptr);
            for (int k = 0; k < 3; ++k) {
                const std::optional<std::string_view> whole =
                    cells[k].size == client::ChunkCell::kNull
                        ? std::nullopt
                        : std::optional<std::string_view>(std::in_place, bytes + cells[k].begin, cells[k].size);
                ASSERT_EQ(whole, c.cellView(k)) << i << " " << k;
            }
        }
        const char* bytes = nullptr;
        EXPECT_EQ(c.rowCells(&bytes), nullptr);
        EXPECT_EQ(count, kRows);
        EXPECT_EQ(c.rowsAffected(), kRows);
        EXPECT_STREQ(c.serverMessage(), "");
    }
}

// A result of a dozen chunks read by callers of every pace: at once, slowly
// (the server runs ahead until the client holds its most chunks, then waits
// for them to be used up), side by side with another connection's result
// whose chunks are parsed meanwhile, left early by the next statement (the
// server, a few chunks ahead at most, ends the query), and left early by
// closing the connection. Every row comes whole and in order, and each
// connection goes on (or connects again) as before.
TEST_F(Client, ManyChunksReadAtEveryPaceAndLeftMidway) {
    constexpr int kRows = 6100;
    std::vector<std::string> inserts;
    for (int i = 0; i < kRows; ++i)
        inserts.push_back("insert into paced (n, t) values (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')");
    QuorvaleAdvancedConnection c, other;
    connectWithTable(c, "create table paced (n int, t char(30))", inserts);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(other.connectToDatabase(kDatabase, "*", "admin", "", nullptr));
    const auto expectRow = [](QuorvaleAdvancedConnection& on, int i) {
        ASSERT_EQ(on.cellView(0), std::optional<std::string_view>(std::to_string(i)));
        ASSERT_EQ(on.cellView(1), std::optional<std::string_view>("row " + std::to_string(i)));
    };

    struct Case {
        const char* name;
        int pauseEvery;  // rows between pauses of a millisecond (0: none)
        bool alongside;  // the other connection's result read row for row beside it
        int leaveAfter;  // rows read before the result is left (0: read to the end)
        bool byClosing;  // left by closing the connection, else by the next statement
    };
    const Case cases[] = {
        {"at once", 0, false, 0, false},
        {"slowly", 40, false, 0, false},
        {"beside another result", 0, true, 0, false},
        {"left by the next statement", 7, true, 1200, false},
        {"left by closing", 0, false, 700, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (!c.isConnected()) {
            ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "admin", "", nullptr));
        }
        ASSERT_TRUE(run(c, "select n, t from paced"));
        if (k.alongside) {
            ASSERT_TRUE(run(other, "select n, t from paced"));
        }
        int count = 0;
        while ((k.leaveAfter == 0 || count < k.leaveAfter) && c.nextRow()) {
            expectRow(c, count);
            if (k.alongside && count < kRows) {
                ASSERT_TRUE(other.nextRow()) << count;
                expectRow(other, count);
            }
            ++count;
            if (k.pauseEvery && count % k.pauseEvery == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (k.leaveAfter == 0) {
            EXPECT_EQ(count, kRows);
            EXPECT_EQ(c.rowsAffected(), kRows);
            EXPECT_STREQ(c.serverMessage(), "");
            if (k.alongside) {
                EXPECT_FALSE(other.nextRow());
            }
            continue;
        }
        ASSERT_EQ(count, k.leaveAfter);
        if (k.byClosing) {
            c.invalidate();
            EXPECT_FALSE(c.isConnected());
            // The row read stays readable; no more come.
            expectRow(c, count - 1);
            EXPECT_FALSE(c.nextRow());
            ASSERT_TRUE(c.connectToDatabase(kDatabase, "*", "admin", "", nullptr));
        }
        ASSERT_TRUE(run(c, "select n from paced where n = 6099")) << c.serverMessage();
        ASSERT_TRUE(c.nextRow());
        EXPECT_EQ(c.cellView(0), std::optional<std::string_view>("6099"));
        EXPECT_FALSE(c.nextRow());
        // The other result, read beside it, goes on to its end.
        if (k.alongside) {
            int rest = count;
            while (other.nextRow()) expectRow(other, rest++);
            EXPECT_EQ(rest, kRows);
        }
    }
    EXPECT_TRUE(serverAbortedAQuery());
}

// The server runs ahead of a reader only so far: a reader that has read on
// (its window grown to its most) and then pauses holds the server back a
// few chunks ahead, so the result left after the pause is still being made
// and the server ends it (" query aborted."), where a client answering
// every chunk at once would have had all of them sent by then.
TEST_F(Client, AReaderThatPausesHoldsTheServerWithinItsWindow) {
    std::vector<std::string> inserts;
    for (int i = 0; i < 2000; ++i) inserts.push_back("insert into held (n) values ('" + std::to_string(i) + "')");
    QuorvaleAdvancedConnection c;
    connectWithTable(c, "create table held (n char(10))", inserts);
    if (HasFatalFailure()) return;
    // Chunks of about a dozen rows.
    ASSERT_TRUE(c.setMaxBufferSize(64));
    ASSERT_TRUE(run(c, "select n from held"));
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(c.nextRow());
        ASSERT_EQ(c.cellView(0), std::optional<std::string_view>(std::to_string(i)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 300; i < 320; ++i) {
        ASSERT_TRUE(c.nextRow());
        ASSERT_EQ(c.cellView(0), std::optional<std::string_view>(std::to_string(i)));
    }
    ASSERT_TRUE(run(c, "select n from held where n = '1999'"));
    ASSERT_TRUE(c.nextRow());
    EXPECT_EQ(c.cellView(0), std::optional<std::string_view>("1999"));
    EXPECT_FALSE(c.nextRow());
    EXPECT_TRUE(serverAbortedAQuery());
}
