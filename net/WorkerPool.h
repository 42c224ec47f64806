// The framework's threads for serving requests and ending connections: a
// bounded pool. A task goes to an idle thread when there is one, to a new
// thread while the pool is below its bound, and waits its turn otherwise;
// so however many requests clients send, the process never has more than
// the bound of these threads. Threads that stay idle for a minute end.
#pragma once

#include <cstddef>
#include <functional>

namespace qv::net {

class WorkerPool {
public:
    // The one pool of the process. It is never destroyed: its threads may
    // still run while the process exits.
    static WorkerPool& shared();

    // Runs the task on a pool thread, soon. Never blocks.
    void post(std::function<void()> task);

    // The bound: this many threads at most.
    static constexpr size_t kMaxThreads = 64;

private:
    WorkerPool() = default;
    void run();
};

} // namespace qv::net
