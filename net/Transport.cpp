#include "net/Transport.h"

#include "net/NetConnection.h"
#include "net/WorkerPool.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv::net {

namespace {

constexpr size_t kStageSize = 64 * 1024;
constexpr const char* kProtocol = "1";

void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Deadline deadline) {
    if (deadline == kNoDeadline) {
        cv.wait(lock);
    } else {
        cv.wait_until(lock, deadline);
    }
}

constexpr auto kFollowAfter = std::chrono::milliseconds(100);
constexpr auto kWatchTick = std::chrono::milliseconds(50);
constexpr int kQuietTicks = 100; // 5 s without a request: the watchdog sleeps

} // namespace

// Watches the background transports for a request served inline for long.
// It ticks only while requests come in and sleeps otherwise; waking it costs
// a request nothing but an atomic increment, except the first after a quiet
// spell.
class Watchdog {
public:
    static Watchdog& shared() {
        static Watchdog* dog = new Watchdog();
        return *dog;
    }

    void watch(Transport* t) {
        std::lock_guard lock(m_);
        watched_.push_back(Ref<Transport>::retaining(t));
        if (!running_) {
            running_ = true;
            std::thread([this] { loop(); }).detach();
        }
    }
    void forget(Transport* t) {
        std::lock_guard lock(m_);
        std::erase_if(watched_, [t](const Ref<Transport>& w) { return w.get() == t; });
    }
    void servingStarted() {
        // Both sides use sequentially consistent atomics: either the count
        // is seen by a watchdog about to sleep, or its sleep is seen here.
        servings_.fetch_add(1);
        if (asleep_.load()) {
            std::lock_guard lock(m_);
            asleep_ = false;
            wake_.notify_one();
        }
    }

private:
    void loop() {
        std::unique_lock lock(m_);
        uint64_t seen = servings_.load();
        int quiet = 0;
        for (;;) {
            if (asleep_) wake_.wait(lock, [this] { return !asleep_.load(); });
            wake_.wait_for(lock, kWatchTick);
            std::vector<Ref<Transport>> now = watched_;
            lock.unlock();
            Clock::time_point at = Clock::now();
            for (const Ref<Transport>& t : now) t->checkServing(at);
            now.clear();
            lock.lock();
            uint64_t count = servings_.load();
            if (count != seen) {
                seen = count;
                quiet = 0;
            } else if (++quiet >= kQuietTicks) {
                // Every request served so far began long enough ago to have
                // been looked at: nothing is left to watch.
                asleep_ = true;
                if (servings_.load() != seen) asleep_ = false;
                quiet = 0;
            }
        }
    }

    std::mutex m_;
    std::condition_variable wake_;
    std::vector<Ref<Transport>> watched_;
    bool running_ = false;
    std::atomic<uint64_t> servings_{0};
    std::atomic<bool> asleep_{false};
};

Transport::Transport(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)), staged_(kStageSize) {}

Transport::~Transport() {
    // The descriptor is closed only here, when no thread can still use it, so
    // its number cannot be reused under a reader's feet.
    ::close(fd_);
}

// ---------------------------------------------------------------- reading

Transport::Read Transport::receive(char* into, size_t n, size_t& got, Deadline deadline) {
    for (;;) {
        if (deadline != kNoDeadline) {
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, pollTimeout(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return Read::Closed;
            if (ready == 0) return Read::Timeout;
        }
        ssize_t r = ::recv(fd_, into, n, deadline == kNoDeadline ? 0 : MSG_DONTWAIT);
        if (r > 0) {
            got = static_cast<size_t>(r);
            return Read::Frame;
        }
        if (r == 0) return Read::Closed;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Read::Closed;
    }
}

Transport::Read Transport::readFrame(FrameHeader& header, std::unique_ptr<char[]>& payload, Deadline deadline) {
    if (!haveHeader_) {
        while (stagedEnd_ - stagedBegin_ < kHeaderSize) {
            if (stagedBegin_ > 0) {
                std::memmove(staged_.data(), staged_.data() + stagedBegin_, stagedEnd_ - stagedBegin_);
                stagedEnd_ -= stagedBegin_;
                stagedBegin_ = 0;
            }
            size_t got = 0;
            Read r = receive(staged_.data() + stagedEnd_, staged_.size() - stagedEnd_, got, deadline);
            if (r != Read::Frame) return r;
            stagedEnd_ += got;
        }
        if (!readHeader(staged_.data() + stagedBegin_, partialHeader_)) return Read::Closed;
        stagedBegin_ += kHeaderSize;
        partial_.reset(partialHeader_.length ? new (std::nothrow) char[partialHeader_.length] : nullptr);
        if (partialHeader_.length && !partial_) return Read::Closed;
        partialGot_ = 0;
        haveHeader_ = true;
    }
    const size_t length = partialHeader_.length;
    size_t fromStage = std::min(length - partialGot_, stagedEnd_ - stagedBegin_);
    if (fromStage > 0) std::memcpy(partial_.get() + partialGot_, staged_.data() + stagedBegin_, fromStage);
    stagedBegin_ += fromStage;
    partialGot_ += fromStage;
    if (stagedBegin_ == stagedEnd_) stagedBegin_ = stagedEnd_ = 0;
    while (partialGot_ < length) {
        // The rest of a frame goes straight into its own buffer: never past
        // its end, so the next frame's bytes stay in the socket.
        size_t got = 0;
        Read r = receive(partial_.get() + partialGot_, length - partialGot_, got, deadline);
        if (r != Read::Frame) return r;
        partialGot_ += got;
    }
    header = partialHeader_;
    payload = std::move(partial_);
    haveHeader_ = false;
    return Read::Frame;
}

Transport::Read Transport::readOne(Incoming& in, Deadline deadline) {
    std::unique_ptr<char[]> payload;
    Read r = readFrame(in.header, payload, deadline);
    if (r != Read::Frame) return r;
    if (in.header.kind != FrameKind::NoAnswer) {
        in.body = decodePayload(payload.get(), in.header.length);
        // A payload that is no dictionary means the peer does not speak this
        // protocol: nothing after it can be trusted.
        if (!in.body) return Read::Closed;
    }
    return Read::Frame;
}

Transport::Read Transport::readTurn(std::unique_lock<std::mutex>& lock, Incoming& in, Deadline deadline) {
    readerActive_ = true;
    lock.unlock();
    Read r = readOne(in, deadline);
    lock.lock();
    readerActive_ = false;
    changed_.notify_all(); // the next reader may take its turn
    return r;
}

// ---------------------------------------------------------------- writing

Transport::Sent Transport::sendFrame(FrameKind kind, Channel channel, uint32_t id, const Dictionary* body) {
    EncodedPayload encoded;
    if (body) encodePayload(*body, encoded);
    if (encoded.size() > kMaxPayload) return Sent::TooLarge;
    char header[kHeaderSize];
    writeHeader(header, {static_cast<uint32_t>(encoded.size()), kind, channel, id});
    std::vector<iovec> iov;
    iov.reserve(4);
    iov.push_back({header, kHeaderSize});
    encoded.appendTo(iov);
    std::lock_guard lock(writeMutex_);
    return writeAll(fd_, iov.data(), iov.size()) ? Sent::Ok : Sent::Failed;
}

// ---------------------------------------------------------------- greeting

bool Transport::clientHello(bool callback, Deadline deadline) {
    Dictionary facts{{"protocol", kProtocol}, {"callback", callback ? "yes" : "no"}};
    if (sendFrame(FrameKind::Hello, Channel::Main, 0, &facts) != Sent::Ok) return false;
    Incoming in;
    if (readOne(in, deadline) != Read::Frame || in.header.kind != FrameKind::Hello) return false;
    return in.body->textOr("protocol") == kProtocol;
}

bool Transport::serverHello(Deadline deadline, bool& callback) {
    Incoming in;
    if (readOne(in, deadline) != Read::Frame || in.header.kind != FrameKind::Hello) return false;
    if (in.body->textOr("protocol") != kProtocol) return false;
    callback = in.body->textOr("callback") == "yes";
    Dictionary facts{{"protocol", kProtocol}};
    return sendFrame(FrameKind::Hello, Channel::Main, 0, &facts) == Sent::Ok;
}

// ---------------------------------------------------------------- owner

void Transport::setOwner(NetConnection* owner, bool background) {
    std::lock_guard lock(m_);
    owner_ = owner;
    background_ = background;
    if (background && !closed_) {
        keepOwner_ = Ref<NetConnection>::retaining(owner);
        Watchdog::shared().watch(this);
    }
}

void Transport::detachOwner() {
    std::lock_guard lock(m_);
    owner_ = nullptr;
}

void Transport::start() {
    Ref<Transport> self = Ref<Transport>::retaining(this);
    WorkerPool::shared().post([self] { self->backgroundLoop(); });
}

// ---------------------------------------------------------------- requests

std::optional<Dictionary> Transport::call(Channel channel, const Dictionary& request, Deadline deadline) {
    Pending slot;
    uint32_t id = 0;
    {
        std::lock_guard lock(m_);
        if (closed_) return std::nullopt;
        do {
            id = nextId_++;
        } while (id == 0 || pending_.count(id));
        pending_[id] = &slot;
    }
    Sent sent = sendFrame(FrameKind::Request, channel, id, &request);
    std::unique_lock lock(m_);
    if (sent == Sent::Ok) waitForReply(lock, slot, deadline);
    pending_.erase(id);
    if (sent == Sent::Failed) markClosed(false);
    // A reply that comes after the deadline finds no slot and is dropped.
    return slot.done ? std::move(slot.reply) : std::nullopt;
}

void Transport::waitForReply(std::unique_lock<std::mutex>& lock, Pending& slot, Deadline deadline) {
    while (!slot.done && !closed_) {
        if (readerActive_) {
            if (deadline != kNoDeadline && Clock::now() >= deadline) return;
            waitUntil(changed_, lock, deadline);
            continue;
        }
        Incoming in;
        Read r = readTurn(lock, in, deadline);
        if (r == Read::Timeout) return;
        if (r == Read::Closed) {
            markClosed(true);
            return;
        }
        switch (in.header.kind) {
        case FrameKind::Reply:
        case FrameKind::NoAnswer:
            deliverReply(in);
            break;
        case FrameKind::Request:
            if (background_) {
                // The background owner's delegates may block; this thread
                // has its own reply to wait for.
                Ref<Transport> self = Ref<Transport>::retaining(this);
                auto held = std::make_shared<Incoming>(std::move(in));
                WorkerPool::shared().post([self, held] { self->serve(std::move(*held)); });
            } else {
                // A plain client serves what its peer asks while it waits
                // (a server streaming results asks for "more").
                lock.unlock();
                serve(std::move(in));
                lock.lock();
            }
            break;
        case FrameKind::Hello:
            markClosed(false);
            return;
        }
    }
}

void Transport::deliverReply(Incoming& in) {
    auto it = pending_.find(in.header.id);
    if (it == pending_.end()) return;
    it->second->done = true;
    if (in.header.kind == FrameKind::Reply) it->second->reply = std::move(in.body);
    changed_.notify_all();
}

void Transport::serve(Incoming in) {
    NetConnection* owner = nullptr;
    {
        std::lock_guard lock(m_);
        // Once the connection has ended its owner has been told so; a request
        // served after that could undo what the end cleaned up.
        if (closed_) return;
        ++activeHandlers_;
        owner = owner_;
    }
    std::optional<Dictionary> reply;
    if (owner) {
        try {
            reply = owner->serveIncoming(in.header.channel, *in.body);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "network layer: a request handler failed: %s\n", e.what());
            reply.reset();
        } catch (...) {
            std::fprintf(stderr, "network layer: a request handler failed\n");
            reply.reset();
        }
    }
    Sent sent = reply ? sendFrame(FrameKind::Reply, in.header.channel, in.header.id, &*reply) : Sent::TooLarge;
    if (sent == Sent::TooLarge) sent = sendFrame(FrameKind::NoAnswer, in.header.channel, in.header.id, nullptr);
    std::lock_guard lock(m_);
    --activeHandlers_;
    if (sent != Sent::Ok) markClosed(false);
    changed_.notify_all();
}

void Transport::backgroundLoop() {
    std::unique_lock lock(m_);
    while (!closed_) {
        if (readerActive_) {
            changed_.wait(lock);
            continue;
        }
        Incoming in;
        Read r = readTurn(lock, in, kNoDeadline);
        if (r != Read::Frame) {
            markClosed(true);
            break;
        }
        if (in.header.kind == FrameKind::Request) {
            const uint64_t episode = ++episode_;
            serving_ = true;
            servingSince_ = Clock::now();
            lock.unlock();
            Watchdog::shared().servingStarted();
            serve(std::move(in));
            lock.lock();
            if (handedOff_ == episode) return; // a follower reads on
            serving_ = false;
            continue;
        }
        if (in.header.kind == FrameKind::Hello) {
            markClosed(false);
            break;
        }
        deliverReply(in);
    }
    lock.unlock();
    finish();
}

void Transport::checkServing(Clock::time_point now) {
    std::lock_guard lock(m_);
    if (!serving_ || closed_ || handedOff_ == episode_ || now - servingSince_ < kFollowAfter) return;
    handedOff_ = episode_;
    serving_ = false; // the follower's loop is this connection's loop now
    start();
}

// ---------------------------------------------------------------- ending

void Transport::markClosed(bool byPeer) {
    if (closed_) return;
    closed_ = true;
    closedByPeer_ = byPeer;
    ::shutdown(fd_, SHUT_RDWR); // wakes a reader blocked in recv
    changed_.notify_all();
    if (background_) {
        Ref<Transport> self = Ref<Transport>::retaining(this);
        WorkerPool::shared().post([self] { self->finish(); });
    }
}

void Transport::close() {
    std::lock_guard lock(m_);
    markClosed(false);
}

bool Transport::isOpen() {
    std::lock_guard lock(m_);
    if (closed_) return false;
    if (!background_ && !readerActive_) {
        // Nobody reads a plain client while it is idle: look whether the
        // peer has hung up, without taking anything off the socket.
        char c;
        ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) markClosed(true);
    }
    return !closed_;
}

void Transport::finish() {
    std::unique_lock lock(m_);
    if (!closed_ || endReported_) return;
    endReported_ = true;
    // The owner hears of the end only after every request it was serving on
    // this connection has answered, so nothing it cleans up comes back.
    changed_.wait(lock, [this] { return activeHandlers_ == 0; });
    NetConnection* owner = owner_;
    Ref<NetConnection> keep = std::move(keepOwner_);
    bool byPeer = closedByPeer_;
    lock.unlock();
    Watchdog::shared().forget(this);
    if (owner && keep) owner->transportEnded(this, byPeer);
}

} // namespace qv::net
