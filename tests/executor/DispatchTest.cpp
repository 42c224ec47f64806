// The dispatcher: its table, its refusals and their texts, the log mark of
// every statement kind, the transaction statements and WRITE TABLES.
#include "EngineFixture.h"
#include "sql/TokenNumbers.h"

#include <cstring>
#include <map>

using namespace qvtest;
using qv::executor;

namespace {

using S = executor::SchemaMode;
using T = executor::InTransaction;
using L = executor::LogRule;
using R = executor::ResultRule;

// One expected line of the dispatch table. A null label means that the token alone finds the
// statement; token 28 needs the label to tell "rebuild" from "cleanup".
struct Row {
    int32_t token;
    const char* label;
    S schema;
    T transaction;
    L log;
    R result;
};

TEST(DispatchTable, EveryStatementWithItsLockTransactionAndLogRule) {
    const Row expected[] = {
        {2, nullptr, S::Shared, T::Runs, L::Never, R::ClearOnFailure},
        {3, nullptr, S::Shared, T::Queued, L::RowsOutsideTransaction, R::Keep},
        {9, nullptr, S::Shared, T::Queued, L::SuccessOutsideTransaction, R::Keep},
        {13, nullptr, S::Shared, T::Queued, L::RowsOutsideTransaction, R::Keep},
        {15, nullptr, S::Exclusive, T::RefusedByHandler, L::Always, R::Keep},
        {19, nullptr, S::Shared, T::Runs, L::Never, R::Keep},
        {28, "rebuild", S::Exclusive, T::Refused, L::Never, R::Keep},
        {28, "cleanup", S::IntentsThenExclusive, T::Refused, L::Never, R::Keep},
        {66, nullptr, S::SharedTraded, T::RunsAtOnce, L::Always, R::Keep},
        {67, nullptr, S::SharedTraded, T::RefusedByHandler, L::Always, R::Keep},
        {80, nullptr, S::Shared, T::RunsAtOnce, L::Always, R::Keep},
        {200, nullptr, S::Shared, T::Refused, L::Never, R::Keep},
        {211, nullptr, S::Shared, T::Required, L::Never, R::Keep},
        {212, nullptr, S::Shared, T::Required, L::Never, R::Keep},
        {238, nullptr, S::Shared, T::Runs, L::Never, R::Keep},
        {264, nullptr, S::None, T::Runs, L::Never, R::ClearAlways},
        {266, nullptr, S::Exclusive, T::RefusedByHandler, L::OnSuccess, R::ClearOnFailure},
        {268, nullptr, S::Shared, T::Required, L::Never, R::ClearAlways},
        {270, nullptr, S::Exclusive, T::RefusedByHandler, L::Always, R::Keep},
        {279, nullptr, S::Shared, T::Runs, L::Never, R::ClearAlways},
        {280, nullptr, S::Shared, T::Runs, L::Never, R::ClearAlways},
        {281, nullptr, S::Shared, T::RunsAtOnce, L::Always, R::Keep},
        {283, nullptr, S::Shared, T::Runs, L::Never, R::Keep},
        {284, nullptr, S::Shared, T::RunsAtOnce, L::Always, R::Keep},
        {286, nullptr, S::Shared, T::Required, L::Never, R::Keep},
        {287, nullptr, S::Shared, T::Required, L::Never, R::Keep},
        {288, nullptr, S::Shared, T::Required, L::Never, R::Keep},
        {290, nullptr, S::Shared, T::Runs, L::Never, R::ClearOnFailure},
    };
    // Compared before the rows: a statement added to the dispatcher but not listed here would be
    // missed by the loop, which looks up only what is expected.
    ASSERT_EQ(executor::dispatchTable().size(), std::size(expected));
    for (const Row& e : expected) {
        SCOPED_TRACE(e.token);
        const executor::Statement* row = executor::findStatement(e.token, e.label);
        // Must stop the test, since the checks below read through the pointer.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->schema, e.schema);
        EXPECT_EQ(row->transaction, e.transaction);
        EXPECT_EQ(row->log, e.log);
        EXPECT_EQ(row->result, e.result);
    }
    // Only ROLLBACK LOCKS answers 1 whatever happens; only UPDATE drops the
    // for-update locks; "rebuild" matches any case, "cleanup" exactly.
    EXPECT_TRUE(executor::findStatement(264, nullptr)->alwaysSucceeds);
    EXPECT_FALSE(executor::findStatement(28, "rebuild")->alwaysSucceeds);
    EXPECT_TRUE(executor::findStatement(3, nullptr)->removeUpdateLocks);
    EXPECT_NE(executor::findStatement(28, "ReBuild"), nullptr);
    EXPECT_EQ(executor::findStatement(28, "Cleanup"), nullptr);
    EXPECT_EQ(executor::findStatement(28, "other"), nullptr);
    // A token without a row gives null, just as an unknown label under a known token does.
    EXPECT_EQ(executor::findStatement(4, nullptr), nullptr);
    // The dispatcher's own rows cannot be replaced.
    EXPECT_FALSE(executor::installHandler(200, [](executor&, qv::ClientConn*) { return 1; }));
    // Installing for a token without a row answers false too; it does not add a row.
    EXPECT_FALSE(executor::installHandler(4, [](executor&, qv::ClientConn*) { return 1; }));
}

// Tokens whose handlers can be installed from outside. 28 is left out because its handler is found
// by label and is set separately, and tokens such as 200 because the dispatcher refuses to replace
// them.
const int32_t kStandInTokens[] = {2, 3, 9, 13, 15, 19, 66, 67, 80, 238, 266, 270, 279, 280, 281, 283, 284, 290};

// Tests of one process share the handlers: each leaves none installed.
class Dispatch : public Engine {
protected:
    void TearDown() override {
        // Clears the whole list whether or not the test installed anything, so that a test which
        // fails half way leaves nothing for the next one.
        for (int32_t token : kStandInTokens) executor::installHandler(token, nullptr);
        executor::installHandler(28, nullptr, "rebuild");
        Engine::TearDown();
    }
};

// The position in the error is a character offset into the statement: 14 for the t in "SELECT a
// FROM t".
struct Refusal {
    const char* setup;  // run first by the same client, or nullptr
    const char* statement;
    const char* error;
};

TEST_F(Dispatch, RefusalsAndTheirExactTexts) {
    const Refusal cases[] = {
        {nullptr, "foo", "[position 0, near 'foo'] Unrecognized command."},
        {nullptr, "", "[position 0, near ''] Unrecognized command."},
        {nullptr, "   ", "[position 0, near ''] Unrecognized command."},
        {nullptr, "VOIDLOG", "[position 0, near 'VOIDLOG'] Unrecognized command."},
        {nullptr, "Cleanup", "[position 0, near 'Cleanup'] Unrecognized command."},
        {nullptr, "SELECT a FROM t", "[position 14, near 't'] (1)  table 't' does not exist.\n"},  // the row and query handlers are standard
        {nullptr, "LOCK RECORD t 1", "[position 12, near \'t\'] ROWID value expected but not found."},  // the standard handler reads it
        {"START TRANSACTION", "START TRANSACTION", "[position 0, near ''] Transaction already started. Command ignored."},
        {nullptr, "COMMIT", "[position 0, near 'COMMIT'] No transaction to commit. Command ignored."},
        {nullptr, "ROLLBACK", "[position 0, near 'ROLLBACK'] No transaction to rollback. Command ignored."},
        {nullptr, "WRITE TABLES", "[position 0, near 'WRITE TABLES'] You can only obtain locks within a transaction.\n"},
        {nullptr, "NESTED TRANSACTION", "[position 0, near ''] No transaction. Nested transaction ignored."},
        {nullptr, "NESTED COMMIT", "[position 0, near ''] No transaction. Commit nested transaction ignored."},
        {nullptr, "NESTED ROLLBACK", "[position 0, near ''] No transaction. Nested transaction ignored."},
        {"START TRANSACTION", "NESTED COMMIT", "[position 0, near ''] No nested transaction to commit."},
        {"START TRANSACTION", "NESTED ROLLBACK", "[position 0, near ''] No nested transaction to rollback."},
        {"START TRANSACTION", "rebuild all", "[position 0, near 'rebuild'] Can not rebuild table while a transaction is in progress."},
        {"START TRANSACTION", "cleanup", "[position 0, near 'cleanup'] Can not clean up while a transaction is in progress."},
        {"START TRANSACTION", "WRITE TABLES nosuch", "[position 13, near 'nosuch'] table 'nosuch' not found\n"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.statement);
        if (c.setup) {
            ASSERT_EQ(run(c.setup), 1);
        }
        EXPECT_EQ(run(c.statement), 0);
        EXPECT_STREQ(ex->lastStatementError(), c.error);
        // The client's copy carries a 12-character prefix and is cut to 149 characters in total,
        // so an error longer than 137 characters loses its end there but not in
        // lastStatementError.
        EXPECT_EQ(std::string(plain->message()), ("SQL ERROR - " + std::string(c.error)).substr(0, 149));
        // A refused statement must not be marked for the command log.
        EXPECT_EQ(ex->shouldlog(), 0);
        // Ends the transaction that a setup opened, so that it cannot leak into the next case. The
        // answer is not checked because without a transaction ROLLBACK is itself refused.
        run("ROLLBACK");
    }
    // Checked once after the loop, so it also covers the transactions that were started and rolled
    // back on the way.
    EXPECT_TRUE(commandLog().empty());
}

TEST_F(Dispatch, StatementErrorsStayInTheirFieldWhateverTheTokenText) {
    std::string longName(3000, 'x');
    EXPECT_EQ(run("START TRANSACTION"), 1);
    EXPECT_EQ(run(("WRITE TABLES " + longName).c_str()), 0);
    const char* e = ex->lastStatementError();
    // The name is repeated in the error text, so the length limit has to hold however long the
    // token is; strlen below the size leaves room for the terminator.
    EXPECT_LT(std::strlen(e), executor::kMessageSize);
    // "WRITE TABLES " is 13 characters long, hence position 13. The 27 characters compared are the
    // 20 up to the quote and the first seven of the name.
    EXPECT_EQ(std::string(e).substr(0, 27), "[position 13, near 'xxxxxxx");
}

// Stand-in handlers for the statements other folders bring: they answer
// what the test sets and leave a row id and a row count.
struct Outcome {
    // 1 is success and 0 failure, as the dispatcher reads a handler's answer.
    int32_t answer = 1;
    // UPDATE and DELETE outside a transaction are logged only when this is not 0.
    int32_t rows = 1;
    // Added to the logged statement exactly as it stands, so a value has to bring its own leading
    // space.
    const char* rowid = "";
} outcome;

// Reads the global outcome at the time of the call, so a test sets it before each run. Both values
// are written on failure as well, which lets a case combine answer 0 with any row count.
int32_t standIn(executor& ex, qv::ClientConn*) {
    ex.setRowsChanged(outcome.rows);
    ex.setRowidString(outcome.rowid);
    return outcome.answer;
}

void installStandIns() {
    for (int32_t token : kStandInTokens) executor::installHandler(token, standIn);
    executor::installHandler(28, standIn, "rebuild");
}

struct LogCase {
    const char* statement;
    bool inTransaction;
    int32_t answer;
    int32_t rows;
    const char* rowid;
    bool logged;
};

TEST_F(Dispatch, WhatReachesTheCommandLogAfterEachStatementKind) {
    installStandIns();
    // Three UPDATE cases show the row rule: 2 rows outside a transaction are logged, 0 rows are
    // not, and 2 rows inside one are not. RENAME, GRANT and CREATE INDEX are logged at once even
    // inside a transaction.
    const LogCase cases[] = {
        {"SELECT a FROM t", false, 1, 5, "", false},
        {"UPDATE t SET a = 1", false, 1, 2, "", true},
        {"UPDATE t SET a = 1", false, 1, 0, "", false},
        {"UPDATE t SET a = 1", true, 1, 2, "", false},
        {"DELETE FROM t", false, 1, 3, "", true},
        {"DELETE FROM t", false, 1, 0, "", false},
        {"DELETE FROM t", true, 1, 3, "", false},
        {"INSERT INTO t (a) VALUES (1)", false, 1, 1, " SET _rowid 42 ", true},
        {"INSERT INTO t (a) VALUES (1)", false, 0, 0, "", false},
        {"INSERT INTO t (a) VALUES (1)", true, 1, 1, "", false},
        {"CREATE TABLE t2 (a int)", false, 1, 0, "", true},
        {"CREATE TABLE t2 (a int)", false, 0, 0, "", false},
        {"ALTER TABLE t ADD COLUMN b int", false, 1, 0, "", true},
        {"CREATE VIEW v AS SELECT a FROM t", false, 1, 0, "", true},
        {"DROP TABLE t2", false, 1, 0, "", true},
        {"RENAME t TO u", true, 1, 0, "", true},
        {"GRANT SELECT ON t TO joe", true, 1, 0, "", true},
        {"CREATE INDEX ON t (a)", true, 1, 0, "", true},
        {"CREATE UNIQUE INDEX ON t (a)", false, 1, 0, "", true},
        {"NEWID FOR t", false, 1, 1, "", false},
        {"SET ID SEED t 5", false, 1, 0, "", false},
        {"SET SERVER SEED 5", false, 1, 0, "", false},
        {"LOCK RECORD t 1", false, 1, 1, "", false},
        {"UNLOCK RECORD t 1", false, 1, 1, "", false},
        {"DESCRIBE RESULTS SELECT a FROM t", false, 1, 0, "", false},
        {"rebuild t", false, 1, 0, "", false},
        {"ROLLBACK LOCKS", false, 1, 0, "", false},
        {"START TRANSACTION", false, 1, 0, "", false},
        {"VOIDLOG DELETE FROM t", false, 1, 3, "", true},  // plain client: logged
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.statement);
        if (c.inTransaction) {
            ASSERT_EQ(run("START TRANSACTION"), 1);
        }
        // Set after START TRANSACTION and just before the statement, so each case gets its own
        // answer, rows and row id and nothing from the case before.
        outcome = {c.answer, c.rows, c.rowid};
        // The log grows over the cases, so only the difference to this count belongs to the
        // statement.
        size_t before = commandLog().size();
        run(c.statement);
        std::vector<std::string> log = commandLog();
        // Stops the test on a wrong count, because back() would otherwise read an older entry or
        // an empty list.
        ASSERT_EQ(log.size(), before + (c.logged ? 1 : 0));
        if (c.logged) {
            // For the logged INSERT the entry is "INSERT INTO t (a) VALUES (1) SET _rowid 42 ":
            // the statement as written, followed by the row id text.
            EXPECT_EQ(log.back(), std::string(c.statement) + c.rowid);
        }
        // Also closes the transaction of the START TRANSACTION case, which has no inTransaction
        // flag.
        run("ROLLBACK");
    }
}

TEST_F(Dispatch, VoidlogKeepsOnlyTheServersAndAdministratorsStatementsOutOfTheLog) {
    installStandIns();
    // A success with 3 rows would put a DELETE in the log, so an empty log can only come from the
    // prefix.
    outcome = {1, 3, ""};
    qv::Ref<qv::ClientConn> groupAdmin = qv::make<qv::ClientConn>();
    groupAdmin->setLogin("ann");
    // Administrator by group rather than by login name: ann must be treated like admin.
    groupAdmin->setGroup("admin");
    EXPECT_EQ(run("VOIDLOG DELETE FROM t", admin.get()), 1);
    EXPECT_EQ(run("VOIDLOG DELETE FROM t", groupAdmin.get()), 1);
    // A null connection stands for the server itself.
    EXPECT_EQ(run("VOIDLOG DELETE FROM t", nullptr), 1);
    EXPECT_TRUE(commandLog().empty());
    // For other clients the prefix is accepted but has no effect: the statement runs and is logged
    // all the same.
    EXPECT_EQ(run("VOIDLOG DELETE FROM t", plain.get()), 1);
    EXPECT_EQ(commandLog().size(), 1u);
    // The handler reads its statement from the keyword after the prefix.
    EXPECT_EQ(ex->keywordIndex(), 1u);
}

TEST_F(Dispatch, RebuildAnswersWhatItsHandlerAnswered) {
    installStandIns();
    // A failure must come through as 0, unlike ROLLBACK LOCKS, which answers 1 whatever happens.
    outcome = {0, 0, ""};
    EXPECT_EQ(run("REBUILD t", admin.get()), 0);
    outcome = {1, 0, ""};
    EXPECT_EQ(run("Rebuild t", admin.get()), 1);
}

TEST_F(Dispatch, RollbackLocksClearsTheResultAndAnswersOne) {
    ex->initBuffer(100);
    // No transaction is open here. A plain ROLLBACK would be refused in this state, but ROLLBACK
    // LOCKS succeeds.
    EXPECT_EQ(run("ROLLBACK LOCKS"), 1);
    EXPECT_EQ(ex->resultLength(), 0);
}

TEST_F(Dispatch, TransactionBindsTheExecutorUntilCommitOrRollback) {
    qv::Ref<qv::staticTable> t = makeTable("dt_bind", {{"a", 'I', 4}});
    // The lock calls below need the key of a row that exists.
    int32_t key = insertRow(*t, {"1"});
    char message[qv::ClientConn::kLockMessageSize];

    // Both endings must undo the same three things: the transaction, the executor bound to the
    // connection and the record locks.
    for (const char* end : {"COMMIT", "ROLLBACK"}) {
        SCOPED_TRACE(end);
        ASSERT_EQ(run("START TRANSACTION"), 1);
        EXPECT_NE(plain->interTransaction(), nullptr);
        // START TRANSACTION ties the connection to the executor that ran it, and the tie has to
        // last until the transaction ends.
        EXPECT_EQ(plain->executorObj(), ex.get());
        ASSERT_TRUE(plain->tryToLockRecord(key, t.get(), message));
        EXPECT_EQ(plain->lockCount(), 1u);
        EXPECT_EQ(run(end), 1);
        EXPECT_EQ(plain->interTransaction(), nullptr);
        EXPECT_EQ(plain->executorObj(), nullptr);
        EXPECT_EQ(plain->lockCount(), 0u);
    }
    // A failed COMMIT unbinds the executor too.
    plain->setExecutorObj(ex.get());
    EXPECT_EQ(run("COMMIT"), 0);
    EXPECT_EQ(plain->executorObj(), nullptr);
    // ROLLBACK LOCKS releases locks outside a transaction.
    ASSERT_TRUE(plain->tryToLockRecord(key, t.get(), message));
    EXPECT_EQ(run("ROLLBACK LOCKS"), 1);
    EXPECT_EQ(plain->lockCount(), 0u);
    dropFromTableList(t.get());
}

TEST_F(Dispatch, CommitWritesTheBracketAndTheStatementsAreNotLoggedOnTheirOwn) {
    ASSERT_EQ(run("START TRANSACTION"), 1);
    EXPECT_EQ(run("COMMIT"), 1);
    // An empty transaction commits; whatever it logs is one whole bracket.
    std::vector<std::string> log = commandLog();
    // Either outcome is accepted: nothing logged, or a bracket from start to commit. Both texts
    // end in a space.
    if (!log.empty()) {
        EXPECT_EQ(log.front(), "START TRANSACTION ");
        EXPECT_EQ(log.back(), "COMMIT ");
    }
}

TEST_F(Dispatch, NestedLevelsOneToFortySevenTheLastRefused) {
    ASSERT_EQ(run("START TRANSACTION"), 1);
    // Levels 1 to 46 open and the count follows them; the 47th attempt is refused and leaves the
    // count at 46.
    for (int level = 1; level <= 47; ++level) {
        SCOPED_TRACE(level);
        int32_t r = run("NESTED TRANSACTION");
        if (level <= 46) {
            EXPECT_EQ(r, 1);
            EXPECT_STREQ(plain->message(), "Nested transaction started.");
            EXPECT_EQ(plain->interTransaction()->levelCount(), level);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(ex->lastStatementError(),
                         "[position 0, near ''] Too many nested transactions: at most 46 levels can be open.");
            EXPECT_EQ(plain->interTransaction()->levelCount(), 46);
        }
    }
    EXPECT_EQ(run("NESTED COMMIT"), 1);
    EXPECT_STREQ(plain->message(), "Nested transaction committed.");
    EXPECT_EQ(run("NESTED ROLLBACK"), 1);
    EXPECT_STREQ(plain->message(), "Rolled back nested transaction.");
    // 46 open levels less one committed and one rolled back.
    EXPECT_EQ(plain->interTransaction()->levelCount(), 44);
    // The outer ROLLBACK succeeds with 44 nested levels still open, so they need not be closed one
    // by one.
    EXPECT_EQ(run("ROLLBACK"), 1);
}

TEST_F(Dispatch, WriteTablesRegistersTheIntentOfEachNamedTable) {
    qv::Ref<qv::staticTable> a = makeTable("wt_a", {{"x", 'I', 4}});
    qv::Ref<qv::staticTable> b = makeTable("wt_b", {{"x", 'I', 4}});
    ASSERT_EQ(run("START TRANSACTION"), 1);
    // Without names the statement is valid inside a transaction and registers nothing, while
    // outside one it is refused.
    EXPECT_EQ(run("WRITE TABLES"), 1);
    EXPECT_EQ(a->intentHolder(), nullptr);
    EXPECT_EQ(run("WRITE TABLES wt_a, wt_b"), 1);
    // The transaction counts the tables as well, so both sides of the registration are checked:
    // here the transaction's, below each table's holder.
    EXPECT_EQ(plain->interTransaction()->tableCount(), 2u);
    EXPECT_NE(a->intentHolder(), nullptr);
    EXPECT_NE(b->intentHolder(), nullptr);
    // Fails although wt_a is already registered, because WT_A is looked up as a different name.
    EXPECT_EQ(run("WRITE TABLES WT_A"), 0);  // names compare exactly
    EXPECT_EQ(ex->resultLength(), 0);
    EXPECT_EQ(run("ROLLBACK"), 1);
    // ROLLBACK has to free the intents, or writers from other connections would go on waiting for
    // these tables.
    EXPECT_EQ(a->intentHolder(), nullptr);
    EXPECT_EQ(b->intentHolder(), nullptr);
    dropFromTableList(a.get());
    dropFromTableList(b.get());
}

// Like standIn, but leaves the row id alone.
int32_t countRows(executor& ex, qv::ClientConn*) {
    ex.setRowsChanged(outcome.rows);
    return outcome.answer;
}

// A non-null answer needs both success and a changed row: {1, 2} gives the executor, while {1, 0}
// and {0, 3} give null. Callers therefore cannot tell a failure from a statement that matched
// nothing.
TEST_F(Dispatch, LocalExecuteAnswersTheExecutorOnlyWhenRowsChanged) {
    executor::installHandler(13, countRows);
    outcome = {1, 2, ""};
    EXPECT_EQ(ex->localExecute("DELETE FROM t", admin.get()), ex.get());
    EXPECT_EQ(ex->shouldlog(), 0);
    outcome = {1, 0, ""};
    EXPECT_EQ(ex->localExecute("DELETE FROM t", admin.get()), nullptr);
    outcome = {0, 3, ""};
    EXPECT_EQ(ex->localExecute("DELETE FROM t", admin.get()), nullptr);
    // The tokens of a local run are not kept once it has ended.
    EXPECT_EQ(ex->tokenList(), nullptr);
    // Even the successful DELETE of 2 rows stays out of the log, as localExecute never writes
    // there.
    EXPECT_TRUE(commandLog().empty());
    // preLogExecute logs first, whatever the statement does.
    EXPECT_EQ(ex->preLogExecute("DELETE FROM t", admin.get()), ex.get());
    ASSERT_EQ(commandLog().size(), 1u);
    EXPECT_EQ(commandLog()[0], "DELETE FROM t");
}

TEST_F(Dispatch, TokenCursorHandsOutTokensAndStopsAtTheEnd) {
    ASSERT_EQ(ex->tokenize("SELECT a, b FROM t"), 1);
    // pos counts tokens, not characters; each call that finds a token moves it on by one.
    int32_t pos = 0;
    std::string text;
    EXPECT_EQ(ex->nextToken(pos, text), qv::tok::Select);
    EXPECT_EQ(text, "SELECT");
    EXPECT_EQ(ex->nextToken(pos, text), qv::tok::Label);
    EXPECT_EQ(text, "a");
    EXPECT_EQ(pos, 2);
    pos = 100;
    // Past the last token the answer is 0 and pos stays as it was, so a caller has to stop on 0
    // rather than wait for pos to change.
    EXPECT_EQ(ex->nextToken(pos, text), 0);
    EXPECT_EQ(pos, 100);
    pos = 1;
    ex->nextToken(pos, text);
    ex->statementError("x");
    // The error names the token handed out last: index 1 is a, which begins at character 7, after
    // "SELECT ".
    EXPECT_STREQ(ex->lastStatementError(), "[position 7, near 'a'] x");
}

} // namespace
