// The event loop of the network layer: one Asio context run by a small set
// of threads, which read and finish the writes of every served connection
// and of every client that serves callbacks, and accept on every listening
// socket. Each transport's handlers run on a strand of their own, so they
// never run at the same time, and never block. Tasks that may block
// (runBlocking) run outside any strand; while they occupy every loop
// thread, a watchdog adds threads up to WorkerPool::kMaxThreads.
#pragma once

#include "core/QVObject.h"
#include "net/NetDelegate.h"

#include <asio.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qv::net {

class EventLoop {
public:
    // The one loop of the process. It is never destroyed: its threads may
    // still run while the process exits.
    static EventLoop& shared();

    asio::io_context& context() { return context_; }

    // Accepts the listening socket's connections and serves them with the
    // delegate (Transport::serveAccepted), payloads up to frameLimit.
    void listen(int socket, Ref<NetDelegate> delegate, uint32_t frameLimit);
    // Runs the loop in the calling thread too; never returns.
    [[noreturn]] void runHere();
    // Runs a task that may block on a loop thread; with here, posted from a
    // loop thread, on that same thread once its handler is done.
    void runBlocking(std::function<void()> task, bool here);
    // Called by a task before it waits for the loop to do something: makes
    // sure a loop thread is free to do it.
    void willWait();

private:
    EventLoop();
    void addThread(bool stays);
    void watch();

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::mutex m_;
    std::condition_variable saturated_;
    int threads_ = 0; // running the loop
    int busy_ = 0;    // of them, inside a task that may block
    int lasting_ = 0; // the threads that never end
    uint64_t finished_ = 0; // tasks done so far
    bool asleep_ = false;   // the watchdog waits for a task
};

} // namespace qv::net
