// Where the framework runs what may block: serving a request, setting up a
// served connection, telling a delegate of a connection's end. Such a task
// runs on the event loop's threads (EventLoop.h), right after the handler
// that posted it and on the same thread, so a request costs no thread
// hand-off. While every loop thread is inside such a task the loop adds a
// thread, up to a fixed bound, so a task that blocks holds up nothing else
// and no client can make the process grow threads past the bound. Threads
// added that stay idle for a minute end.
#pragma once

#include <cstddef>
#include <functional>

namespace qv::net {

class WorkerPool {
public:
    static WorkerPool& shared();

    // Runs the task on a loop thread, soon. Never blocks. here: on this
    // loop thread after its handler, for the one task of a handler that
    // comes first (a second such task would wait for the first).
    void post(std::function<void()> task, bool here = false);

    // The bound: this many loop threads at most.
    static constexpr size_t kMaxThreads = 64;

private:
    WorkerPool() = default;
};

} // namespace qv::net
