// Read permissions a thread keeps unused between searches: given back
// before the thread waits for any table lock, so they never stand in a wait
// of their own thread or in a cycle of waits; only the waiting thread's.
#include "storage/KeptReads.h"
#include "storage/Table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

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
