/*
 * Runs ServerObject's statement log against real files in a temporary directory and checks what is
 * written, in which order, and what is reported when a write fails. Statements take three routes:
 * doCmdLog logs one at once, a bracket of doCmdLogLock, doCmdLogNoFlush and doLogFlush logs a
 * transaction as one block, and queueCmdLog with a later awaitCmdLog defers the write. Tests
 * compare the replayed log, the operation file and the message log with what they sent.
 * ServerObject is used through static calls, so its state outlives a test and the fixture sets it
 * anew each time.
 */
#include "core/Files.h"
#include "core/Scrambler.h"
#include "core/ServerObject.h"
#include "ServerTestRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace qv {
namespace {

// A database of one server process in a temporary installation directory,
// with the command log open and the counter as at process start.
class CommandLogTest : public ::testing::Test, protected qvtest::ServerTestRoot {
protected:
    // Paths, counter and last operation are static, so values left by an earlier test would
    // otherwise decide whether the first statement here moves the counter.
    void SetUp() override {
        ASSERT_TRUE(ServerObject::openCommandLog(logPath().c_str(), true));
        ServerObject::setOperationFilePath(root.file("operation").c_str());
        ServerObject::setOperationNumber(0);
        ServerObject::setLastOperation(0);
    }
    // Runs after tests that closed the command log themselves or never opened the external one, so
    // both calls have to accept a log that is already closed.
    void TearDown() override {
        ServerObject::closeCommandLog();
        ServerObject::closeExternalLog();
    }

    std::string logPath() const { return root.file("database.dbs"); }

    // The command log read back as the recovery reads it: line by line,
    // each unscrambled.
    std::vector<std::string> replay() const {
        std::vector<std::string> out;
        FILE* in = QV_fopen(logPath().c_str(), "r");
        // A log that cannot be opened reads as no lines, so a test expecting an empty result does
        // not tell an absent file from an empty one.
        if (!in) return out;
        std::string line;
        char buffer[25000];
        while (QV_fgets(buffer, sizeof buffer, in)) {
            // One read returns at most 24,999 characters, so a longer line arrives in pieces that
            // are joined here until one ends in a newline.
            line += buffer;
            if (line.back() != '\n') continue;  // a longer line than the buffer
            // The newline only separates records. It is removed before unscrambling because it was
            // not part of the statement that was logged.
            line.pop_back();
            out.push_back(scrambler::unscrambleLine(line));
            line.clear();
        }
        QV_fclose(in);
        // Text left over means the last record has no newline, so every test that calls replay
        // also checks that the log ends on a whole line.
        EXPECT_TRUE(line.empty()) << "the log ends in a torn line";
        return out;
    }

    std::string operationFile() const { return qvtest::readFile(root.file("operation")); }
};

// The log holds one statement per line, yet a statement may itself contain newlines. The rows
// cover real newlines, a backslash followed by the letter n, which must come back as those two
// characters, and an empty statement, which must still take up a line of its own.
TEST_F(CommandLogTest, EveryStatementReplaysWhole) {
    const std::vector<std::string> statements = {
        "insert into people (name) values ('Ann') ",
        "insert into notes (text) values ('two\nlines\nof text') ",
        "update t set c = '\n' where c = 'x' ",  // the NULL text
        "insert into paths (p) values ('C:\\dir\\new') ",
        "insert into odd (p) values ('\\n is not a newline') ",
        "",
    };
    for (const std::string& s : statements) ASSERT_EQ(ServerObject::doCmdLog(s.c_str()),
        ServerObject::LogResult::Logged);
    // The second argument is joined to the statement without a separator; the blank before 4711 in
    // the expected line is the one that ends the first argument.
    ASSERT_EQ(ServerObject::doCmdLog("insert into people (name) values ('Bo') ", "4711"),
        ServerObject::LogResult::Logged);

    std::vector<std::string> expected = statements;
    expected.push_back("insert into people (name) values ('Bo') 4711");
    EXPECT_EQ(replay(), expected);

    std::string raw = qvtest::readFile(logPath());
    EXPECT_EQ(raw.find("insert"), std::string::npos) << "statements stand scrambled";
}

TEST_F(CommandLogTest, LogsAreOwnerOnlyAndTheExternalLogEndsEachStatementWithGo) {
    ::umask(0);  // as the server's start-up leaves it
    // With the mask at 0 the system strips no permission bits from new files, so the 0600 checked
    // below has to come from the way the logs are opened.
    std::string external = root.file("sales");
    ASSERT_TRUE(ServerObject::openCommandLog(logPath().c_str(), true));
    ASSERT_TRUE(ServerObject::openExternalLog(external.c_str()));
    ASSERT_EQ(ServerObject::doCmdLog("delete from t where a = 'x\ny' "), ServerObject::LogResult::Logged);
    ASSERT_EQ(ServerObject::doCmdLog("insert into t (a) values (1) ", "abc"), ServerObject::LogResult::Logged);
    // Taking the lock starts the bracket. The two lines that follow are handed over under it, and
    // doLogFlush ends the bracket, so its result covers both of them.
    ASSERT_TRUE(ServerObject::doCmdLogLock());
    ServerObject::doCmdLogNoFlush("START TRANSACTION ");
    ServerObject::doCmdLogNoFlush("COMMIT ");
    ASSERT_TRUE(ServerObject::doLogFlush());
    // Unlike the command log, this file is plain text: the newline inside the quoted value stays
    // as it is, and each line of a bracket gets its own "go" as a single statement does.
    EXPECT_EQ(qvtest::readFile(external),
              "delete from t where a = 'x\ny' \ngo\n"
              "insert into t (a) values (1) abc\ngo\n"
              "START TRANSACTION \ngo\nCOMMIT \ngo\n");

    for (const std::string& path : {logPath(), external}) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }

    // The reset empties the file but leaves the log open: the next statement is written without
    // another openExternalLog and stands at the start of the file.
    ASSERT_TRUE(ServerObject::resetExternalLog());
    EXPECT_EQ(qvtest::readFile(external), "");
    ASSERT_EQ(ServerObject::doCmdLog("x "), ServerObject::LogResult::Logged);
    EXPECT_EQ(qvtest::readFile(external), "x \ngo\n");
}

TEST_F(CommandLogTest, AClosedLogLogsAndCountsNothingAndTheBracketTakesNoLock) {
    ServerObject::closeCommandLog();
    EXPECT_FALSE(ServerObject::isCommandLogOpen());
    EXPECT_EQ(ServerObject::doCmdLog("insert into t (a) values (1) "), ServerObject::LogResult::NotLogging);
    EXPECT_EQ(ServerObject::operationNumber(), 0);

    // Without a log the lock call returns false, but the other two calls still return true. A
    // caller that runs the whole bracket regardless therefore sees no failure and leaves no lock
    // behind.
    EXPECT_FALSE(ServerObject::doCmdLogLock());
    EXPECT_TRUE(ServerObject::doCmdLogNoFlush("START TRANSACTION "));
    EXPECT_TRUE(ServerObject::doLogFlush());
    EXPECT_FALSE(ServerObject::isTransactionLogging());
    // Nothing was taken, so nothing is held and nothing was unlocked twice.
    ASSERT_TRUE(ServerObject::logLock().try_lock());
    // The try_lock above really took the lock when it succeeded, so it has to be given back before
    // anything else logs.
    ServerObject::logLock().unlock();
    EXPECT_EQ(qvtest::readFile(logPath()), "");
    EXPECT_EQ(ServerObject::operationNumber(), 0);
}

TEST_F(CommandLogTest, ATransactionStaysContiguousWhileAnotherThreadLogs) {
    constexpr int kTransactions = 60;
    constexpr int kChanges = 3;
    constexpr int kSingles = 600;
    // The constants are used here without a capture, which works because they are constexpr and
    // only their values are read.
    std::thread transactions([] {
        for (int t = 0; t < kTransactions; ++t) {
            // A failing ASSERT in a thread returns from the lambda, not from the test. The thread
            // then stops early, and the line count after the joins shows the gap as well.
            ASSERT_TRUE(ServerObject::doCmdLogLock());
            EXPECT_TRUE(ServerObject::isTransactionLogging());
            ServerObject::doCmdLogNoFlush("START TRANSACTION ");
            for (int c = 0; c < kChanges; ++c) {
                std::string change = "update t set a = " + std::to_string(c) + " where id = " + std::to_string(t);
                ServerObject::doCmdLogNoFlush(change.c_str());
                // Giving up the processor in mid-bracket invites the other thread to log, which is
                // the moment at which a foreign line could slip in between the changes.
                std::this_thread::yield();
            }
            ServerObject::doCmdLogNoFlush("COMMIT ");
            ASSERT_TRUE(ServerObject::doLogFlush());
        }
    });
    std::thread singles([] {
        for (int i = 0; i < kSingles; ++i) {
            std::string s = "insert into s (n) values (" + std::to_string(i) + ") ";
            ASSERT_EQ(ServerObject::doCmdLog(s.c_str()), ServerObject::LogResult::Logged);
        }
    });
    transactions.join();
    singles.join();

    std::vector<std::string> lines = replay();
    // Each transaction is three changes plus START and COMMIT, so 60 * 5 + 600 gives 900 lines.
    ASSERT_EQ(lines.size(), size_t(kTransactions * (kChanges + 2) + kSingles));
    int seenTransactions = 0;
    int seenSingles = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "START TRANSACTION ") {
            // The COMMIT stands four lines after the START, so with 900 lines a START may be at
            // index 895 at the latest. The check has to stop the test, since the reads below would
            // otherwise run past the vector.
            ASSERT_LE(i + kChanges + 1, lines.size() - 1);
            for (int c = 0; c < kChanges; ++c) {
                // One thread writes all transactions in ascending order, so the number of
                // transactions seen so far is also the id this one must carry.
                EXPECT_EQ(lines[i + 1 + size_t(c)],
                          "update t set a = " + std::to_string(c) + " where id = " + std::to_string(seenTransactions));
            }
            EXPECT_EQ(lines[i + kChanges + 1], "COMMIT ");
            // Moves to the COMMIT line; the loop's own increment then goes on to the line after
            // it.
            i += kChanges + 1;
            ++seenTransactions;
        } else {
            // A change or COMMIT that stands outside its transaction also ends up in this branch
            // and fails the comparison.
            EXPECT_EQ(lines[i], "insert into s (n) values (" + std::to_string(seenSingles) + ") ");
            ++seenSingles;
        }
    }
    EXPECT_EQ(seenTransactions, kTransactions);
    EXPECT_EQ(seenSingles, kSingles);
}

// Queued lines stand in the log in the order they were queued, whatever
// order they are awaited in; awaiting a line writes every line queued
// before it too; a bracket and closing the log write the queue first.
TEST_F(CommandLogTest, QueuedLinesReachTheLogInQueueOrderBeforeTheirAwaitReturns) {
    using Result = ServerObject::LogResult;
    ServerObject::LogTicket a = ServerObject::queueCmdLog("update t set a = 1 ", nullptr);
    // The second argument is appended with its own blanks, which is why the expected line has two
    // blanks before SET.
    ServerObject::LogTicket b = ServerObject::queueCmdLog("insert into t (a) values (2) ", " SET _rowid 7 ");
    ServerObject::LogTicket c = ServerObject::queueCmdLog("delete from t ", nullptr);
    EXPECT_TRUE(replay().empty()) << "nothing is written before an await";
    // Awaiting the last ticket writes the two lines queued before it as well. The later awaits of
    // a and b only report the result already reached, which the unchanged replay confirms.
    EXPECT_EQ(ServerObject::awaitCmdLog(c), Result::Logged);
    const std::vector<std::string> three{"update t set a = 1 ", "insert into t (a) values (2)  SET _rowid 7 ",
                                         "delete from t "};
    EXPECT_EQ(replay(), three);
    EXPECT_EQ(ServerObject::awaitCmdLog(a), Result::Logged);
    EXPECT_EQ(ServerObject::awaitCmdLog(b), Result::Logged);
    EXPECT_EQ(replay(), three) << "written once";

    // Queued but not awaited when the bracket begins. It must still come before START TRANSACTION
    // in the log, because the bracket writes the queue first.
    ServerObject::LogTicket before = ServerObject::queueCmdLog("update t set a = 3 ", nullptr);
    ASSERT_TRUE(ServerObject::doCmdLogLock());
    ServerObject::doCmdLogNoFlush("START TRANSACTION ");
    ServerObject::doCmdLogNoFlush("COMMIT ");
    ASSERT_TRUE(ServerObject::doLogFlush());
    EXPECT_EQ(ServerObject::awaitCmdLog(before), Result::Logged);
    ServerObject::LogTicket last = ServerObject::queueCmdLog("update t set a = 4 ", nullptr);
    ServerObject::closeCommandLog();
    // The result of a queued line outlives the log: the ticket can still be awaited after the
    // close that wrote it.
    EXPECT_EQ(ServerObject::awaitCmdLog(last), Result::Logged) << "closing wrote it";
    std::vector<std::string> all = three;
    for (const char* line : {"update t set a = 3 ", "START TRANSACTION ", "COMMIT ", "update t set a = 4 "})
        all.emplace_back(line);
    EXPECT_EQ(replay(), all);
    // A line number of 0 marks a ticket for which nothing was queued.
    EXPECT_EQ(ServerObject::queueCmdLog("update t set a = 5 ", nullptr).line, 0u) << "a closed log queues nothing";
}

// Threads that queue under their own order lock (as a table's writers
// do) and await afterwards: every line is there once and whole, each
// thread's lines in its order.
TEST_F(CommandLogTest, ConcurrentWritersKeepTheirOrderAndEveryLineOnce) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::mutex tableWriteLock;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t, &tableWriteLock] {
            for (int i = 0; i < kLines; ++i) {
                const std::string line = "update t" + std::to_string(t % 2) + " set a = " + std::to_string(t) + " where n = " +
                                         std::to_string(i) + " ";
                ServerObject::LogTicket ticket;
                {
                    // The guard covers only the queueing, which fixes the order of the lines. The
                    // await happens after it is released, so threads can wait at the same time and
                    // one await may write lines of the others.
                    std::lock_guard guard(tableWriteLock);
                    ticket = ServerObject::queueCmdLog(line.c_str(), nullptr);
                }
                ASSERT_EQ(ServerObject::awaitCmdLog(ticket), ServerObject::LogResult::Logged);
            }
        });
    for (std::thread& w : writers) w.join();
    std::vector<std::string> lines = replay();
    // Eight threads with 300 lines each make 2400. Together with the per-thread sequence below,
    // this total rules out lost and repeated lines.
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1, i = -1, table = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "update t%d set a = %d where n = %d ", &table, &t, &i), 3) << line;
        // Has to stop the test on failure, because t is used as an index into next right after.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Each thread's numbers must run 0, 1, 2 and so on: once its first line is read, the next
        // line of that thread has to carry n = 1. Lines of different threads may mix freely.
        EXPECT_EQ(i, next[size_t(t)]++) << "thread " << t;
    }
}

TEST_F(CommandLogTest, TheOperationFileMovesByOnePerSaveInterval) {
    struct Step {
        const char* what;
        // The value -2 leaves lastOperation as the previous step left it.
        int saveAs;        // >= -1: the housekeeping loop sets lastOperation first
        int statements;    // single statements logged
        bool transaction;  // then one transaction
        int number;        // operationNumber afterwards
    } steps[] = {
        {"two statements after the start-up", -2, 2, false, 1},
        {"a save, then two statements", 1, 2, false, 2},
        {"a save, then a transaction", 2, 0, true, 3},
        {"a save, a statement and a transaction", 3, 1, true, 4},
        {"the loop started, no save yet", -1, 3, true, 4},
        {"the loop's first save", 4, 1, false, 5},
    };
    // The steps build on each other, so their order matters. From 0 and 0 the first statement
    // moves the counter to 1 and the second leaves it, as no save came between. Setting
    // lastOperation to 1 lets the next statement move it to 2. With -1 nothing matches the
    // counter, so it stays at 4 until lastOperation is set to 4.
    for (const Step& s : steps) {
        if (s.saveAs >= -1) ServerObject::setLastOperation(s.saveAs);
        for (int i = 0; i < s.statements; ++i) ASSERT_EQ(ServerObject::doCmdLog("delete from t "),
            ServerObject::LogResult::Logged);
        if (s.transaction) {
            ASSERT_TRUE(ServerObject::doCmdLogLock());
            ServerObject::doCmdLogNoFlush("START TRANSACTION ");
            ServerObject::doCmdLogNoFlush("COMMIT ");
            ASSERT_TRUE(ServerObject::doLogFlush());
        }
        EXPECT_EQ(ServerObject::operationNumber(), s.number) << s.what;
        EXPECT_EQ(operationFile(), std::to_string(s.number) + "\n") << s.what;
    }
    // initTickOperation writes the current number to the file without raising it, so 41 stays 41.
    ServerObject::setOperationNumber(41);
    ASSERT_TRUE(ServerObject::initTickOperation());
    EXPECT_EQ(operationFile(), "41\n");
}

TEST_F(CommandLogTest, TimeStampIsTheCounterWidenedWithItsSign) {
    // Widened without its sign, -5 would come out as 4294967291.
    ServerObject::setOperationNumber(-5);
    EXPECT_EQ(ServerObject::timeStamp(), -5);
    ServerObject::setOperationNumber(INT32_MAX);
    EXPECT_EQ(ServerObject::timeStamp(), int64_t{INT32_MAX});
}

TEST_F(CommandLogTest, IndexDirtyFlagTicksAndDefersToTheIndexLayer) {
    EXPECT_FALSE(ServerObject::indexesAreDirty());
    ASSERT_TRUE(ServerObject::setIndexesDirty(true));
    EXPECT_EQ(ServerObject::operationNumber(), 1);
    EXPECT_TRUE(ServerObject::indexesAreDirty());
    // Static, so that the lambda can read it without a capture.
    static bool allStored = false;
    ServerObject::setIndexesSavedProbe([] { return allStored; });
    // The flag is still set and the probe says no, so the indexes count as dirty. Once the probe
    // says yes they count as clean although nobody cleared the flag, and a cleared flag wins even
    // when the probe says no.
    EXPECT_TRUE(ServerObject::indexesAreDirty());
    allStored = true;
    EXPECT_FALSE(ServerObject::indexesAreDirty());
    allStored = false;
    ASSERT_TRUE(ServerObject::setIndexesDirty(false));
    EXPECT_FALSE(ServerObject::indexesAreDirty());
    // The probe is held by ServerObject beyond this test, so it is taken out again before the next
    // one asks about the indexes.
    ServerObject::setIndexesSavedProbe(nullptr);
}

TEST_F(CommandLogTest, AnUnwritableLogFailsTheChangeAndSaysSo) {
    // On Linux this device opens normally but fails each write with "no space left", so the open
    // succeeds and the failures appear only when statements are logged.
    ASSERT_TRUE(ServerObject::openCommandLog("/dev/full", false));
    EXPECT_EQ(ServerObject::doCmdLog("insert into t (a) values (1) "), ServerObject::LogResult::Failed);
    EXPECT_EQ(ServerObject::doCmdLog("insert into t (a) values (2) ", "9"), ServerObject::LogResult::Failed);
    ASSERT_TRUE(ServerObject::doCmdLogLock());
    ServerObject::doCmdLogNoFlush("START TRANSACTION ");
    ServerObject::doCmdLogNoFlush("COMMIT ");
    EXPECT_FALSE(ServerObject::doLogFlush());
    // A flush that fails must still release the lock, or the next statement would wait for it
    // forever.
    ASSERT_TRUE(ServerObject::logLock().try_lock());
    ServerObject::logLock().unlock();

    std::string log = messageLog();
    const std::string abort = "&ABORT - shop: Could not write the command log: the change is not logged.\n";
    EXPECT_NE(log.find(abort), std::string::npos) << log;
    // Three failures, two statements and one bracket, must leave three messages back to back, so
    // the last begins exactly two message lengths after the first. The bracket counts once, not
    // once per line.
    EXPECT_EQ(log.find(abort), log.rfind(abort) - 2 * abort.size()) << "one message per failed change";
}

TEST_F(CommandLogTest, ARunOfQueuedLinesThatCannotBeWrittenFailsWholeWithOneMessage) {
    ASSERT_TRUE(ServerObject::openCommandLog("/dev/full", false));
    ServerObject::LogTicket a = ServerObject::queueCmdLog("insert into t (a) values (1) ", nullptr);
    ServerObject::LogTicket b = ServerObject::queueCmdLog("insert into t (a) values (2) ", nullptr);
    // The await of b tries both queued lines in one go, so a has failed too before its own await
    // asks.
    EXPECT_EQ(ServerObject::awaitCmdLog(b), ServerObject::LogResult::Failed);
    EXPECT_EQ(ServerObject::awaitCmdLog(a), ServerObject::LogResult::Failed);
    ASSERT_TRUE(ServerObject::logLock().try_lock());
    ServerObject::logLock().unlock();
    std::string log = messageLog();
    const std::string abort = "&ABORT - shop: Could not write the command log: the change is not logged.\n";
    EXPECT_NE(log.find(abort), std::string::npos) << log;
    // The first and the last match are at the same place only if the message occurs once.
    EXPECT_EQ(log.find(abort), log.rfind(abort)) << "one message for the run";
}

// A file-size limit makes a write stop part way, as a full disk does.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Writing past the limit raises this signal, which ends the process by default. Ignored,
        // it lets the write return an error instead; it stays ignored after the object is gone.
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Only the soft limit is lowered and the hard one is kept, so the destructor can raise it
        // again without special rights.
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(CommandLogTest, AWriteCutShortLeavesNoTornLineOrPartOfATransaction) {
    std::string filler(200, 'f');
    for (int i = 0; i < 20; ++i) ASSERT_EQ(ServerObject::doCmdLog(filler.c_str()), ServerObject::LogResult::Logged);
    auto size = static_cast<rlim_t>(std::filesystem::file_size(logPath()));
    std::string large(500, 'x');
    {
        // Leaves room for 100 more bytes, so the 500-character statement starts to go in and is
        // cut. The limit applies to every file this process writes, hence the narrow scope.
        FileSizeLimit limit(size + 100);
        EXPECT_EQ(ServerObject::doCmdLog(large.c_str()), ServerObject::LogResult::Failed);
        // The part that did get written has to be removed again, which brings the file back to its
        // exact earlier size.
        EXPECT_EQ(std::filesystem::file_size(logPath()), size);

        // A bracket whose first lines fit but whose last do not.
        ASSERT_TRUE(ServerObject::doCmdLogLock());
        ServerObject::doCmdLogNoFlush("START TRANSACTION ");
        ServerObject::doCmdLogNoFlush("update t set a = 1 ");
        ServerObject::doCmdLogNoFlush(large.c_str());
        ServerObject::doCmdLogNoFlush("COMMIT ");
        EXPECT_FALSE(ServerObject::doLogFlush());
        // The lines that fitted are taken back too: a START without its COMMIT must not remain for
        // the replay.
        EXPECT_EQ(std::filesystem::file_size(logPath()), size);
    }
    // With room again the log goes on after its last whole line.
    ASSERT_EQ(ServerObject::doCmdLog(large.c_str()), ServerObject::LogResult::Logged);
    std::vector<std::string> lines = replay();
    // The 20 filler lines and the one statement logged after the limit was lifted; none of the
    // failed ones appears.
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(lines.back(), large);
}

TEST_F(CommandLogTest, AnUnwritableOperationFileFailsTheTickUntilItCanBeWritten) {
    std::string dir = root.file("db");
    // The directory does not exist yet, so the operation file cannot be created until it is made
    // further down.
    ServerObject::setOperationFilePath((dir + "/operation").c_str());
    EXPECT_FALSE(ServerObject::tickOperation());
    EXPECT_EQ(ServerObject::operationNumber(), 0) << "the counter waits for its file";
    // The statement is still logged, for the replay, but reported as failed.
    EXPECT_EQ(ServerObject::doCmdLog("delete from t "), ServerObject::LogResult::Failed);
    EXPECT_EQ(replay(), std::vector<std::string>{"delete from t "});
    EXPECT_NE(messageLog().find("&ABORT - shop: Could not write the operation file: the change is not recorded.\n"),
              std::string::npos);

    std::filesystem::create_directory(dir);
    // Nothing has to be opened again: the path is tried anew on each tick, and the counter goes
    // from 0 to 1 as if the failed attempts had not happened.
    EXPECT_TRUE(ServerObject::tickOperation());
    EXPECT_EQ(ServerObject::operationNumber(), 1);
    EXPECT_EQ(qvtest::readFile(dir + "/operation"), "1\n");
}

} // namespace
} // namespace qv
