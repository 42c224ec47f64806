// The reader and writer lock of a table: FIFO write intents, readers beside
// an intent, the write lock, and intents claimed through transactions,
// including the wait that would never end; read permissions kept between
// searches.
#include "StoredTableFixture.h"

#include "core/ClientConn.h"
#include "storage/InterTransaction.h"
#include "storage/KeptReads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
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

// The intent passes straight to the head of the queue, which may be
// spinning, asleep, or just going to sleep: every round must get it exactly
// once, one writer at a time, whether it ends with the write lock or with
// the intent given back.
TEST(TableMonitor, HandedOverIntentsKeepWritersApartAndLoseNoRound) {
    Table t;
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long rounds = 0;  // changed only while the intent is held
    std::vector<Ref<QVObject>> writers;
    for (int w = 0; w < kThreads; ++w) writers.push_back(make<QVObject>());
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w) {
        threads.emplace_back([&, w] {
            QVObject* me = writers[static_cast<size_t>(w)].get();
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_TRUE(t.fwantsToWrite(me));
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                EXPECT_EQ(t.intentHolder(), me);
                ++rounds;
                // Now and then a long hold, so that the queue's head spins
                // out and sleeps before it is handed the intent.
                if ((i + w) % 97 == 0) std::this_thread::sleep_for(200us);
                inside.fetch_sub(1);
                if (i % 2 == 0) {
                    ASSERT_TRUE(t.fobtainWriteLock());
                    t.releaseWriteLock();
                } else {
                    t.cancelWantsToWrite();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(rounds, static_cast<long>(kThreads) * kRounds);
    EXPECT_TRUE(t.modifySchemaCanWrite());
    EXPECT_EQ(t.queuedWriters(), 0);
    EXPECT_EQ(t.intentHolder(), nullptr);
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

// --- Read permissions a thread keeps unused between searches (KeptReads.h):
// given back before the thread waits for any table lock, so they never stand
// in a wait of their own thread or in a cycle of waits; only the waiting
// thread's go.

// A thread waiting for ever cannot be joined: end the process with a failure.
template <class T>
void mustEnd(std::future<T>& f, const char* what) {
    if (f.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << what << " waits for its own kept read permission";
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// Keeps the read permission of one table, as a correlated sub-query does
// between two searches.
class Keeper final : public KeptReads::Holder {
public:
    explicit Keeper(Table& t) : table_(t) {}
    void keep() {
        if (!held_) {
            table_.fobtainReadPermission();
            KeptReads::add(this);
        }
        held_ = true;
        inUse_ = false;
    }
    void use() { inUse_ = true; }
    // Gives the permission back itself (as at the statement's end).
    void end() {
        if (!held_) return;
        KeptReads::remove(this);
        table_.releaseReadPermission();
        held_ = false;
    }
    bool giveBackKeptReads() override {
        if (inUse_) return false;
        table_.releaseReadPermission();
        held_ = false;
        ++givenBack_;
        return true;
    }
    bool held() const { return held_; }
    int givenBack() const { return givenBack_; }

private:
    Table& table_;
    bool held_ = false;
    bool inUse_ = false;
    int givenBack_ = 0;
};

TEST(KeptReads, GoBackBeforeTheirThreadWaitsForTheWriteLockOrTheIntent) {
    // Each wait of the thread that keeps the read of t: without giving it
    // back first, the write lock would wait for that thread itself.
    struct Case {
        const char* wait;
        std::function<void(Table&, QVObject*)> run;
    };
    const std::vector<Case> cases = {
        {"write lock",
         [](Table& t, QVObject* me) {
             ASSERT_TRUE(t.fwantsToWrite(me));
             ASSERT_TRUE(t.fobtainWriteLock());
             t.releaseWriteLock();
         }},
        {"intent", [](Table& t, QVObject* me) {
             ASSERT_TRUE(t.fwantsToWrite(me));
             t.cancelWantsToWrite();
         }},
    };
    for (const Case& c : cases) {
        Table t;
        auto me = make<QVObject>();
        auto done = std::async(std::launch::async, [&] {
            Keeper keeper(t);
            keeper.keep();
            EXPECT_EQ(t.threadsReading(), 1) << c.wait;
            c.run(t, me.get());
            EXPECT_FALSE(keeper.held()) << c.wait;
            EXPECT_EQ(keeper.givenBack(), 1) << c.wait;
            // Kept again, then in use: a wait leaves it held.
            keeper.keep();
            keeper.use();
            KeptReads::giveBackAll();
            EXPECT_TRUE(keeper.held()) << c.wait;
            EXPECT_EQ(keeper.givenBack(), 1) << c.wait;
            keeper.end();
        });
        mustEnd(done, c.wait);
        EXPECT_EQ(t.threadsReading(), 0) << c.wait;
    }
}

TEST(KeptReads, GoBackBeforeAReadWaitsForAnotherTablesWriteLock) {
    // A writer of b waits for the readers of a (a transaction's commit
    // taking its write locks one table after the other would), the keeper
    // of a's read waits to read b: the cycle ends because a's read goes back.
    Table a, b;
    auto writer = make<QVObject>();
    ASSERT_TRUE(b.fwantsToWrite(writer.get()));
    ASSERT_TRUE(b.fobtainWriteLock());
    std::promise<void> kept;
    auto reader = std::async(std::launch::async, [&] {
        Keeper keeper(a);
        keeper.keep();
        kept.set_value();
        b.fobtainReadPermission();  // waits for b's write lock
        b.releaseReadPermission();
        return keeper.givenBack();
    });
    kept.get_future().wait();
    // Only the reader's wait gives a's read back; then a's writer can go.
    ASSERT_TRUE(waitFor([&] { return a.threadsReading() == 0; }));
    ASSERT_TRUE(a.fwantsToWrite(writer.get()));
    ASSERT_TRUE(a.fobtainWriteLock());
    a.releaseWriteLock();
    b.releaseWriteLock();
    mustEnd(reader, "the reader");
    EXPECT_EQ(reader.get(), 1);
}

TEST(KeptReads, AnotherThreadsWaitLeavesThemKept) {
    Table a, other;
    Keeper keeper(a);
    keeper.keep();
    auto writer = std::async(std::launch::async, [&] {
        auto me = make<QVObject>();
        if (!other.fwantsToWrite(me.get()) || !other.fobtainWriteLock()) return false;
        other.releaseWriteLock();
        return true;
    });
    mustEnd(writer, "the other thread");
    EXPECT_TRUE(writer.get());
    EXPECT_TRUE(keeper.held());
    EXPECT_EQ(a.threadsReading(), 1);
    keeper.end();
    EXPECT_EQ(a.threadsReading(), 0);
}

} // namespace
} // namespace qv
