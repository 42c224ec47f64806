// The process-wide state of the request side, internal to server/.
#pragma once

#include "server/ServerObject.h"

#include "executor/executor.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

namespace qv::server {

// Every field is guarded by controlLock.
struct PoolState {
    std::array<Ref<executor>, ServerObject::kMaxExecutors> executors;
    int maxExecutor = 5;
    // Clients waiting for an executor, oldest first (one ticket per waiting
    // statement, so two statements without a client stay apart).
    std::deque<const void*> taskList;
    int taskCount = 0;
    ServerObject::Timers timers;
    // Set under controlLock; read without it once true (every request
    // checks it on its way in).
    std::atomic<bool> started{false};
};

PoolState& poolState();

// Waits on controlSignal (lock holds controlLock) until an executor is free
// and answers it taken: for runs without a client, which never queue.
executor* waitForFreeExecutor(std::unique_lock<std::mutex>& lock);

} // namespace qv::server
