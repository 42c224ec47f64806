#include "net/WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qv::net {

namespace {

constexpr auto kIdleEnd = std::chrono::seconds(60);

std::mutex poolMutex;

} // namespace

struct WorkerPool::Worker {
    std::condition_variable wake;
    std::function<void()> task;
};

namespace {
// Idle workers, the most recently idle last: it is handed the next task, so
// the threads that stay warm are few.
std::vector<WorkerPool::Worker*>* idleWorkers = new std::vector<WorkerPool::Worker*>();
} // namespace

WorkerPool& WorkerPool::shared() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
}

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(poolMutex);
        if (!idleWorkers->empty()) {
            Worker* w = idleWorkers->back();
            idleWorkers->pop_back();
            w->task = std::move(task);
            w->wake.notify_one();
            return;
        }
    }
    auto held = std::make_shared<std::function<void()>>(std::move(task));
    try {
        std::thread([this, held] { run(std::move(*held)); }).detach();
    } catch (const std::system_error& e) {
        // Out of threads: the task still has to run, or its connection would
        // stall; the caller's thread is the only one left.
        std::fprintf(stderr, "network layer: no new thread (%s); running a task inline\n", e.what());
        (*held)();
    }
}

void WorkerPool::run(std::function<void()> first) {
    Worker self;
    std::function<void()> task = std::move(first);
    for (;;) {
        try {
            task();
        } catch (const std::exception& e) {
            // A task that throws must not take the process with it.
            std::fprintf(stderr, "network layer: a task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "network layer: a task failed\n");
        }
        task = nullptr;
        std::unique_lock lock(poolMutex);
        idleWorkers->push_back(&self);
        while (!self.task) {
            if (self.wake.wait_for(lock, kIdleEnd) == std::cv_status::timeout && !self.task) {
                std::erase(*idleWorkers, &self);
                return;
            }
        }
        task = std::move(self.task);
        self.task = nullptr;
    }
}

} // namespace qv::net
