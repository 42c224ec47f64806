// The reader and writer lock of a table: read permissions, the FIFO write
// intent and the write lock (Table.h), and the process-wide record of who
// waits for whose intent, which refuses a wait that would never end.
#include "core/ServerObject.h"
#include "storage/KeptReads.h"
#include "storage/Table.h"

#include <cstdio>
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
    auto* self = const_cast<QVObject*>(waiter);
    writeList_.addObject(self);
    // Only the head of the queue may take the intent: a release wakes the
    // head alone (wakeNextWriter), so 32 queued writers cost one wake-up per
    // release, not 32.
    std::condition_variable turn;
    intentTurns_.push_back(&turn);
    turn.wait(guard, [&] { return writeList_.objectAt(0) == self && !wantsToWrite_; });
    writeList_.removeObjectAt(0);
    intentTurns_.pop_front();
    {
        std::lock_guard graphGuard(graph.lock);
        graph.waiting.erase(waiter);
    }
    k_wantsToWrite(waiter);
    return true;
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

// Under controlLock, after the intent was cleared: the head of the queue
// may take it now.
void wakeNextWriter(const std::deque<std::condition_variable*>& turns) {
    if (!turns.empty()) turns.front()->notify_one();
}
} // namespace

void Table::cancelWantsToWrite() {
    {
        std::lock_guard guard(controlLock_);
        clearIntent(this, intentHolder_, wantsToWrite_);
        wakeNextWriter(intentTurns_);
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
        wakeNextWriter(intentTurns_);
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
