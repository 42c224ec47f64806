// Blocking requests of the main window (name servers, launchers) run away
// from the GUI thread: a job runs on the worker and answers the step that
// must run on the GUI thread (merging what it fetched into the lists), which
// is posted back there. Jobs run one at a time in the order given, so two
// jobs never use one name-server link at once.
//
// InlineWork runs a job and its answer at once on the caller's thread (tests
// of the rules, tools); ThreadedWork runs jobs on one worker thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qv {

// A job: runs on the worker; answers what then runs on the GUI thread (may
// be empty).
using BackgroundJob = std::function<std::function<void()>()>;

class BackgroundWork {
public:
    virtual ~BackgroundWork() = default;
    // False when the job was dropped (a full queue, a stopped worker).
    virtual bool run(BackgroundJob job) = 0;
};

class InlineWork : public BackgroundWork {
public:
    bool run(BackgroundJob job) override {
        if (std::function<void()> done = job()) done();
        return true;
    }
};

class ThreadedWork : public BackgroundWork {
public:
    // postToMain hands a step to the GUI thread's event loop; it is called on
    // the worker and must be thread-safe.
    explicit ThreadedWork(std::function<void(std::function<void()>)> postToMain);
    ~ThreadedWork() override;
    ThreadedWork(const ThreadedWork&) = delete;
    ThreadedWork& operator=(const ThreadedWork&) = delete;

    bool run(BackgroundJob job) override;
    // Drops the jobs not begun, waits for the one running, and keeps every
    // answer not yet run on the GUI thread from running (call it on the GUI
    // thread before the objects the jobs use go).
    void stop();
    // Jobs given and not yet answered on the GUI thread.
    size_t pending() const;

private:
    void loop();

    std::function<void(std::function<void()>)> postToMain_;
    // Read and written on the GUI thread only (stop and the posted steps).
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    mutable std::mutex lock_;  // queue_, stopping_, pending_
    std::condition_variable wake_;
    std::deque<BackgroundJob> queue_;
    // At most this many jobs wait; more are dropped (the periodic reloads
    // give them again).
    static constexpr size_t kQueueLimit = 64;
    size_t pending_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace qv
