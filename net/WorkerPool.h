// The framework's threads: an elastic pool. A task is handed to an idle
// thread when there is one, else to a new thread, so a task that blocks (a
// request that waits for a lock, a reader waiting for its peer) never holds
// up another. Threads that stay idle for a minute end.
#pragma once

#include <functional>

namespace qv::net {

class WorkerPool {
public:
    // The one pool of the process. It is never destroyed: its threads may
    // still run while the process exits.
    static WorkerPool& shared();

    // Runs the task on a pool thread, soon. Never blocks on other tasks.
    void post(std::function<void()> task);

    struct Worker; // one pool thread, idle or busy

private:
    WorkerPool() = default;
    void run(std::function<void()> first);
};

} // namespace qv::net
