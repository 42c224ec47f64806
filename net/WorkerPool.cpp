#include "net/WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv::net {

namespace {

constexpr auto kIdleEnd = std::chrono::seconds(60);

struct PoolState {
    std::mutex m;
    std::condition_variable work;
    std::deque<std::function<void()>> tasks;
    size_t threads = 0;
    size_t idle = 0;
};

PoolState& state() {
    static PoolState* s = new PoolState();
    return *s;
}

} // namespace

WorkerPool& WorkerPool::shared() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
}

void WorkerPool::post(std::function<void()> task) {
    PoolState& s = state();
    std::unique_lock lock(s.m);
    s.tasks.push_back(std::move(task));
    // Enough idle threads for every waiting task: one of them takes it.
    if (s.tasks.size() <= s.idle) {
        s.work.notify_one();
        return;
    }
    if (s.threads >= kMaxThreads) return; // it waits its turn
    ++s.threads;
    lock.unlock();
    try {
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
        // No new thread: the task waits for one of those there are.
        std::fprintf(stderr, "network layer: no new thread (%s)\n", e.what());
        lock.lock();
        --s.threads;
    }
}

void WorkerPool::run() {
    PoolState& s = state();
    std::unique_lock lock(s.m);
    for (;;) {
        while (s.tasks.empty()) {
            ++s.idle;
            const bool timedOut = s.work.wait_for(lock, kIdleEnd) == std::cv_status::timeout;
            --s.idle;
            if (timedOut && s.tasks.empty()) {
                --s.threads;
                return;
            }
        }
        std::function<void()> task = std::move(s.tasks.front());
        s.tasks.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            // A task that throws must not take the process with it.
            std::fprintf(stderr, "network layer: a task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "network layer: a task failed\n");
        }
        task = nullptr;
        lock.lock();
    }
}

} // namespace qv::net
