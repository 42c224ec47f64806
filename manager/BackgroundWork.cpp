/*
 * Runs queued jobs on one worker thread and posts what they return to the GUI thread. run() queues
 * under lock_, loop() takes the front job, and the posted step lowers pending_ once its answer has
 * run. stop() writes alive_ without a lock, which works because the posted steps read it on the
 * same GUI thread.
 */
#include "manager/BackgroundWork.h"

namespace qv {

// worker_ is declared last, so loop() starts when the members it uses are already built.
ThreadedWork::ThreadedWork(std::function<void(std::function<void()>)> postToMain)
    : postToMain_(std::move(postToMain)), worker_([this] { loop(); }) {}

ThreadedWork::~ThreadedWork() { stop(); }

bool ThreadedWork::run(BackgroundJob job) {
    std::lock_guard guard(lock_);
    if (stopping_ || queue_.size() >= kQueueLimit) return false;
    queue_.push_back(std::move(job));
    ++pending_;
    wake_.notify_one();
    return true;
}

size_t ThreadedWork::pending() const {
    std::lock_guard guard(lock_);
    return pending_;
}

void ThreadedWork::stop() {
    {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        stopping_ = true;
        queue_.clear();
        wake_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    *alive_ = false;
}

void ThreadedWork::loop() {
    for (;;) {
        BackgroundJob job;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without lock_, so a slow job does not block run() or pending().
        std::function<void()> done = job();
        std::shared_ptr<bool> alive = alive_;
        postToMain_([this, alive, done = std::move(done)] {
            // The GUI thread: after stop() the objects the step uses may be
            // gone.
            if (!*alive) return;
            if (done) done();
            std::lock_guard guard(lock_);
            --pending_;
        });
    }
}

} // namespace qv
