// The reader and writer lock of a table: FIFO write intents, readers beside
// an intent, the write lock, and intents claimed through transactions,
// including the wait that would never end.
#include "StoredTableFixture.h"

#include "core/ClientConn.h"
#include "storage/InterTransaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
// Waits until pred holds, at most 10 seconds.
bool waitFor(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(TableMonitor, QueuedWritersTakeTheIntentInArrivalOrder) {
    Table t;
    auto holder = make<QVObject>();
    ASSERT_TRUE(t.fwantsToWrite(holder.get()));
    std::mutex m;
    std::vector<int> order;
    std::vector<Ref<QVObject>> writers;
    std::vector<std::thread> threads;
    for (int w = 1; w <= 3; ++w) {
        writers.push_back(make<QVObject>());
        QVObject* me = writers.back().get();
        threads.emplace_back([&, w, me] {
            ASSERT_TRUE(t.fwantsToWrite(me));
            {
                std::lock_guard guard(m);
                order.push_back(w);
            }
            EXPECT_EQ(t.intentHolder(), me);
            t.cancelWantsToWrite();
        });
        // The next writer arrives only once this one is queued.
        ASSERT_TRUE(waitFor([&] { return t.queuedWriters() == w; }));
    }
    t.cancelWantsToWrite();
    for (auto& th : threads) th.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(t.modifySchemaCanWrite());
}

TEST(TableMonitor, AReaderEntersBesideTheIntentButNotBesideTheWriteLock) {
    Table t;
    auto writer = make<QVObject>();
    ASSERT_TRUE(t.fwantsToWrite(writer.get()));
    EXPECT_FALSE(t.modifySchemaCanWrite());
    t.fobtainReadPermission();  // admitted at once
    EXPECT_EQ(t.threadsReading(), 1);
    EXPECT_TRUE(t.releaseReadPermission());

    ASSERT_TRUE(t.fobtainWriteLock());
    std::atomic<bool> entered{false};
    std::thread reader([&] {
        t.fobtainReadPermission();
        entered.store(true);
        t.releaseReadPermission();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered.load());
    t.releaseWriteLock();
    reader.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(t.modifySchemaCanWrite());
}

TEST(TableMonitor, TheWriteLockWaitsForTheLastReader) {
    Table t;
    auto writer = make<QVObject>();
    t.fobtainReadPermission();
    ASSERT_TRUE(t.fwantsToWrite(writer.get()));
    std::atomic<bool> locked{false};
    std::thread w([&] {
        EXPECT_TRUE(t.fobtainWriteLock());
        locked.store(true);
        t.releaseWriteLock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(locked.load());
    t.releaseReadPermission();
    w.join();
    EXPECT_TRUE(locked.load());
}

TEST(TableMonitor, AWriteLockWithoutTheIntentFailsAtOnceWithALogLine) {
    qvtest::storageRoot();
    Table t;
    t.setTableName("unclaimed");
    EXPECT_FALSE(t.fobtainWriteLock());
    EXPECT_NE(qvtest::messageLog().find("table unclaimed: DID NOT SET WantsToWrite"), std::string::npos);
    // A release without a reader resets the count and says so.
    EXPECT_FALSE(t.releaseReadPermission());
    EXPECT_EQ(t.threadsReading(), 0);
}

TEST(TableMonitor, AWaiterThatHoldsTheIntentItselfIsRefused) {
    Table t;
    auto w = make<QVObject>();
    ASSERT_TRUE(t.fwantsToWrite(w.get()));
    EXPECT_FALSE(t.fwantsToWrite(w.get()));
    t.cancelWantsToWrite();
}

class Intents : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::storageRoot();
        t1.setTableName("left");
        t2.setTableName("right");
        a->setLogin("ann");
        b->setLogin("bob");
    }
    Table t1, t2;
    Ref<ClientConn> a = make<ClientConn>();
    Ref<ClientConn> b = make<ClientConn>();
};

TEST_F(Intents, OppositeClaimsOfTwoTransactionsRefuseTheOneThatWouldCloseTheCycle) {
    int before = InterTransaction::transactionCount();
    a->createTransaction();
    b->createTransaction();
    ASSERT_TRUE(a->wantsToWriteLockFor(&t1));
    ASSERT_TRUE(b->wantsToWriteLockFor(&t2));
    std::atomic<bool> aGotIt{false};
    std::thread ta([&] {
        EXPECT_TRUE(a->wantsToWriteLockFor(&t2));
        aGotIt.store(true);
    });
    ASSERT_TRUE(waitFor([&] { return t2.queuedWriters() == 1; }));
    // b's claim would wait for a, which waits for b.
    EXPECT_FALSE(b->wantsToWriteLockFor(&t1));
    EXPECT_NE(std::string(b->message()).find("SQL ERROR - Deadlock"), std::string::npos) << b->message();
    EXPECT_NE(std::string(b->message()).find("'left'"), std::string::npos) << b->message();
    // The transaction is as it was: it still holds its one table.
    ASSERT_NE(b->interTransaction(), nullptr);
    EXPECT_EQ(b->interTransaction()->tableCount(), 1u);
    EXPECT_FALSE(b->interTransaction()->holdsTable(&t1));
    EXPECT_FALSE(aGotIt.load());
    // The client rolls back: a proceeds.
    b->interTransaction()->release();
    ta.join();
    EXPECT_TRUE(aGotIt.load());
    EXPECT_EQ(t2.intentHolder(), a.get());
    a->interTransaction()->release();
    EXPECT_TRUE(t1.modifySchemaCanWrite());
    EXPECT_TRUE(t2.modifySchemaCanWrite());
    EXPECT_EQ(InterTransaction::transactionCount(), before);
}

TEST_F(Intents, ARollbackReleasesAWaitingWriter) {
    a->createTransaction();
    ASSERT_TRUE(a->wantsToWriteLockFor(&t1));
    // A later statement of the same transaction finds the table held.
    ASSERT_TRUE(a->wantsToWriteLockFor(&t1));
    EXPECT_EQ(a->interTransaction()->tableCount(), 1u);
    std::atomic<bool> done{false};
    std::thread tb([&] {
        ASSERT_TRUE(b->wantsToWriteLockFor(&t1));
        ASSERT_TRUE(b->obtainWriteLockFor(&t1));
        b->releaseWriteLockFor(&t1);
        done.store(true);
    });
    ASSERT_TRUE(waitFor([&] { return t1.queuedWriters() == 1; }));
    EXPECT_FALSE(done.load());
    a->interTransaction()->release();
    tb.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(t1.modifySchemaCanWrite());
}

TEST_F(Intents, AnIntentClaimedLastWithoutAChangeGoesBackTheOthersStay) {
    a->createTransaction();
    ASSERT_TRUE(a->wantsToWriteLockFor(&t1));
    a->cancelWantsToWriteFor(&t1);  // an UPDATE that found nothing
    EXPECT_TRUE(t1.modifySchemaCanWrite());
    EXPECT_EQ(a->interTransaction()->tableCount(), 0u);
    ASSERT_TRUE(a->wantsToWriteLockFor(&t1));
    ASSERT_TRUE(a->wantsToWriteLockFor(&t2));
    a->cancelWantsToWriteFor(&t1);  // not the last claimed: kept
    EXPECT_FALSE(t1.modifySchemaCanWrite());
    a->interTransaction()->release();
    EXPECT_TRUE(t1.modifySchemaCanWrite());
    EXPECT_TRUE(t2.modifySchemaCanWrite());
    // Without a transaction the intent goes back at once.
    ASSERT_TRUE(a->wantsToWriteLockFor(&t1));
    a->cancelWantsToWriteFor(&t1);
    EXPECT_TRUE(t1.modifySchemaCanWrite());
}

} // namespace
} // namespace qv
