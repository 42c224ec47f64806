/*
 * Runs queued callables one at a time, oldest first, on a single thread that all callers share.
 * hand() queues under the mutex and wakes that thread; run() takes the front entry, calls it with
 * the mutex free, then signals again for waitIdle().
 */
#include "storage/BackgroundRelease.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qv {

namespace {

struct Releaser {
    std::mutex mutex;
    std::condition_variable turn;
    std::deque<std::function<void()>> work;
    bool busy = false;
    bool ending = false;
    std::thread thread;

    ~Releaser() {
        {
            std::lock_guard lock(mutex);
            ending = true;
        }
        turn.notify_all();
        if (thread.joinable()) thread.join();
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            turn.wait(lock, [this] { return ending || !work.empty(); });
            // With ending set, the wait also wakes on an empty queue; leaving only then lets
            // queued work finish first.
            if (work.empty()) return;
            std::function<void()> next = std::move(work.front());
            work.pop_front();
            // Covers the time when the queue is already empty but its last entry still runs, so
            // waitIdle() does not return early.
            busy = true;
            lock.unlock();
            next();
            next = nullptr;  // what it held goes here too, not under the mutex
            lock.lock();
            busy = false;
            turn.notify_all();
        }
    }
};

Releaser& releaser() {
    static Releaser r;
    return r;
}

} // namespace

void BackgroundRelease::hand(std::function<void()> work) {
    if (!work) return;
    Releaser& r = releaser();
    std::lock_guard lock(r.mutex);
    r.work.push_back(std::move(work));
    if (!r.thread.joinable()) r.thread = std::thread([&r] { r.run(); });
    // Worker and idle waiters share one condition, so waking just one could miss the worker.
    r.turn.notify_all();
}

void BackgroundRelease::waitIdle() {
    Releaser& r = releaser();
    std::unique_lock lock(r.mutex);
    r.turn.wait(lock, [&r] { return r.work.empty() && !r.busy; });
}

} // namespace qv
