// The event loop of the network layer: a few Asio contexts ("shards"), each
// run by a thread of its own, which read and finish the writes of every
// served connection and of every client that serves callbacks, and accept
// on every listening socket. A transport stays on one shard for its life
// (the one with the fewest transports when it was attached), so a request
// read by a shard's thread is served and answered there: no hand-off
// between threads, and connections on different shards run in parallel.
// Each transport's handlers run on a strand of their own, so they never run
// at the same time, and never block. Tasks that may block (runBlocking) run
// outside any strand; while they occupy every thread of a shard, a watchdog
// adds a thread to that shard, up to WorkerPool::kMaxThreads in all.
#pragma once

#include "core/QVObject.h"
#include "net/NetDelegate.h"

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::net {

class EventLoop {
public:
    // The one loop of the process. It is never destroyed: its threads may
    // still run while the process exits.
    static EventLoop& shared();

    // A shard for a new transport: the one that has the fewest. The
    // transport gives it back (leave) when it is done with the loop.
    asio::io_context& join(int& shard);
    void leave(int shard);

    // Accepts the listening socket's connections and serves them with the
    // delegate (Transport::serveAccepted), payloads up to frameLimit.
    void listen(int socket, Ref<NetDelegate> delegate, uint32_t frameLimit);
    // Parks the calling thread for good (a program's main thread once it
    // has handed its listening sockets to the loop); never returns.
    [[noreturn]] void runHere();
    // Runs a task that may block on a loop thread: of the calling thread's
    // shard when it is a loop thread, else of the first. With here, posted
    // from a loop thread, on that same thread once its handler is done.
    void runBlocking(std::function<void()> task, bool here);
    // Called by a task before it waits for the loop to do something: makes
    // sure a thread of its shard is free to do it.
    void willWait();

private:
    struct Shard {
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(context)};
        int transports = 0;     // attached to it
        int threads = 0;        // running it
        std::atomic<int> busy{0}; // of them, inside a task that may block
        int lasting = 0;        // the threads that never end
        std::atomic<uint64_t> finished{0}; // tasks done so far
        uint64_t seen = 0;      // finished at the watchdog's last look
        std::chrono::steady_clock::time_point heldUpAt{}; // the watchdog last found it held up
        int stuckTicks = 0;     // the watchdog's ticks in a row that found it held up
    };

    // The shard whose context this loop thread runs (null elsewhere).
    static thread_local Shard* currentShard;

    EventLoop();
    // counted: the caller has counted it already, under m_.
    void addThread(Shard& shard, bool stays, bool counted = false);
    void watch();

    // Made once, before any thread runs; never resized.
    std::vector<std::unique_ptr<Shard>> shards_;
    // Guards the thread counts of every shard and the watchdog's state.
    std::mutex m_;
    std::condition_variable saturated_;
    int threads_ = 0; // in all shards
    // A task's start and end change only these atomics, so no lock is
    // taken for every request; a task wakes the watchdog under m_ only
    // when it sleeps.
    std::atomic<int> busy_{0};          // in all shards
    std::atomic<bool> asleep_{false};   // the watchdog waits for a task
};

} // namespace qv::net
