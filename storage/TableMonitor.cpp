// The reader and writer lock of a table: read permissions, the FIFO write
// intent and the write lock (Table.h), and the process-wide record of who
// waits for whose intent, which refuses a wait that would never end.
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "storage/KeptReads.h"
#include "storage/Table.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_map>

namespace qv {

namespace {
// Who holds each table's intent and which table each waiter waits for. Its
// mutex is taken last, inside a table's controlLock, and held only for a
// map change or one walk, never across a wait.
struct IntentGraph {
    std::mutex lock;
    std::unordered_map<const Table*, const QVObject*> holders;
    std::unordered_map<const QVObject*, const Table*> waiting;

    // Whether waiter waiting for table closes a cycle: the chain holder of
    // the table, the table that holder waits for, its holder, ... reaches
    // the waiter. Each waiter waits for one table at a time, so the chain is
    // a path and the walk ends within the number of waiters.
    bool closesCycle(const Table* table, const QVObject* waiter) {
        size_t steps = waiting.size() + 1;
        for (const Table* t = table; t && steps-- > 0;) {
            auto held = holders.find(t);
            if (held == holders.end()) return false;
            if (held->second == waiter) return true;
            auto next = waiting.find(held->second);
            t = next == waiting.end() ? nullptr : next->second;
        }
        return false;
    }
};

IntentGraph& intentGraph() {
    // Never destroyed: request threads may still release intents while the
    // process ends.
    static IntentGraph* graph = new IntentGraph;
    return *graph;
}
} // namespace

void Table::fobtainReadPermission() {
    uint32_t state = readState_.load();
    for (;;) {
        if ((state & kWriteFlag) == 0) {
            if (readState_.compare_exchange_weak(state, state + 1)) return;
            continue;
        }
        // The write lock is set: wait for its release, which wakes all.
        // Read permissions this thread keeps unused go first (KeptReads.h).
        KeptReads::giveBackAll();
        std::unique_lock guard(controlLock_);
        controlSignal_.wait(guard, [this] { return k_obtainReadPermission(); });
        state = readState_.load();
    }
}

bool Table::releaseReadPermission() {
    uint32_t state = readState_.load();
    do {
        if ((state & ~kWriteFlag) == 0) return false;  // no reader counted: stays 0
    } while (!readState_.compare_exchange_weak(state, state - 1));
    // Only a writer waiting for the last reader waits on the count. Taking
    // controlLock before the wake-up means a writer that saw a reader has
    // gone to sleep by then.
    if (state - 1 == 0 && readerWaiters_.load() > 0) {
        { std::lock_guard guard(controlLock_); }
        controlSignal_.notify_all();
    }
    return true;
}

bool Table::k_wantsToWrite(const QVObject* waiter) {
    if (wantsToWrite_) return false;
    wantsToWrite_ = 1;
    intentHolder_ = waiter;
    IntentGraph& graph = intentGraph();
    std::lock_guard guard(graph.lock);
    graph.holders[this] = waiter;
    return true;
}

// A queued writer's turn. The intent is passed to the head of the queue by
// whoever gives it back (passIntent): the intent is the head's before it
// runs again, so no other thread can come between, and the head returns
// without taking controlLock. Waiters near the head spin for a short while
// before they sleep: a woken thread takes tens of microseconds to run, far
// longer than a writer holds the intent, and only the head may take it, so
// a sleeping head would leave the table without a writer for that long.
struct Table::IntentTurn {
    std::condition_variable signal;
    std::atomic<bool> granted{false};
    bool asleep = false;     // in signal.wait, under controlLock
    bool spinAgain = false;  // asked to spin again (it came near the head)
};

namespace {
// Waiters at the first kSpinningTurns places of the queue spin; a waiter
// that reaches them asleep is woken to spin. Each spell spins for
// kBusySpin, then yields the processor between looks (so a spinner
// sharing a processor with the holder lets it run) until kSpinTime. The
// spell must outlast the queue ahead: eight writers of one table each
// holding the intent for a few microseconds wait far longer than one
// holder, and a waiter that went to sleep costs a wake-up of tens of
// microseconds when its turn comes (eight writers of one table: 14k
// statements/s with 60 µs spells, 80-90k with 1 ms, in process).
constexpr size_t kSpinningTurns = 8;
constexpr auto kBusySpin = std::chrono::microseconds(4);
constexpr auto kSpinTime = std::chrono::microseconds(1000);

// Spins until granted or the spin time is over; whether it was granted.
bool spinForTurn(const std::atomic<bool>& granted) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (granted.load(std::memory_order_acquire)) return true;
            cpuRelax();
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= kSpinTime) return granted.load(std::memory_order_acquire);
        if (spent >= kBusySpin) std::this_thread::yield();
    }
}
} // namespace

bool Table::fwantsToWrite(const QVObject* waiter) {
    // It may wait: read permissions this thread keeps unused go first.
    KeptReads::giveBackAll();
    std::unique_lock guard(controlLock_);
    if (writeList_.count() == 0 && k_wantsToWrite(waiter)) return true;
    IntentGraph& graph = intentGraph();
    {
        std::lock_guard graphGuard(graph.lock);
        if (graph.closesCycle(this, waiter)) return false;
        graph.waiting[waiter] = this;
    }
    writeList_.addObject(const_cast<QVObject*>(waiter));
    IntentTurn turn;
    intentTurns_.push_back(&turn);
    bool spin = intentTurns_.size() <= kSpinningTurns;
    for (;;) {
        if (spin) {
            guard.unlock();
            // Once granted, passIntent no longer touches the turn: it may go.
            if (spinForTurn(turn.granted)) return true;
            guard.lock();
        }
        if (turn.granted.load(std::memory_order_relaxed)) return true;
        turn.asleep = true;
        turn.signal.wait(guard, [&] { return turn.granted.load(std::memory_order_relaxed) || turn.spinAgain; });
        turn.asleep = false;
        if (turn.granted.load(std::memory_order_relaxed)) return true;
        turn.spinAgain = false;
        spin = true;
    }
}

namespace {
void clearIntent(Table* table, const QVObject*& holder, char& wantsToWrite) {
    if (wantsToWrite) {
        IntentGraph& graph = intentGraph();
        std::lock_guard guard(graph.lock);
        graph.holders.erase(table);
    }
    wantsToWrite = 0;
    holder = nullptr;
}
} // namespace

// Under controlLock, after the intent was cleared: the head of the queue
// takes it now, and the waiter that comes near the head is woken to spin.
void Table::passIntent() {
    if (intentTurns_.empty()) return;
    IntentTurn* head = intentTurns_.front();
    auto* waiter = static_cast<const QVObject*>(writeList_.objectAt(0));
    writeList_.removeObjectAt(0);
    intentTurns_.pop_front();
    {
        IntentGraph& graph = intentGraph();
        std::lock_guard graphGuard(graph.lock);
        graph.waiting.erase(waiter);
    }
    k_wantsToWrite(waiter);
    // A spinning head may return and free its turn as soon as it sees the
    // grant: nothing of it is touched after the store unless it sleeps,
    // and a sleeper cannot leave its wait while controlLock is held here.
    const bool asleep = head->asleep;
    head->granted.store(true, std::memory_order_release);
    if (asleep) head->signal.notify_one();
    if (intentTurns_.size() >= kSpinningTurns) {
        IntentTurn* next = intentTurns_[kSpinningTurns - 1];
        if (next->asleep) {
            next->spinAgain = true;
            next->signal.notify_one();
        }
    }
}

void Table::cancelWantsToWrite() {
    {
        std::lock_guard guard(controlLock_);
        clearIntent(this, intentHolder_, wantsToWrite_);
        passIntent();
    }
    controlSignal_.notify_all();
}

bool Table::modifySchemaCanWrite() {
    std::lock_guard guard(controlLock_);
    return wantsToWrite_ == 0;
}

bool Table::fobtainWriteLock() {
    // It waits for the readers: read permissions this thread keeps unused
    // go first, this table's among them.
    KeptReads::giveBackAll();
    std::unique_lock guard(controlLock_);
    if (!wantsToWrite_) {
        // A caller's fault: waiting would be for an intent nobody will give.
        char line[128];
        std::snprintf(line, sizeof line, "table %s: DID NOT SET WantsToWrite", tableName_);
        guard.unlock();
        ServerObject::logMessage(line);
        return false;
    }
    readerWaiters_.fetch_add(1);
    controlSignal_.wait(guard, [this] {
        uint32_t none = 0;
        return readState_.compare_exchange_strong(none, kWriteFlag);
    });
    readerWaiters_.fetch_sub(1);
    return true;
}

void Table::releaseWriteLock() {
    {
        std::lock_guard guard(controlLock_);
        readState_.fetch_and(~kWriteFlag);
        clearIntent(this, intentHolder_, wantsToWrite_);
        passIntent();
    }
    controlSignal_.notify_all();
}

void Table::releaseWriteLockKeepIntent() {
    {
        std::lock_guard guard(controlLock_);
        readState_.fetch_and(~kWriteFlag);
    }
    controlSignal_.notify_all();
}

const QVObject* Table::intentHolder() {
    std::lock_guard guard(controlLock_);
    return intentHolder_;
}

int32_t Table::queuedWriters() {
    std::lock_guard guard(controlLock_);
    return static_cast<int32_t>(writeList_.count());
}

int32_t Table::threadsReading() {
    std::lock_guard guard(controlLock_);
    return static_cast<int32_t>(readState_.load() & ~kWriteFlag);
}

void Table::forgetIntent() {
    std::lock_guard guard(controlLock_);
    clearIntent(this, intentHolder_, wantsToWrite_);
}

} // namespace qv
