#include "net/Transport.h"

#include "core/Environment.h"
#include "net/EventLoop.h"
#include "net/NetConnection.h"
#include "net/WorkerPool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qv::net {

namespace {

constexpr const char* kProtocol = "1";
constexpr const char* kIoTimeoutVar = "QV_NET_IO_TIMEOUT";
constexpr double kDefaultIoTimeout = 30;

// Deadlines grow by a second for each mebibyte of the frame or write.
constexpr double kBytesPerSecond = 1 << 20;
// Requests of one connection served at the same time; those arriving while
// it has that many wait, in arrival order, until one has answered.
constexpr int kRequestsPerConnection = 8;
// Waiting requests the loop takes from one connection before it reads no
// more of it. Replies never count: a request in service may wait for one.
constexpr size_t kHeldRequests = 64;
// How long a sender keeps writing a frame the socket takes only in parts,
// and how long it waits for the socket to take more, before it leaves the
// rest to the loop.
constexpr auto kWriteMoment = std::chrono::milliseconds(20);
constexpr int kWriteStall = 5; // milliseconds
// A sender waits while more than this is left unsent on its connection.
constexpr size_t kUnsentHigh = 1u << 20;
// Bytes the loop reads off one connection before it turns to the others.
constexpr size_t kReadTurn = 8u << 20;
// The largest frame holdFrame keeps for the next write; a larger one is
// sent at once (copying it would cost more than the write saved).
constexpr size_t kHoldLimit = 64u << 10;

// The transport whose request this thread is serving (Transport::serve):
// its answer is sure to follow whatever the handler sends ahead of it.
thread_local Transport* servingNow = nullptr;

void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Deadline deadline) {
    if (deadline == kNoDeadline) {
        cv.wait(lock);
    } else {
        cv.wait_until(lock, deadline);
    }
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Open served connections per peer address. A peer may hold a quarter of
// the process's descriptors, so no one host can take them all.
std::mutex peersMutex;
std::map<std::string, int>* peerCounts = new std::map<std::string, int>();

size_t connectionsPerPeer() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 16;
    return std::max<size_t>(64, static_cast<size_t>(limit.rlim_cur) / 4);
}

bool admitPeer(const std::string& peer) {
    std::lock_guard lock(peersMutex);
    int& count = (*peerCounts)[peer];
    if (static_cast<size_t>(count) >= connectionsPerPeer()) return false;
    ++count;
    return true;
}

void releasePeer(const std::string& peer) {
    std::lock_guard lock(peersMutex);
    auto at = peerCounts->find(peer);
    if (at != peerCounts->end() && --at->second <= 0) peerCounts->erase(at);
}

// Sends what the socket takes now: the bytes sent, or -1 when it failed.
// With more, the bytes may wait in the socket for the next send (at most
// the kernel's cork time, a fifth of a second) so that both go in one segment.
ssize_t sendSome(int fd, iovec* iov, size_t count, bool more = false) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// A frame's pieces in order: its header, written into header, and its
// payload's pieces (with room for held frames in front).
std::vector<iovec> framePieces(char* header, FrameKind kind, Channel channel, uint32_t id,
                               const EncodedPayload& encoded) {
    writeHeader(header, {static_cast<uint32_t>(encoded.size()), kind, channel, id});
    std::vector<iovec> iov;
    iov.reserve(5);
    iov.push_back({header, kHeaderSize});
    encoded.appendTo(iov);
    return iov;
}

} // namespace

// ---------------------------------------------------------------- the loop's side

// A client's socket is watched by the loop through an epoll set of its
// own (watch), which the loop waits on: a caller that reads its reply
// itself takes the socket's readability out of that set for its turn, so
// the reply wakes the caller alone, not a loop thread besides (the loop's
// own registration of a descriptor always includes readability). A served
// socket, which the loop reads, is waited on directly.
struct LoopSide {
    LoopSide(int fd, int watchFd)
        : strand(asio::make_strand(EventLoop::shared().join(shard))),
          socket(strand, watchFd >= 0 ? watchFd : fd),
          readTimer(strand),
          frameTimer(strand),
          writeTimer(strand),
          watch(watchFd) {}
    ~LoopSide() {
        // The socket object has given the descriptor up (released) by now.
        if (watch >= 0) ::close(watch);
        EventLoop::shared().leave(shard);
    }
    LoopSide(const LoopSide&) = delete;
    LoopSide& operator=(const LoopSide&) = delete;

    // What the client's set waits for; a change costs one system call.
    // Readability added while bytes are there is heard at once.
    void watchReading(bool read, int fd) {
        std::lock_guard lock(watchMutex);
        watchRead = read;
        applyWatch(fd);
    }
    void watchWriting(bool write, int fd) {
        std::lock_guard lock(watchMutex);
        watchWrite = write;
        applyWatch(fd);
    }
    void applyWatch(int fd) {
        const uint32_t events =
            EPOLLET | (watchRead ? EPOLLIN | EPOLLRDHUP : 0u) | (watchWrite ? EPOLLOUT : 0u);
        if (events == watchEvents) return;
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        if (::epoll_ctl(watch, EPOLL_CTL_MOD, fd, &e) == 0) watchEvents = events;
    }

    int shard = 0; // of the event loop; first, as the strand is made on it
    asio::strand<asio::io_context::executor_type> strand;
    asio::posix::stream_descriptor socket; // the socket, or the client's set
    asio::steady_timer readTimer;  // the greeting's deadline
    asio::steady_timer frameTimer; // looks at the frame being received, if any
    asio::steady_timer writeTimer; // the unsent bytes' deadline
    bool frameTimerSet = false;
    Clock::time_point frameTimerAt;
    bool frameTimed = false;
    Clock::time_point frameSince;
    uint64_t timedFrame = 0;
    bool released = false;
    // The client's epoll set (-1 for a served socket) and what it waits
    // for, under watchMutex (taken last: under m_ or writeMutex_).
    const int watch;
    std::mutex watchMutex;
    bool watchRead = false;   // the loop waits to read, and no caller reads
    bool watchWrite = false;  // the loop waits to finish a write
    uint32_t watchEvents = 0; // as last set
};

double Transport::ioTimeout() { return env::seconds(kIoTimeoutVar, kDefaultIoTimeout); }

Transport::Transport(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

Transport::~Transport() {
    if (loop_ && !loop_->released) {
        loop_->released = true;
        loop_->socket.release();
    }
    if (countedPeer_) releasePeer(peer_);
    // The descriptor is closed only here, when no thread can still use it, so
    // its number cannot be reused under a reader's feet.
    ::close(fd_);
}

// ---------------------------------------------------------------- reading, driven by callers

Transport::Read Transport::receive(char* into, size_t n, size_t& got, Deadline deadline) {
    for (;;) {
        // What is there already is taken without a poll first.
        ssize_t r = ::recv(fd_, into, n, deadline == kNoDeadline ? 0 : MSG_DONTWAIT);
        if (r > 0) {
            got = static_cast<size_t>(r);
            return Read::Frame;
        }
        if (r == 0) return Read::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Read::Closed;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, pollTimeout(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Read::Closed;
        if (ready == 0) return Read::Timeout;
    }
}

Transport::Read Transport::readOne(Incoming& in, Deadline deadline) {
    for (;;) {
        switch (in_.next(frameLimit_, in.header, in.body)) {
        case ReceiveBuffer::Parse::Frame: return Read::Frame;
        case ReceiveBuffer::Parse::Broken: return Read::Closed;
        case ReceiveBuffer::Parse::More: break;
        }
        if (!in_.makeRoom()) return Read::Closed;
        size_t got = 0;
        Read r = receive(in_.space(), in_.spaceLeft(), got, deadline);
        if (r != Read::Frame) return r;
        in_.added(got);
    }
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

// ---------------------------------------------------------------- reading, driven by the loop

void Transport::attach(bool greet) {
    {
        std::lock_guard lock(m_);
        if (closed_) return;
        looped_ = true;
        int watch = -1;
        if (!greet) {
            // A client: its callers read their replies themselves (see
            // LoopSide).
            watch = ::epoll_create1(EPOLL_CLOEXEC);
            epoll_event e{};
            e.events = EPOLLET;
            e.data.fd = fd_;
            if (watch >= 0 && ::epoll_ctl(watch, EPOLL_CTL_ADD, fd_, &e) != 0) {
                ::close(watch);
                watch = -1;
            }
        }
        loop_ = std::make_unique<LoopSide>(fd_, watch);
        if (watch >= 0) loop_->watchEvents = EPOLLET;
    }
    {
        std::lock_guard lock(writeMutex_);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        loopWrites_ = true;
    }
    Ref<Transport> self = Ref<Transport>::retaining(this);
    asio::post(loop_->strand, [self, greet] {
        if (greet) {
            self->greeted_ = false;
            self->loop_->readTimer.expires_after(seconds(env::connectTimeout()));
            self->loop_->readTimer.async_wait([self](const std::error_code& error) {
                if (!error && !self->greeted_) self->close();
            });
        }
        // The client's set is waited on from now on, before anything is
        // added to it.
        if (self->loop_->watch >= 0) self->watchWait();
        // A client's greeting was read by its caller; what came with it is
        // served first.
        self->onReadable();
    });
}

void Transport::watchWait() {
    if (loop_->released) return;
    Ref<Transport> self = Ref<Transport>::retaining(this);
    loop_->socket.async_wait(asio::posix::descriptor_base::wait_read, [self](const std::error_code& error) {
        if (!error) self->onWatch();
    });
}

void Transport::onWatch() {
    // Waited on again first: what the set hears from now on is not missed.
    watchWait();
    // Taking the events off the set (edge-triggered) leaves it empty, so a
    // later change that finds bytes there is heard again.
    epoll_event events[2];
    const int n = ::epoll_wait(loop_->watch, events, 2, 0);
    uint32_t bits = 0;
    for (int i = 0; i < n; ++i) bits |= events[i].events;
    if (bits & EPOLLOUT) {
        loop_->watchWriting(false, fd_);
        onWritable();
    }
    if (bits & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
        {
            std::lock_guard lock(m_);
            readArmed_ = false;
        }
        onReadable();
    }
}

void Transport::armRead() {
    if (loop_->released) return;
    std::lock_guard lock(m_);
    armReadLocked();
}

void Transport::armReadLocked() {
    if (closed_) return;
    if (loop_->watch >= 0) {
        // Readable is heard only while no caller reads in its turn; the
        // turn's end adds it again.
        readArmed_ = true;
        loop_->watchReading(!readerActive_, fd_);
        return;
    }
    if (readArmed_) return;
    readArmed_ = true;
    Ref<Transport> self = Ref<Transport>::retaining(this);
    loop_->socket.async_wait(asio::posix::descriptor_base::wait_read, [self](const std::error_code& error) {
        {
            std::lock_guard lock(self->m_);
            self->readArmed_ = false;
        }
        if (!error) self->onReadable();
    });
}

void Transport::onReadable() {
    {
        std::lock_guard lock(m_);
        if (closed_) return;
        if (readerActive_) {
            // A waiting caller reads in its turn: the loop waits again only
            // when the turn ends (readLoopedTurn). Waiting again now would
            // only hear the bytes the caller is about to read, again and
            // again until it has read them.
            loopParked_ = true;
            return;
        }
        loopReading_ = true;
    }
    struct Reading {
        Transport& t;
        ~Reading() {
            // A frame begun stays the loop's to finish: its timer looks at
            // the buffer on the strand.
            const bool partial = t.in_.partial();
            const uint64_t frames = t.in_.frames();
            std::lock_guard lock(t.m_);
            t.loopReading_ = false;
            t.loopPartial_ = partial;
            t.handedOver_ = frames;
            t.changed_.notify_all(); // a caller waiting for its reply may read now
        }
    } reading{*this};
    size_t turn = 0;
    handedHere_ = false;
    // A read that took less than it could have emptied the socket: the
    // loop's wait (re-armed below) hears of any bytes that come after, so
    // no read is spent to learn that nothing more is there.
    bool drained = false;
    for (;;) {
        // Whole frames first: they may pause reading.
        for (;;) {
            {
                std::lock_guard lock(m_);
                if (closed_) return;
                if (readPaused_ || establishing_) {
                    // Nothing is read while paused, so no frame is timed.
                    loop_->frameTimed = false;
                    return; // resumeReading() goes on
                }
            }
            Incoming in;
            ReceiveBuffer::Parse p = in_.next(frameLimit_, in.header, in.body);
            if (p == ReceiveBuffer::Parse::More) break;
            if (p == ReceiveBuffer::Parse::Broken) return close();
            frameArrived(std::move(in));
        }
        if (turn >= kReadTurn || drained) break;
        if (!in_.makeRoom()) return close();
        const size_t room = in_.spaceLeft();
        ssize_t r = ::recv(fd_, in_.space(), room, MSG_DONTWAIT);
        if (r > 0) {
            in_.added(static_cast<size_t>(r));
            turn += static_cast<size_t>(r);
            drained = static_cast<size_t>(r) < room;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        std::lock_guard lock(m_);
        markClosed(true);
        return;
    }
    timeFrame();
    armRead();
}

void Transport::timeFrame() {
    if (!greeted_) return; // the greeting has its own deadline
    LoopSide& l = *loop_;
    if (!in_.partial()) {
        // The timer is left to run out: setting and cancelling it for each
        // frame would cost more than the frame.
        l.frameTimed = false;
        return;
    }
    if (l.frameTimed && l.timedFrame == in_.frames()) return;
    l.frameTimed = true;
    l.frameSince = Clock::now();
    l.timedFrame = in_.frames();
    const Clock::time_point due = frameDue();
    if (!l.frameTimerSet || due < l.frameTimerAt) armFrameTimer(due);
}

Clock::time_point Transport::frameDue() const {
    const double allowance = ioTimeout() + static_cast<double>(in_.buffered()) / kBytesPerSecond;
    return loop_->frameSince + seconds(allowance);
}

void Transport::armFrameTimer(Clock::time_point due) {
    LoopSide& l = *loop_;
    l.frameTimerSet = true;
    l.frameTimerAt = due;
    l.frameTimer.expires_at(due);
    Ref<Transport> self = Ref<Transport>::retaining(this);
    l.frameTimer.async_wait([self](const std::error_code& error) {
        LoopSide& side = *self->loop_;
        if (error) return; // set anew, or the transport is ending
        side.frameTimerSet = false;
        if (!side.frameTimed) return;
        const Clock::time_point now = Clock::now(), due = self->frameDue();
        // A frame begun and not complete in time, nor arriving at a useful
        // pace: the peer is too slow or holds the connection on purpose.
        if (now >= due) return self->close();
        self->armFrameTimer(due);
    });
}

void Transport::resumeReading() {
    Ref<Transport> self = Ref<Transport>::retaining(this);
    asio::post(loop_->strand, [self] { self->onReadable(); });
}

void Transport::frameArrived(Incoming in) {
    if (!greeted_) return greeted(in);
    switch (in.header.kind) {
    case FrameKind::Reply:
    case FrameKind::NoAnswer: {
        std::lock_guard lock(m_);
        deliverReply(in);
        return;
    }
    case FrameKind::Request:
        dispatch(std::move(in));
        return;
    case FrameKind::Hello:
        close();
        return;
    }
}

void Transport::greeted(Incoming& in) {
    if (in.header.kind != FrameKind::Hello || in.body->textOr("protocol") != kProtocol) return close();
    const bool callback = in.body->textOr("callback") == "yes";
    greeted_ = true;
    loop_->readTimer.cancel();
    {
        // Nothing more is served before the connection is set up.
        std::lock_guard lock(m_);
        establishing_ = true;
    }
    Dictionary facts{{"protocol", kProtocol}};
    if (sendFrame(FrameKind::Hello, Channel::Main, 0, &facts) != Sent::Ok) return close();
    Ref<Transport> self = Ref<Transport>::retaining(this);
    Ref<NetDelegate> delegate = std::move(serverDelegate_);
    WorkerPool::shared().post([self, delegate, callback] {
        NetConnection::establishServed(self, delegate, callback);
        {
            std::lock_guard lock(self->m_);
            self->establishing_ = false;
        }
        self->resumeReading();
    }, true);
}

void Transport::dispatch(Incoming in) {
    bool holding = false;
    {
        std::lock_guard lock(m_);
        if (closed_) return;
        holding = !held_.empty();
    }
    // A request its delegate answers at once is served here, in order with
    // the frames after it (a result header before the statement's reply).
    // Behind waiting requests it waits its turn with them.
    if (!holding && serve(in, true)) return;
    NetConnection* owner = nullptr;
    {
        std::lock_guard lock(m_);
        if (closed_) return;
        owner = owner_;
    }
    const bool ordered = owner && in.body && owner->servesInOrder(in.header.channel, *in.body);
    {
        std::lock_guard lock(m_);
        if (closed_) return;
        if (!held_.empty() || inFlight_ >= kRequestsPerConnection) {
            // Only this reading thread adds, and the thread freeing a slot
            // takes under m_: a request held here is seen by it.
            held_.push_back(Held{std::move(in), ordered});
            if (held_.size() >= kHeldRequests) readPaused_ = true;
            return;
        }
        ++inFlight_;
        if (ordered && std::exchange(orderedBusy_, true)) {
            // The thread serving the ordered request before it serves it.
            orderedWaiting_.push_back(std::move(in));
            return;
        }
    }
    const bool here = !std::exchange(handedHere_, true);
    hand(std::move(in), ordered, here);
}

void Transport::hand(Incoming in, bool ordered, bool here) {
    Ref<Transport> self = Ref<Transport>::retaining(this);
    auto held = std::make_shared<Incoming>(std::move(in));
    WorkerPool::shared().post([self, held, ordered] {
        self->serve(*held, false);
        self->dispatchedAnswered();
        if (!ordered) return;
        for (;;) {
            Incoming next;
            {
                std::lock_guard lock(self->m_);
                if (self->orderedWaiting_.empty()) {
                    self->orderedBusy_ = false;
                    return;
                }
                next = std::move(self->orderedWaiting_.front());
                self->orderedWaiting_.pop_front();
            }
            // Once the connection has ended, serve answers nothing at once.
            self->serve(next, false);
            self->dispatchedAnswered();
        }
    }, here);
}

void Transport::dispatchedAnswered() {
    bool resume = false;
    std::vector<Held> start;
    {
        std::lock_guard lock(m_);
        --inFlight_;
        // Freed slots go to the waiting requests, oldest first; ordered ones
        // join the ordered queue here, under m_, so they keep their order.
        while (!closed_ && !held_.empty() && inFlight_ < kRequestsPerConnection) {
            Held next = std::move(held_.front());
            held_.pop_front();
            ++inFlight_;
            if (next.ordered && std::exchange(orderedBusy_, true)) {
                orderedWaiting_.push_back(std::move(next.in));
            } else {
                start.push_back(std::move(next));
            }
        }
        if (readPaused_ && held_.size() < kHeldRequests) {
            readPaused_ = false;
            resume = !closed_;
        }
    }
    for (Held& h : start) hand(std::move(h.in), h.ordered, false);
    if (resume) resumeReading();
}

// ---------------------------------------------------------------- writing

Transport::Sent Transport::sendFrame(FrameKind kind, Channel channel, uint32_t id, const Dictionary* body,
                                     bool more) {
    EncodedPayload encoded;
    if (body) encodePayload(*body, encoded);
    return sendEncoded(kind, channel, id, encoded, more);
}

Transport::Sent Transport::sendEncoded(FrameKind kind, Channel channel, uint32_t id, const EncodedPayload& encoded,
                                       bool more) {
    if (encoded.size() > kMaxPayload) return Sent::TooLarge;
    char header[kHeaderSize];
    std::vector<iovec> iov = framePieces(header, kind, channel, id, encoded);
    std::unique_lock lock(writeMutex_);
    // Held frames go first, in this write; they are given up with it when
    // it fails (the connection closes).
    struct Taken {
        std::string* held;
        void done() {
            if (held) held->clear();
            held = nullptr;
        }
        ~Taken() { done(); }
    } taken{&ahead_};
    if (!ahead_.empty()) iov.insert(iov.begin(), iovec{ahead_.data(), ahead_.size()});
    if (!loopWrites_) return writeAll(fd_, iov.data(), iov.size()) ? Sent::Ok : Sent::Failed;
    if (writeFailed_) return Sent::Failed;
    size_t first = 0;
    if (unsent_.size() == unsentBegin_) {
        // Straight to the socket while it takes the bytes: while the peer
        // reads on, for a moment, without copying anything; a peer that
        // stops reading has the rest queued for the loop.
        const Deadline moment = Clock::now() + kWriteMoment;
        while (first < iov.size()) {
            ssize_t n = sendSome(fd_, iov.data() + first, iov.size() - first, more);
            if (n < 0) {
                writeFailed_ = true;
                return Sent::Failed;
            }
            if (n == 0) {
                pollfd p{fd_, POLLOUT, 0};
                const int wait = std::min(pollTimeout(moment), kWriteStall);
                if (wait <= 0 || ::poll(&p, 1, wait) <= 0) break;
                continue;
            }
            auto left = static_cast<size_t>(n);
            while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
            if (first < iov.size()) {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
            }
        }
        if (first == iov.size()) return Sent::Ok;
    }
    // The rest waits for the socket, in order, and the loop finishes it.
    if (unsentBegin_ == unsent_.size()) {
        unsent_.clear();
        unsentBegin_ = 0;
    }
    size_t added = 0;
    for (size_t i = first; i < iov.size(); ++i) {
        unsent_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        added += iov[i].iov_len;
    }
    const Clock::duration allowance = seconds(static_cast<double>(added) / kBytesPerSecond);
    if (!writeArmed_) {
        writeArmed_ = true;
        writeDeadline_ = Clock::now() + seconds(ioTimeout()) + allowance;
        Ref<Transport> self = Ref<Transport>::retaining(this);
        asio::post(loop_->strand, [self] {
            self->armWriteTimer();
            self->armWriteWait();
        });
    } else {
        writeDeadline_ += allowance;
    }
    // Frames held while this sender waits below go with the next write.
    taken.done();
    // A sender far ahead of its peer waits, within the write deadline.
    if (unsent_.size() - unsentBegin_ > kUnsentHigh) EventLoop::shared().willWait();
    drained_.wait(lock, [this] { return writeFailed_ || unsent_.size() - unsentBegin_ <= kUnsentHigh; });
    return writeFailed_ ? Sent::Failed : Sent::Ok;
}

Transport::Sent Transport::holdFrame(FrameKind kind, Channel channel, uint32_t id, const Dictionary& body) {
    EncodedPayload encoded;
    encodePayload(body, encoded);
    if (encoded.size() > kHoldLimit) return sendEncoded(kind, channel, id, encoded, true);
    char header[kHeaderSize];
    const std::vector<iovec> iov = framePieces(header, kind, channel, id, encoded);
    std::lock_guard lock(writeMutex_);
    if (writeFailed_) return Sent::Failed;
    for (const iovec& piece : iov) ahead_.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    return Sent::Ok;
}

void Transport::writeHeldLocked() {
    if (ahead_.empty() || writeFailed_) return;
    // Behind bytes the loop is still writing, they would have to wait for
    // it; the connection is closing, so they are given up.
    if (unsentBegin_ == unsent_.size()) {
        iovec piece{ahead_.data(), ahead_.size()};
        size_t sent = 0;
        while (sent < ahead_.size()) {
            ssize_t n = sendSome(fd_, &piece, 1);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
            piece = {ahead_.data() + sent, ahead_.size() - sent};
        }
    }
    ahead_.clear();
}

void Transport::armWriteTimer() {
    if (loop_->released) return;
    Deadline deadline;
    {
        std::lock_guard lock(writeMutex_);
        if (!writeArmed_) return;
        deadline = writeDeadline_;
    }
    Ref<Transport> self = Ref<Transport>::retaining(this);
    loop_->writeTimer.expires_at(deadline);
    loop_->writeTimer.async_wait([self](const std::error_code& error) {
        if (error) return;
        bool late = false;
        {
            std::lock_guard lock(self->writeMutex_);
            if (!self->writeArmed_) return;
            late = Clock::now() >= self->writeDeadline_;
        }
        // The peer does not read what it is sent.
        if (late) return self->close();
        self->armWriteTimer(); // more was queued: the deadline moved
    });
}

void Transport::armWriteWait() {
    if (loop_->released) return;
    if (loop_->watch >= 0) {
        // The set is always waited on (watchWait).
        loop_->watchWriting(true, fd_);
        return;
    }
    Ref<Transport> self = Ref<Transport>::retaining(this);
    loop_->socket.async_wait(asio::posix::descriptor_base::wait_write, [self](const std::error_code& error) {
        if (!error) self->onWritable();
    });
}

void Transport::onWritable() {
    bool failed = false, more = false;
    {
        std::lock_guard lock(writeMutex_);
        if (!writeArmed_ || writeFailed_) return;
        while (unsentBegin_ < unsent_.size()) {
            iovec piece{unsent_.data() + unsentBegin_, unsent_.size() - unsentBegin_};
            ssize_t n = sendSome(fd_, &piece, 1);
            if (n < 0) {
                failed = writeFailed_ = true;
                break;
            }
            if (n == 0) break;
            unsentBegin_ += static_cast<size_t>(n);
        }
        if (!failed && unsentBegin_ == unsent_.size()) {
            unsent_.clear();
            unsent_.shrink_to_fit();
            unsentBegin_ = 0;
            writeArmed_ = false;
            loop_->writeTimer.cancel();
        } else {
            more = !failed;
        }
        drained_.notify_all();
    }
    if (failed) return close();
    if (more) armWriteWait();
}

// ---------------------------------------------------------------- greeting

bool Transport::clientHello(bool callback, Deadline deadline) {
    Dictionary facts{{"protocol", kProtocol}, {"callback", callback ? "yes" : "no"}};
    if (sendFrame(FrameKind::Hello, Channel::Main, 0, &facts) != Sent::Ok) return false;
    Incoming in;
    if (readOne(in, deadline) != Read::Frame || in.header.kind != FrameKind::Hello) return false;
    return in.body->textOr("protocol") == kProtocol;
}

void Transport::serveAccepted(int fd, Ref<NetDelegate> delegate, uint32_t frameLimit) {
    std::string peer = peerAddress(fd);
    if (!admitPeer(peer)) {
        ::close(fd);
        return;
    }
    tuneSocket(fd, ioTimeout());
    auto transport = make<Transport>(fd, peer);
    transport->frameLimit_ = std::min(frameLimit, kMaxPayload);
    transport->serverDelegate_ = delegate ? delegate : make<NetDelegate>();
    transport->countedPeer_ = true;
    transport->attach(true);
}

// ---------------------------------------------------------------- owner

void Transport::setOwner(NetConnection* owner, bool background) {
    std::lock_guard lock(m_);
    owner_ = owner;
    background_ = background;
    if (background && !closed_) keepOwner_ = Ref<NetConnection>::retaining(owner);
}

void Transport::detachOwner() {
    std::lock_guard lock(m_);
    owner_ = nullptr;
}

void Transport::start() { attach(false); }

// ---------------------------------------------------------------- requests

uint32_t Transport::registerCall(Pending* slot) {
    uint32_t id = 0;
    do {
        id = nextId_++;
    } while (id == 0 || pending_.count(id));
    pending_[id] = slot;
    return id;
}

std::optional<Dictionary> Transport::call(Channel channel, const Dictionary& request, Deadline deadline) {
    Pending slot;
    uint32_t id = 0;
    {
        std::unique_lock lock(m_);
        if (closed_) return std::nullopt;
        if (looped_) {
            // The loop reads the reply: it must have a thread for that.
            lock.unlock();
            EventLoop::shared().willWait();
            lock.lock();
        }
        id = registerCall(&slot);
    }
    Sent sent = sendFrame(FrameKind::Request, channel, id, &request);
    std::unique_lock lock(m_);
    if (sent == Sent::Ok) waitForReply(lock, slot, deadline);
    pending_.erase(id);
    if (sent == Sent::Failed) markClosed(false);
    // A reply that comes after the deadline finds no slot and is dropped.
    return slot.done ? std::move(slot.reply) : std::nullopt;
}

uint32_t Transport::callAsync(Channel channel, const Dictionary& request, Deadline deadline, Done done) {
    uint32_t id = 0;
    // Nobody waits for a call without done: its answer is dropped.
    const bool waitedFor = static_cast<bool>(done);
    if (!waitedFor) done = [](std::optional<Dictionary>) {};
    {
        std::unique_lock lock(m_);
        if (closed_) {
            done(std::nullopt);
            return 0;
        }
        if (!looped_) {
            // Nobody but a waiting caller reads a plain client.
            lock.unlock();
            std::optional<Dictionary> reply = call(channel, request, deadline);
            lock.lock();
            done(std::move(reply));
            return 0;
        }
        if (waitedFor) {
            lock.unlock();
            // Whoever waits for done later may be a loop task.
            EventLoop::shared().willWait();
            lock.lock();
        }
        auto slot = std::make_unique<Pending>();
        slot->whenDone = std::move(done);
        id = registerCall(slot.get());
        detached_[id] = std::move(slot);
    }
    // A request nobody waits for goes out with the frame sent after it:
    // held here when this thread serves a request of this transport (its
    // answer follows), else left in the socket for the kernel's cork time.
    Sent sent = !waitedFor && servingNow == this ? holdFrame(FrameKind::Request, channel, id, request)
                                                 : sendFrame(FrameKind::Request, channel, id, &request, !waitedFor);
    if (sent == Sent::Ok) return id;
    std::lock_guard lock(m_);
    tellDetached(id, std::nullopt);
    if (sent == Sent::Failed) markClosed(false);
    return 0;
}

void Transport::cancelCall(uint32_t id) {
    std::lock_guard lock(m_);
    tellDetached(id, std::nullopt);
}

void Transport::tellDetached(uint32_t id, std::optional<Dictionary> reply) {
    auto at = detached_.find(id);
    if (at == detached_.end()) return; // told already
    std::unique_ptr<Pending> slot = std::move(at->second);
    detached_.erase(at);
    pending_.erase(id);
    slot->whenDone(std::move(reply));
}

bool Transport::callerMayRead() const {
    // Not while the loop reads or has a frame begun, nor while it has
    // stopped reading this connection (too many of its requests waiting for
    // a slot, or being set up).
    return looped_ && !readerActive_ && !loopReading_ && !loopPartial_ && !readPaused_ && !establishing_ &&
           !closed_;
}

uint64_t Transport::handedOver() {
    std::lock_guard lock(m_);
    return handedOver_;
}

bool Transport::readWhileWaiting(uint64_t mark, Deadline deadline) {
    std::unique_lock lock(m_);
    // Frames handled since the caller looked may have brought what it
    // waits for: it looks again before it reads (and never waits for what
    // is already here).
    if (handedOver_ != mark) return true;
    // A plain client has no calls pending here: callAsync waited for its
    // reply in the call.
    if (!callerMayRead()) return false;
    return readLoopedTurn(lock, deadline);
}

bool Transport::readLoopedTurn(std::unique_lock<std::mutex>& lock, Deadline deadline) {
    readerActive_ = true;
    // What arrives now wakes this caller alone.
    if (loop_->watch >= 0) loop_->watchReading(false, fd_);
    lock.unlock();
    Incoming in;
    Read r = readOne(in, deadline);
    const bool any = r == Read::Frame;
    while (r == Read::Frame) {
        if (!handleReadByCaller(in)) break;
        // The frames read with it are handled in this turn too: a reply
        // often travels in one segment with the request before it.
        in = Incoming{};
        ReceiveBuffer::Parse p = in_.next(frameLimit_, in.header, in.body);
        if (p == ReceiveBuffer::Parse::More) break;
        if (p == ReceiveBuffer::Parse::Broken) r = Read::Closed;
    }
    const bool partial = in_.partial();
    const uint64_t frames = in_.frames();
    lock.lock();
    readerActive_ = false;
    handedOver_ = frames;
    if (r == Read::Closed) {
        markClosed(true);
    } else if (!closed_ && !readPaused_ && !establishing_) {
        // A frame begun is the loop's to finish (its timer is the loop's).
        // Otherwise, when the loop's wait ended during the turn, this thread
        // arms it again itself rather than wake a loop thread for that: no
        // loop code touches the wait while it is parked, and the loop's
        // teardown comes only after closed_, which m_ keeps unchanged here.
        // Arming looks at the socket's state, so bytes the turn left there
        // are heard. A paused connection, or one being set up, is read on
        // when that ends.
        // A client's set hears readability again (at once when the turn
        // left bytes there).
        if (partial) resumeReading();
        else if (loopParked_ || loop_->watch >= 0) armReadLocked();
    }
    loopParked_ = false;
    changed_.notify_all();
    return any;
}

bool Transport::handleReadByCaller(Incoming& in) {
    switch (in.header.kind) {
    case FrameKind::Reply:
    case FrameKind::NoAnswer: {
        std::lock_guard lock(m_);
        deliverReply(in);
        return !closed_;
    }
    case FrameKind::Request: {
        // As the loop would: at once, or by the pool, or in order.
        dispatch(std::move(in));
        std::lock_guard lock(m_);
        return !closed_ && !readPaused_;
    }
    case FrameKind::Hello: {
        std::lock_guard lock(m_);
        markClosed(false);
        return false;
    }
    }
    return false;
}

void Transport::waitForReply(std::unique_lock<std::mutex>& lock, Pending& slot, Deadline deadline) {
    while (!slot.done && !closed_) {
        if (looped_ && callerMayRead()) {
            // Nobody reads now: this caller reads its reply itself rather
            // than have a loop thread hand it over.
            if (!readLoopedTurn(lock, deadline) && !slot.done && Clock::now() >= deadline) return;
            continue;
        }
        if (looped_ || readerActive_) {
            // The loop, or another caller, reads and hands the reply over.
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
            // A plain client serves what its peer asks while it waits (a
            // server streaming results asks for "more").
            lock.unlock();
            serve(in, false);
            lock.lock();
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
    if (it->second->whenDone) {
        std::optional<Dictionary> reply;
        if (in.header.kind == FrameKind::Reply) reply = std::move(in.body);
        return tellDetached(in.header.id, std::move(reply));
    }
    it->second->done = true;
    if (in.header.kind == FrameKind::Reply) it->second->reply = std::move(in.body);
    changed_.notify_all();
}

bool Transport::serve(Incoming& in, bool atOnceOnly) {
    NetConnection* owner = nullptr;
    {
        std::lock_guard lock(m_);
        // Once the connection has ended its owner has been told so; a request
        // served after that could undo what the end cleaned up.
        if (closed_) return true;
        ++activeHandlers_;
        owner = owner_;
    }
    const NetDelegate::Service service = atOnceOnly && owner ? owner->serviceOf(in.header.channel, *in.body)
                                                             : NetDelegate::Service::Later;
    if (atOnceOnly && service == NetDelegate::Service::Later) {
        std::lock_guard lock(m_);
        --activeHandlers_;
        finishIfDone();
        return false;
    }
    const bool answerWithNext = service == NetDelegate::Service::AtOnceAnswerWithNext;
    std::optional<Dictionary> reply;
    if (owner) {
        struct Serving {
            Transport* before;
            explicit Serving(Transport* t) : before(std::exchange(servingNow, t)) {}
            ~Serving() { servingNow = before; }
        } serving(this);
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
    // An answer its sender does not wait for goes with this side's next
    // frame (or at the close).
    Sent sent = !reply           ? Sent::TooLarge
                : answerWithNext ? holdFrame(FrameKind::Reply, in.header.channel, in.header.id, *reply)
                                 : sendFrame(FrameKind::Reply, in.header.channel, in.header.id, &*reply);
    if (sent == Sent::TooLarge) sent = sendFrame(FrameKind::NoAnswer, in.header.channel, in.header.id, nullptr);
    std::lock_guard lock(m_);
    --activeHandlers_;
    if (sent != Sent::Ok) markClosed(false);
    changed_.notify_all();
    finishIfDone();
    return true;
}

// ---------------------------------------------------------------- ending

void Transport::markClosed(bool byPeer) {
    if (closed_) return;
    closed_ = true;
    closedByPeer_ = byPeer;
    ::shutdown(fd_, SHUT_RDWR); // wakes a reader blocked in recv
    changed_.notify_all();
    // Calls nobody waits for here hear the end now.
    while (!detached_.empty()) tellDetached(detached_.begin()->first, std::nullopt);
    if (loop_) {
        Ref<Transport> self = Ref<Transport>::retaining(this);
        asio::post(loop_->strand, [self] { self->teardown(); });
    }
    finishIfDone();
}

void Transport::finishIfDone() {
    // The owner hears of the end only after every request it was serving on
    // this connection has answered, so nothing it cleans up comes back.
    if (!closed_ || !background_ || endReported_ || activeHandlers_ > 0) return;
    Ref<Transport> self = Ref<Transport>::retaining(this);
    WorkerPool::shared().post([self] { self->finish(); });
}

void Transport::teardown() {
    {
        std::lock_guard lock(writeMutex_);
        writeFailed_ = true;
        writeArmed_ = false;
        unsent_.clear();
        unsentBegin_ = 0;
        drained_.notify_all();
    }
    if (loop_->released) return;
    std::error_code ignored;
    loop_->readTimer.cancel();
    loop_->frameTimer.cancel();
    loop_->writeTimer.cancel();
    loop_->socket.cancel(ignored);
    loop_->released = true;
    loop_->socket.release();
}

void Transport::close() {
    {
        // A held frame was as good as sent: it goes before the end.
        std::lock_guard lock(writeMutex_);
        writeHeldLocked();
    }
    std::lock_guard lock(m_);
    markClosed(false);
}

bool Transport::isOpen() {
    std::lock_guard lock(m_);
    if (closed_) return false;
    if (!looped_ && !readerActive_) {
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
    if (!closed_ || endReported_ || activeHandlers_ > 0) return;
    endReported_ = true;
    NetConnection* owner = owner_;
    Ref<NetConnection> keep = std::move(keepOwner_);
    bool byPeer = closedByPeer_;
    lock.unlock();
    if (owner && keep) owner->transportEnded(this, byPeer);
}

} // namespace qv::net
