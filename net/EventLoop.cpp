#include "net/EventLoop.h"

#include "net/Transport.h"
#include "net/WorkerPool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(2);
constexpr int kQuietTicks = 500; // a second without tasks: the watchdog sleeps

// Set while this thread runs a task that may block.
thread_local bool inTask = false;
// A thread that runs the loop; the task its handler left to run on it right
// after the handler (runBlocking's "here").
thread_local bool loopThread = false;
thread_local std::function<void()>* deferred = nullptr;

// Runs one handler of the loop, then the task it left for this thread, if
// any, outside any strand: a request read here is served here, with no
// other thread woken for it. The answer: whether a handler ran.
template <class RunOne>
bool turn(RunOne runOne) {
    std::function<void()> task;
    loopThread = true;
    struct Slot {
        explicit Slot(std::function<void()>* t) { deferred = t; }
        ~Slot() { deferred = nullptr; } // also when a handler throws
    };
    bool ran = false;
    try {
        Slot slot(&task);
        ran = runOne() > 0;
    } catch (...) {
        // The task is owed its run even when its handler failed after it.
        if (task) task();
        throw;
    }
    if (task) task();
    return ran;
}

// A listening socket and its wait for the next connection.
struct Listener : std::enable_shared_from_this<Listener> {
    Listener(asio::io_context& context, int fd, Ref<NetDelegate> d, uint32_t limit)
        : socket(context, fd), retry(context), delegate(std::move(d)), frameLimit(limit) {}

    void wait() {
        socket.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const std::error_code& error) {
                              if (!error) self->acceptAll();
                              else self->later();
                          });
    }
    void acceptAll() {
        for (;;) {
            int fd = ::accept4(socket.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                Transport::serveAccepted(fd, delegate, frameLimit);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wait();
            // Out of descriptors, or no socket at all: look again in a while
            // instead of spinning.
            return later();
        }
    }
    void later() {
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([self = shared_from_this()](const std::error_code&) { self->acceptAll(); });
    }

    asio::posix::stream_descriptor socket;
    asio::steady_timer retry;
    Ref<NetDelegate> delegate;
    uint32_t frameLimit;
};

} // namespace

EventLoop& EventLoop::shared() {
    static EventLoop* loop = new EventLoop();
    return *loop;
}

EventLoop::EventLoop() : work_(asio::make_work_guard(context_)) {
    // One thread reads every connection and runs each request right after
    // reading it, as a blocking server thread would: one wake-up per
    // request. More threads only add hand-offs, until requests block.
    addThread(true);
    std::thread([this] { watch(); }).detach();
}

void EventLoop::addThread(bool stays) {
    {
        std::lock_guard lock(m_);
        ++threads_;
        if (stays) ++lasting_;
    }
    try {
        std::thread([this, stays] {
            for (;;) {
                try {
                    if (stays) {
                        turn([this] { return context_.run_one(); });
                        continue;
                    }
                    if (turn([this] { return context_.run_one_for(std::chrono::seconds(60)); })) continue;
                    std::lock_guard lock(m_);
                    if (threads_ > lasting_) {
                        --threads_;
                        return;
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "network layer: an event handler failed: %s\n", e.what());
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "network layer: no new thread (%s)\n", e.what());
        std::lock_guard lock(m_);
        --threads_;
        if (stays) --lasting_;
    }
}

void EventLoop::watch() {
    // Ticks while tasks run, sleeps otherwise. A tick that saw every loop
    // thread inside a task and no task finish means the loop is held up:
    // it gets another thread.
    std::unique_lock lock(m_);
    uint64_t finished = finished_;
    int quiet = 0;
    for (;;) {
        if (busy_ == 0 && quiet >= kQuietTicks) {
            asleep_ = true;
            saturated_.wait(lock, [this] { return busy_ > 0; });
            asleep_ = false;
            quiet = 0;
            finished = finished_;
        }
        saturated_.wait_until(lock, Clock::now() + kTick, [] { return false; });
        const bool stuck = busy_ >= threads_ && finished_ == finished;
        quiet = busy_ == 0 && finished_ == finished ? quiet + 1 : 0;
        finished = finished_;
        if (stuck && threads_ < static_cast<int>(WorkerPool::kMaxThreads)) {
            lock.unlock();
            addThread(false);
            lock.lock();
        }
    }
}

void EventLoop::willWait() {
    if (!inTask) return;
    // A task about to wait for the loop (a reply, a drained write) must not
    // wait for the watchdog's next look first.
    std::unique_lock lock(m_);
    if (busy_ < threads_ || threads_ >= static_cast<int>(WorkerPool::kMaxThreads)) return;
    lock.unlock();
    addThread(false);
}

void EventLoop::runBlocking(std::function<void()> task, bool here) {
    auto run = [this, task = std::move(task)] {
                   inTask = true;
                   {
                       std::lock_guard lock(m_);
                       ++busy_;
                       if (asleep_) saturated_.notify_all();
                   }
                   try {
                       task();
                   } catch (const std::exception& e) {
                       // A task that throws must not take the process with it.
                       std::fprintf(stderr, "network layer: a task failed: %s\n", e.what());
                   } catch (...) {
                       std::fprintf(stderr, "network layer: a task failed\n");
                   }
                   inTask = false;
                   std::lock_guard lock(m_);
                   --busy_;
                   ++finished_;
    };
    // The first task a handler leaves "here" runs on its thread right after
    // the handler, without waking another thread.
    if (here && loopThread && deferred && !*deferred) {
        *deferred = std::move(run);
    } else {
        asio::post(context_, std::move(run));
    }
}

void EventLoop::listen(int socket, Ref<NetDelegate> delegate, uint32_t frameLimit) {
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    auto listener = std::make_shared<Listener>(context_, socket, std::move(delegate), frameLimit);
    asio::post(context_, [listener] { listener->acceptAll(); });
}

void EventLoop::runHere() {
    {
        std::lock_guard lock(m_);
        ++threads_;
        ++lasting_;
    }
    for (;;) {
        try {
            turn([this] { return context_.run_one(); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "network layer: an event handler failed: %s\n", e.what());
        }
    }
}

} // namespace qv::net
