// The start-up and the housekeeping tick in this process: a temporary
// installation, the server started without registering its name, ticks
// called directly instead of every 5 seconds.
#include "core/Dictionary.h"
#include "core/ServerMessagesInternal.h"
#include "core/QVList.h"
#include "core/Scrambler.h"
#include "core/ServerObject.h"
#include "net/NetTestSupport.h"
#include "server/ServerProcess.h"
#include "server/ServerState.h"
#include "server/StoredTables.h"
#include "storage/FieldDescriptor.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"

#include <filesystem>

#include <gtest/gtest.h>

using namespace qvtest;
using qv::server::DatabaseFiles;
using qv::server::ServerProcess;

namespace {

// Each test gets a temporary installation and a ServerProcess for a database named "tick". Files
// that the start-up is meant to find are planted before start(); after it, a test changes the
// server's shared state directly, calls process.tick() as often as it needs and reads the
// resulting files back from disk. The pool's timers and task count belong to the whole process, so
// they are written only under controlLock().
class HousekeepingTest : public ::testing::Test {
protected:
    // The settings are on disk before the process connects and starts. A failed ASSERT leaves only
    // this helper, not the test that called it, so the test body still runs on.
    void start(const qv::Dictionary& settings = {}) {
        writeFile(install.root.file("QvDefaults"), qv::encode(settings));
        ASSERT_TRUE(process.connect("tick", false));
        ASSERT_TRUE(process.start()) << process.failure();
        process.beginLoop();
    }
    std::string file(const std::string& path) { return readFile(install.root.file(path)); }
    std::string inventory() { return file("work/tick/inventory"); }
    std::string commandLog() { return file("Databases/tick.db/database.dbs"); }
    // What a statement that changed something leaves behind.
    static void statementEnded() {
        // Both halves matter to the idle save: the operation number moves on, so there is a change
        // to write, and a sinceLastCmd of 0 makes the next tick hold back because a statement has
        // only just ended.
        qv::ServerObject::tickOperation();
        std::lock_guard guard(qv::ServerObject::controlLock());
        qv::server::poolState().timers.sinceLastCmd = 0;
    }
    static void setCheckpointTimer(int seconds) {
        std::lock_guard guard(qv::ServerObject::controlLock());
        // Seconds left until the checkpoint, of which a tick uses up 5. A value of 5 stands at 0
        // after one tick, which is not yet due, and is due at the second; -1 is due at the first.
        qv::server::poolState().timers.resetLog = seconds;
    }
    static qv::staticTable* table(const char* name, int32_t length) {
        return makeStoredTable(name, {{"c", 'C', length}});
    }
    static void insert(qv::staticTable* t, const std::string& text) { insertTexts(t, {text}); }

    Installation install;
    ServerProcess process;
};

TEST_F(HousekeepingTest, IdleSaveNeedsAChangeAndATickThatFindsNoStatement) {
    start();
    const std::string saved = inventory();
    // Two ticks are needed to prove that nothing is written, because even after a change the save
    // comes only at the second one.
    ASSERT_TRUE(process.tick());
    ASSERT_TRUE(process.tick());
    EXPECT_EQ(inventory(), saved);  // nothing changed: nothing written

    statementEnded();
    ASSERT_TRUE(process.tick());  // the statement just ended: not yet
    EXPECT_EQ(inventory(), saved);
    ASSERT_TRUE(process.tick());
    EXPECT_NE(inventory(), saved);
    // The line breaks around the number make it match a whole line of the inventory: without them
    // 12 would also be found inside 112.
    EXPECT_NE(inventory().find("\n" + std::to_string(qv::ServerObject::operationNumber()) + "\n"), std::string::npos);
    EXPECT_EQ(std::to_string(qv::ServerObject::operationNumber()) + "\n", file("Databases/tick.db/operation"));
}

TEST_F(HousekeepingTest, CheckpointRewritesTheDumpAndEmptiesTheLog) {
    start();
    insert(table("kept", 20), "value");
    // Logged by hand, so that the checkpoint has a log entry to empty.
    qv::ServerObject::doCmdLog("INSERT INTO kept (c) VALUES ('value')");
    ASSERT_FALSE(commandLog().empty());
    setCheckpointTimer(5);
    ASSERT_TRUE(process.tick());  // 0: not yet due
    EXPECT_FALSE(commandLog().empty());
    ASSERT_TRUE(process.tick());
    EXPECT_TRUE(commandLog().empty());
    // Table names stand scrambled in the dump, so the search text has to be scrambled too.
    EXPECT_NE(file("Databases/tick.db/database.dbf").find(qv::scrambler::scramble("kept")), std::string::npos);
    for (const char* copy : {"database.dbf.lck", "database.dbs.lck", "database.perm.lck", "database.views.lck"}) {
        EXPECT_TRUE(file(std::string("Databases/tick.db/") + copy).empty()) << copy;
    }
}

TEST_F(HousekeepingTest, FailedDumpKeepsTheCommandLog) {
    start();
    // The column of 400 takes the 300 characters, but a single length byte counts no further than
    // 255, so the table holds a row that the dump cannot.
    insert(table("wide", 400), std::string(300, 'w'));  // too long for the dump's length byte
    qv::ServerObject::doCmdLog("INSERT INTO wide (c) VALUES ('...')");
    const std::string log = commandLog();
    const std::string dump = file("Databases/tick.db/database.dbf");
    // Already below 0, so the first tick attempts the checkpoint. Log and dump must then be byte
    // for byte what they were: the log may be emptied only once a new dump holds its statements.
    setCheckpointTimer(-1);
    ASSERT_TRUE(process.tick());
    EXPECT_EQ(commandLog(), log);
    EXPECT_EQ(file("Databases/tick.db/database.dbf"), dump);
    // The log stays open: later statements are still logged.
    qv::ServerObject::doCmdLog("DELETE FROM wide");
    EXPECT_GT(commandLog().size(), log.size());
}

// terminate() only requests the end. The tick's result carries the decision: true keeps the loop
// going, false ends it. A taskCount of 1 plays the running statement that holds the end back.
TEST_F(HousekeepingTest, TerminateEndsAtTheFirstTickWithoutStatements) {
    start();
    {
        std::lock_guard guard(qv::ServerObject::controlLock());
        qv::server::poolState().taskCount = 1;
    }
    process.terminate();
    EXPECT_TRUE(process.tick());  // a statement runs
    {
        std::lock_guard guard(qv::ServerObject::controlLock());
        qv::server::poolState().taskCount = 0;
    }
    EXPECT_FALSE(process.tick());
}

// With CleanupOnExit the end takes one tick more: the first does the checkpoint and still returns
// true, the second returns false. No timer is set here, so the emptied log comes from the exit
// itself.
TEST_F(HousekeepingTest, TerminateWithCleanupOnExitCheckpointsFirst) {
    start({{"CleanupOnExit", "1"}});
    insert(table("exit", 20), "x");
    qv::ServerObject::doCmdLog("INSERT INTO exit (c) VALUES ('x')");
    process.terminate();
    EXPECT_TRUE(process.tick());  // the exit checkpoint
    EXPECT_TRUE(commandLog().empty());
    EXPECT_FALSE(process.tick());
}

TEST_F(HousekeepingTest, RightsAreWrittenWithEverySave) {
    start();
    qv::staticTable* t = table("guarded", 20);
    // The four numbers become the four digits before the name in the rights file: 1, 0, 0, 0 for
    // bob is written as "1000bob" under the line ".guarded".
    ASSERT_TRUE(t->newPermission("bob", 1, 0, 0, 0));
    // The save needs a counted change, and then two ticks, as the first one after a statement
    // holds back.
    statementEnded();
    ASSERT_TRUE(process.tick());
    ASSERT_TRUE(process.tick());
    // The system tables' rights of a new database come first.
    EXPECT_EQ(file("Databases/tick.db/database.perm"),
              "._SYS_TABLES\n1111admin\n1000*\n._SYS_USERS\n1111admin\n._SYS_PERM\n1111admin\n1000*\n"
              ".guarded\n1000bob\n");
}

} // namespace

namespace {

// The handler is a plain function without access to the fixture, so it records into this static
// list. The list outlives a test, which is why a test that expects it empty clears it first.
std::vector<std::string>& replayedStatements() {
    static std::vector<std::string> s;
    return s;
}

// Takes the place of the real insert: it notes the statement's text and returns 1 without storing
// a row, so table t need not exist.
int32_t recordInsert(qv::executor& ex, qv::ClientConn*) {
    // Only the log's statements, not the new database's system tables.
    if (std::string(ex.sqlData()).rfind("INSERT INTO t ", 0) == 0) replayedStatements().push_back(ex.sqlData());
    return 1;
}

TEST_F(HousekeepingTest, ReplayRunsWholeStatementsAndOnlyCommittedBrackets) {
    qv::executor::installHandler(qv::tok::InsertInto, recordInsert);
    // The line break and the backslash must survive the log, where a statement takes exactly one
    // line.
    const std::string multi = "INSERT INTO t (c) VALUES ('one\ntwo\\three')";
    std::string longOne = "INSERT INTO t (c) VALUES ('x'";
    while (longOne.size() < 30000) longOne += ", 'x'";
    longOne += ")";
    std::string log;
    // Two brackets: the first is closed by COMMIT and must be replayed, the second ends with the
    // log and must be dropped, although its insert stands there on a complete line.
    for (const std::string& s : {multi, longOne, std::string("START TRANSACTION "),
                                 std::string("INSERT INTO t (c) VALUES ('in bracket')"), std::string("COMMIT "),
                                 std::string("START TRANSACTION "), std::string("INSERT INTO t (c) VALUES ('cut')")}) {
        log += qv::scrambler::scrambleLine(s) + "\n";
    }
    log += qv::scrambler::scrambleLine("INSERT INTO t (c) VALUES ('torn')");  // no newline: never acknowledged
    std::filesystem::create_directories(install.root.file("Databases/tick.db"));
    writeFile(install.root.file("Databases/tick.db/database.dbs"), log);
    start();
    // Handlers are installed for the whole process, so the recorder is taken out before the
    // checks, where a failure could end the test.
    qv::executor::installHandler(qv::tok::InsertInto, nullptr);
    EXPECT_EQ(replayedStatements(),
              (std::vector<std::string>{multi, longOne, "INSERT INTO t (c) VALUES ('in bracket')"}));
    // Replayed statements are in the new dump, not in the log again.
    EXPECT_EQ(commandLog().find(qv::scrambler::scrambleLine(multi)), std::string::npos);
}

TEST_F(HousekeepingTest, TheViewsFileRunsOnlyViewDefinitions) {
    // A line of the views file that is no CREATE VIEW statement never runs,
    // whatever was written there.
    qv::executor::installHandler(qv::tok::InsertInto, recordInsert);
    replayedStatements().clear();
    std::filesystem::create_directories(install.root.file("Databases/tick.db"));
    // Were this line run, the recorder would see it, as its text begins with the prefix that
    // recordInsert looks for.
    writeFile(install.root.file("Databases/tick.db/database.views"),
              "INSERT INTO t (c) VALUES ('planted')\n@end\n");
    start();
    qv::executor::installHandler(qv::tok::InsertInto, nullptr);
    EXPECT_TRUE(replayedStatements().empty());
}

} // namespace

namespace {

class StartUpAbortTest : public HousekeepingTest {
protected:
    // Sets the pause of an aborted start-up to 0, so that these tests do not have to sit it out.
    void SetUp() override { qv::testhooks::setAbortPause(0); }
    // A directory where the start-up wants to make a file: even root
    // cannot open it for writing.
    void block(const std::string& path) { std::filesystem::create_directories(install.root.file(path)); }
    // Does not use start(), which asserts success. Connecting must still work; only the start-up
    // may fail. The text is compared whole, including the leading space that some messages have.
    void expectAbort(const std::string& text) {
        writeFile(install.root.file("QvDefaults"), qv::encode(qv::Dictionary{}));
        ASSERT_TRUE(process.connect("tick", false));
        EXPECT_FALSE(process.start());
        EXPECT_EQ(process.failure(), text);
    }
};

TEST_F(StartUpAbortTest, StartMarkerThatCannotBeMade) {
    block("tick.start");
    expectAbort(" did not have permission to create " + install.root.file("tick.start"));
}

// The start marker has already been made when the write test in the database directory fails, so
// the abort has to take it away again.
TEST_F(StartUpAbortTest, DatabaseDirectoryThatCannotBeWrittenRemovesTheStartMarker) {
    block("Databases/tick.db/permission.tst");
    expectAbort(" Quorvale does not have permission to write to the database.");
    EXPECT_FALSE(std::filesystem::exists(install.root.file("tick.start")));
}

TEST_F(StartUpAbortTest, NoServiceWithoutTheCommandLog) {
    block("Databases/tick.db/database.dbs");
    expectAbort("Quorvale Error - Could not create data file.");
}

TEST_F(StartUpAbortTest, AMasterFileThatCannotBeWrittenKeepsTheReplayedLog) {
    // The recovery replays the log, then cannot write the new dump: the log
    // keeps the statement it would otherwise have emptied.
    std::filesystem::create_directories(install.root.file("Databases/tick.db"));
    const std::string log = qv::scrambler::scrambleLine("create table kept (c char(10))") + "\n";
    writeFile(install.root.file("Databases/tick.db/database.dbs"), log);
    // The new dump is written under this name, so blocking it makes the dump fail after the log
    // has been replayed.
    block("Databases/tick.db/database.dbf.tmp");
    expectAbort("Quorvale Error - Could not write the master file; the command log is kept.");
    EXPECT_EQ(commandLog(), log);
}

TEST_F(StartUpAbortTest, DamagedDumpIsNotServed) {
    std::filesystem::create_directories(install.root.file("Databases/tick.db"));
    // The header and the table name are well formed, but the data stops right after the "?". The
    // start-up must refuse such a file instead of serving the part it could read.
    writeFile(install.root.file("Databases/tick.db/database.dbf"),
              qv::scrambler::scramble("*v6.1*") + "\n" + qv::scrambler::scramble("t") + "\n1\n0\n0\n0\n0\n?");
    expectAbort("Truncated data file detected.");
}

} // namespace
