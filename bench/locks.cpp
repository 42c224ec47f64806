// The table's reader and writer lock against std::shared_mutex, in the same
// run: one reader entering and leaving an uncontended table (target: within
// 2x of lock_shared/unlock_shared), and 16 reader threads with one writer on
// one table (target: at least 0.8x of the shared mutex's throughput). The
// writer takes the intent and the write lock as a statement does.
#include "core/QVObject.h"
#include "storage/Table.h"

#include <benchmark/benchmark.h>

#include <shared_mutex>

namespace {

using namespace qv;

void BM_TableReadEnterLeave(benchmark::State& state) {
    Table table;
    for (auto _ : state) {
        table.fobtainReadPermission();
        table.releaseReadPermission();
    }
}
BENCHMARK(BM_TableReadEnterLeave);

void BM_SharedMutexReadEnterLeave(benchmark::State& state) {
    std::shared_mutex m;
    for (auto _ : state) {
        m.lock_shared();
        m.unlock_shared();
    }
}
BENCHMARK(BM_SharedMutexReadEnterLeave);

// Shared by the threads of one run; a reader reads it, the writer changes it.
struct Shared {
    Table table;
    std::shared_mutex mutex;
    volatile int64_t value = 0;
};
Shared* shared = new Shared;  // one for the process: every run uses it

// A little work inside the lock, as a reader of a row would do.
inline void readWork() {
    int64_t sum = 0;
    for (int i = 0; i < 16; ++i) sum += shared->value;
    benchmark::DoNotOptimize(sum);
}

void BM_TableSixteenReadersOneWriter(benchmark::State& state) {
    Ref<QVObject> me = make<QVObject>();
    bool writer = state.thread_index() == 0;
    for (auto _ : state) {
        if (writer) {
            shared->table.fwantsToWrite(me.get());
            shared->table.fobtainWriteLock();
            shared->value = shared->value + 1;
            shared->table.releaseWriteLock();
        } else {
            shared->table.fobtainReadPermission();
            readWork();
            shared->table.releaseReadPermission();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableSixteenReadersOneWriter)->Threads(17)->UseRealTime();

void BM_SharedMutexSixteenReadersOneWriter(benchmark::State& state) {
    bool writer = state.thread_index() == 0;
    for (auto _ : state) {
        if (writer) {
            shared->mutex.lock();
            shared->value = shared->value + 1;
            shared->mutex.unlock();
        } else {
            shared->mutex.lock_shared();
            readWork();
            shared->mutex.unlock_shared();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMutexSixteenReadersOneWriter)->Threads(17)->UseRealTime();

} // namespace
