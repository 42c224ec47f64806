/*
 * Passes each posted task on to the event loop; the one pool object holds no state.
 */
#include "net/WorkerPool.h"

#include "net/EventLoop.h"

namespace qv::net {

WorkerPool& WorkerPool::shared() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
}

void WorkerPool::post(std::function<void()> task, bool here) {
    EventLoop::shared().runBlocking(std::move(task), here);
}

} // namespace qv::net
