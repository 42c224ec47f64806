// The schema lock and transactions cannot deadlock: each case would hang
// for ever without its rule; with it every statement ends.
#include "EngineFixture.h"
#include "sql/TokenNumbers.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using namespace qvtest;
using qv::executor;
using namespace std::chrono_literals;

namespace {

// Handlers are plain functions that cannot reach the fixture, so SetUp puts the table here for
// intentWriter; the fixture's Ref holds it.
qv::staticTable* contested = nullptr;
// 0 before the outer statement reaches nestedRunner, 1 once it is inside, 2 when its nested run
// has returned. Atomic because a worker thread sets it while the test thread polls it.
std::atomic<int> nestedStage{0};
std::atomic<int> checkpoints{0};

// A writer outside a transaction: waits for the table's write intent.
int32_t intentWriter(executor&, qv::ClientConn* conn) {
    // Gives the intent back as soon as it is granted, since only the wait matters to these cases;
    // 0 reports that it was not granted.
    if (!conn->wantsToWriteLockFor(contested)) return 0;
    conn->cancelWantsToWriteFor(contested);
    return 1;
}
int32_t schemaChange(executor& ex, qv::ClientConn* conn) {
    if (conn && conn->interTransaction()) return ex.statementError("You can not create tables while in a transaction.");
    return 1;
}
int32_t oneRow(executor& ex, qv::ClientConn*) {
    // localExecute answers null when no row changed, and nestedRunner takes null for failure, so
    // the count must not be 0.
    ex.setRowsChanged(1);
    return 1;
}
// Runs a statement of its own once a schema change is wanted.
int32_t nestedRunner(executor& ex, qv::ClientConn* conn) {
    // Set before the wait: the test starts its schema change on seeing 1, and the loop below then
    // holds the nested run back until that change is pending.
    nestedStage = 1;
    while (!qv::ServerObject::isSchemaChangeWanted()) std::this_thread::sleep_for(1ms);
    // Runs on the thread that already holds the outer statement's shared lock. A second shared
    // lock would queue behind the change, which itself waits for the outer statement to end.
    bool done = ex.localExecute("DELETE FROM t", conn) != nullptr;
    nestedStage = 2;
    return done ? 1 : 0;
}

template <class Pred>
bool waitFor(Pred pred) {
    // At most 5000 sleeps of 1 ms, so a state that is never reached fails the assertion after some
    // five seconds instead of polling on.
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A deadlocked thread cannot be joined: end the process with a failure.
void mustEnd(std::future<int32_t>& f, const char* what) {
    // wait_for leaves the result in the future, so callers can still call get() afterwards.
    if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << what << " deadlocked";
        // _Exit runs no destructors, which is what avoids blocking on the std::async future, but
        // it need not flush streams either; without this the failure text could be lost.
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

class Deadlock : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        table = makeTable("contested", {{"a", 'I', 4}});
        contested = table.get();
        // These replace the handlers for the whole process, not for one executor, so exA, exB and
        // exC all use them.
        executor::installHandler(qv::tok::Update, intentWriter);
        executor::installHandler(qv::tok::CreateTable, schemaChange);
        executor::installHandler(qv::tok::Delete, oneRow);
        executor::installHandler(qv::tok::Select, nestedRunner);
        executor::setCheckpoint([](qv::ClientConn*) { ++checkpoints; });
        // Statements that overlap in time each need an executor of their own; in the tests exA
        // carries the transaction or outer statement, exB the schema change or cleanup, exC the
        // waiting writer.
        for (auto* e : {&exA, &exB, &exC}) {
            *e = qv::make<executor>();
            (*e)->init();
        }
        other = qv::make<qv::ClientConn>();
        other->setLogin("sue");
    }
    void TearDown() override {
        // Handlers go before the table is dropped, because intentWriter still refers to it through
        // contested.
        for (int32_t token : {qv::tok::Update, qv::tok::CreateTable, qv::tok::Delete, qv::tok::Select})
            executor::installHandler(token, nullptr);
        executor::setCheckpoint(nullptr);
        dropFromTableList(table.get());
        if (qv::InterTransaction* t = other->interTransaction()) t->release();
        Engine::TearDown();
    }
    qv::Ref<qv::staticTable> table;
    qv::Ref<executor> exA, exB, exC;
    qv::Ref<qv::ClientConn> other;
};

TEST_F(Deadlock, OpenTransactionPassesAWantedSchemaChange) {
    // The transaction holds the table's intent; a writer waits for it under
    // the shared lock; a schema change is wanted and waits for the writer.
    ASSERT_EQ(run("START TRANSACTION", plain.get(), exA.get()), 1);
    ASSERT_EQ(run("WRITE TABLES contested", plain.get(), exA.get()), 1);
    auto writer = std::async(std::launch::async, [&] { return run("UPDATE contested SET a = 1", other.get(), exC.get()); });
    // One queued writer proves that UPDATE is already waiting under the shared lock; starting the
    // change earlier could let it run first, and the cycle would never form.
    ASSERT_TRUE(waitFor([&] { return table->queuedWriters() == 1; }));
    auto change = std::async(std::launch::async, [&] { return run("CREATE TABLE x (a int)", admin.get(), exB.get()); });
    ASSERT_TRUE(waitFor([] { return qv::ServerObject::isSchemaChangeWanted(); }));
    // COMMIT needs the shared lock: waiting behind the change would wait
    // for ever.
    auto commit = std::async(std::launch::async, [&] { return run("COMMIT", plain.get(), exA.get()); });
    // Checked in the order in which they free each other: COMMIT gives up the intent, the writer
    // then ends and drops the shared lock, and the change can go last.
    mustEnd(commit, "COMMIT");
    mustEnd(writer, "the writer");
    mustEnd(change, "the schema change");
    EXPECT_EQ(commit.get(), 1);
    EXPECT_EQ(writer.get(), 1);
    EXPECT_EQ(change.get(), 1);
    // Neither a pending request nor a counted user may stay behind, or later statements would wait
    // on something that has already ended.
    EXPECT_FALSE(qv::ServerObject::isSchemaChangeWanted());
    EXPECT_EQ(qv::ServerObject::threadsUsingSchema(), 0);
}

TEST_F(Deadlock, NestedRunTakesNoSecondSharedLock) {
    // The stage is shared by the process and may hold 2 from an earlier run, so it is reset before
    // the outer statement starts.
    nestedStage = 0;
    auto outer = std::async(std::launch::async, [&] { return run("SELECT a FROM t", admin.get(), exA.get()); });
    ASSERT_TRUE(waitFor([] { return nestedStage.load() == 1; }));
    auto change = std::async(std::launch::async, [&] { return run("CREATE TABLE x (a int)", other.get(), exB.get()); });
    mustEnd(outer, "the outer statement");
    mustEnd(change, "the schema change");
    EXPECT_EQ(outer.get(), 1);
    // Stage 2 shows that the nested DELETE returned; the outer answer of 1 shows that it also
    // succeeded.
    EXPECT_EQ(nestedStage.load(), 2);
    EXPECT_EQ(change.get(), 1);
    EXPECT_EQ(qv::ServerObject::threadsUsingSchema(), 0);
}

TEST_F(Deadlock, CleanupTakesTheIntentsBeforeItsExclusiveLock) {
    checkpoints = 0;
    ASSERT_EQ(run("START TRANSACTION", plain.get(), exA.get()), 1);
    ASSERT_EQ(run("WRITE TABLES contested", plain.get(), exA.get()), 1);
    auto cleanup = std::async(std::launch::async, [&] { return run("cleanup", admin.get(), exB.get()); });
    // Here the queued writer is cleanup itself, held up by the intent of the open transaction.
    ASSERT_TRUE(waitFor([&] { return table->queuedWriters() == 1; }));
    EXPECT_EQ(checkpoints.load(), 0);
    // Cleanup has not asked for the exclusive lock yet. Holding that lock while waiting for the
    // intent would block COMMIT, the one statement that can release the intent.
    EXPECT_FALSE(qv::ServerObject::isSchemaChangeWanted());
    auto commit = std::async(std::launch::async, [&] { return run("COMMIT", plain.get(), exA.get()); });
    mustEnd(commit, "COMMIT");
    mustEnd(cleanup, "cleanup");
    EXPECT_EQ(commit.get(), 1);
    EXPECT_EQ(cleanup.get(), 1);
    EXPECT_EQ(checkpoints.load(), 1);
    // Cleanup must also hand back the intents it took, or the next writer would wait for them.
    EXPECT_EQ(table->intentHolder(), nullptr);
}

TEST_F(Deadlock, SchemaChangeInsideATransactionIsRefusedWithoutWaiting) {
    // The transaction holds the intent a writer waits for under the shared
    // lock; its own CREATE TABLE must not wait for the exclusive lock.
    ASSERT_EQ(run("START TRANSACTION", plain.get(), exA.get()), 1);
    ASSERT_EQ(run("WRITE TABLES contested", plain.get(), exA.get()), 1);
    auto writer = std::async(std::launch::async, [&] { return run("UPDATE contested SET a = 1", other.get(), exC.get()); });
    ASSERT_TRUE(waitFor([&] { return table->queuedWriters() == 1; }));
    auto create = std::async(std::launch::async, [&] { return run("CREATE TABLE x (a int)", plain.get(), exA.get()); });
    // The writer is still waiting at this point, as the intent is released only by the COMMIT
    // below; the refusal therefore came without the lock.
    mustEnd(create, "CREATE TABLE inside the transaction");
    EXPECT_EQ(create.get(), 0);
    EXPECT_FALSE(qv::ServerObject::isSchemaChangeWanted());
    auto commit = std::async(std::launch::async, [&] { return run("COMMIT", plain.get(), exA.get()); });
    mustEnd(commit, "COMMIT");
    mustEnd(writer, "the writer");
    EXPECT_EQ(writer.get(), 1);
}

TEST_F(Deadlock, CleanupNeedsTheSchemaRight) {
    qv::Ref<qv::staticTable> sys = makeTable("_SYS_TABLES", {{"name", 'C', 50}});
    // The permission is given to admin alone, so the plain client, joe, is refused while admin can
    // clean up.
    ASSERT_TRUE(sys->newPermission("admin", 1, 1, 1, 1));
    checkpoints = 0;
    EXPECT_EQ(run("cleanup", plain.get()), 0);
    EXPECT_STREQ(ex->lastStatementError(),
                 "[position 0, near 'cleanup'] error: user joe does not have permission to clean up the database.");
    EXPECT_EQ(run("cleanup", admin.get()), 1);
    // A total of 1 after both runs shows that the refused cleanup never reached the checkpoint.
    EXPECT_EQ(checkpoints.load(), 1);
    dropFromTableList(sys.get());
}

} // namespace
