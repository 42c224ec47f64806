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
constexpr size_t kMaxShards = 32;
// How long an added thread stays with a shard after the shard was last
// held up.
constexpr auto kLinger = std::chrono::milliseconds(100);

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

thread_local EventLoop::Shard* EventLoop::currentShard = nullptr;

EventLoop& EventLoop::shared() {
    static EventLoop* loop = new EventLoop();
    return *loop;
}

EventLoop::EventLoop() {
    // Each shard's thread reads its connections and runs each request right
    // after reading it, as a blocking server thread would: one wake-up per
    // request. Connections that share a shard are served one after the
    // other, and a shard's thread spends much of a request off the
    // processor (its reply's send waking the peer, locks), so there are
    // twice as many shards as processors (at most kMaxShards, half the
    // thread bound, leaving the rest for threads added to held-up shards).
    // All are made here: how many threads run does not grow with the
    // connections.
    const unsigned processors = std::thread::hardware_concurrency();
    const size_t count = std::clamp<size_t>(2 * static_cast<size_t>(processors), 1, kMaxShards);
    for (size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>());
    for (auto& shard : shards_) addThread(*shard, true);
    std::thread([this] { watch(); }).detach();
}

asio::io_context& EventLoop::join(int& shard) {
    std::lock_guard lock(m_);
    size_t best = 0;
    for (size_t i = 1; i < shards_.size(); ++i)
        if (shards_[i]->transports < shards_[best]->transports) best = i;
    ++shards_[best]->transports;
    shard = static_cast<int>(best);
    return shards_[best]->context;
}

void EventLoop::leave(int shard) {
    std::lock_guard lock(m_);
    --shards_[static_cast<size_t>(shard)]->transports;
}

void EventLoop::addThread(Shard& shard, bool stays, bool counted) {
    if (!counted) {
        std::lock_guard lock(m_);
        ++threads_;
        ++shard.threads;
        if (stays) ++shard.lasting;
    }
    try {
        std::thread([this, &shard, stays] {
            currentShard = &shard;
            for (;;) {
                try {
                    if (stays) {
                        turn([&shard] { return shard.context.run_one(); });
                        continue;
                    }
                    // An added thread stays while its shard needs it: while
                    // the shard was held up a moment ago (its requests keep
                    // blocking: writers queued for a table; the watchdog
                    // also counts a shard whose every other thread sits in a
                    // task that does not finish). Two threads on one context
                    // hand its events to each other, a wake-up each, so it
                    // ends once the shard has run without being held up for
                    // that moment (or after a minute without events), even
                    // while another thread of the shard is inside a short
                    // task: a task that blocks for long has the watchdog add
                    // a thread again within a tick.
                    const bool ran = turn([&shard] { return shard.context.run_one_for(std::chrono::seconds(60)); });
                    std::lock_guard lock(m_);
                    const bool needed = Clock::now() - shard.heldUpAt < kLinger;
                    if (shard.threads > shard.lasting && (!ran || !needed)) {
                        --shard.threads;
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
        --shard.threads;
        if (stays) --shard.lasting;
    }
}

void EventLoop::watch() {
    // Ticks while tasks run, sleeps otherwise. A tick that saw every thread
    // of a shard inside a task and no task of it finish means the shard is
    // held up: it gets another thread.
    std::unique_lock lock(m_);
    int quiet = 0;
    for (;;) {
        if (busy_ == 0 && quiet >= kQuietTicks) {
            asleep_ = true;
            saturated_.wait(lock, [this] { return busy_ > 0; });
            asleep_ = false;
            quiet = 0;
            for (auto& shard : shards_) shard->seen = shard->finished;
        }
        saturated_.wait_until(lock, Clock::now() + kTick, [] { return false; });
        bool finishedAny = false;
        std::vector<Shard*> stuck;
        for (auto& shard : shards_) {
            // Every thread of the shard, or every one but its spare, inside
            // a task and none finished, for two ticks running: tasks that
            // block, not one that lost its processor for a moment.
            const bool finished = shard->finished != shard->seen;
            const bool held = !finished && shard->busy > 0 && shard->busy >= shard->threads - 1;
            shard->stuckTicks = held ? shard->stuckTicks + 1 : 0;
            if (finished) finishedAny = true;
            if (shard->stuckTicks >= 2) {
                if (shard->busy >= shard->threads) stuck.push_back(shard.get()); // it needs another thread
                else shard->heldUpAt = Clock::now();                            // its spare is still needed
            }
            shard->seen = shard->finished;
        }
        quiet = busy_ == 0 && !finishedAny ? quiet + 1 : 0;
        for (Shard* shard : stuck) {
            shard->heldUpAt = Clock::now();
            if (threads_ >= static_cast<int>(WorkerPool::kMaxThreads)) break;
            // Counted here, under the lock that saw the shard held up, so a
            // task's willWait does not add a thread for the same hold-up.
            if (shard->busy < shard->threads) continue;
            ++threads_;
            ++shard->threads;
            lock.unlock();
            addThread(*shard, false, true);
            lock.lock();
        }
    }
}

void EventLoop::willWait() {
    if (!inTask || !currentShard) return;
    // A task about to wait for the loop (a reply, a drained write) must not
    // wait for the watchdog's next look first.
    Shard& shard = *currentShard;
    std::unique_lock lock(m_);
    if (shard.busy < shard.threads || threads_ >= static_cast<int>(WorkerPool::kMaxThreads)) return;
    shard.heldUpAt = Clock::now();
    // Counted under the lock that saw every thread busy (as the watchdog
    // does), so two that look at once add one thread, not two.
    ++threads_;
    ++shard.threads;
    lock.unlock();
    addThread(shard, false, true);
}

void EventLoop::runBlocking(std::function<void()> task, bool here) {
    Shard& shard = currentShard ? *currentShard : *shards_.front();
    auto run = [this, &shard, task = std::move(task)] {
                   inTask = true;
                   ++shard.busy;
                   // The watchdog sets asleep_ before it looks at busy_, and
                   // this looks at asleep_ after raising busy_: one of the two
                   // sees the other (sequentially consistent atomics).
                   if (busy_.fetch_add(1) == 0 && asleep_) {
                       std::lock_guard lock(m_);
                       saturated_.notify_all();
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
                   ++shard.finished;
                   --shard.busy;
                   --busy_;
    };
    // The first task a handler leaves "here" runs on its thread right after
    // the handler, without waking another thread.
    if (here && loopThread && deferred && !*deferred) {
        *deferred = std::move(run);
    } else {
        asio::post(shard.context, std::move(run));
    }
}

void EventLoop::listen(int socket, Ref<NetDelegate> delegate, uint32_t frameLimit) {
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    asio::io_context& context = shards_.front()->context;
    auto listener = std::make_shared<Listener>(context, socket, std::move(delegate), frameLimit);
    asio::post(context, [listener] { listener->acceptAll(); });
}

void EventLoop::runHere() {
    // The shards' own threads serve; another thread on the first shard
    // would only take its events in turns with them, a wake-up each.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

} // namespace qv::net
