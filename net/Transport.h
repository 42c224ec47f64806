// One TCP connection carrying frames (docs/formats/wire.md) in both
// directions: requests this side sends and waits for, requests the peer
// sends and this side serves, and their replies, matched by request id.
//
// A transport is driven in one of two ways.
//
// By its callers (a plain client): reading is a role, not a thread. A
// thread that waits for its reply and finds the role free reads for itself,
// so a plain client needs no thread of its own and a round trip costs what a
// socket round trip costs; what it reads for others it hands over, and a
// request its peer sends while it waits it serves itself.
//
// By the event loop (a served connection, a client with a callback or
// delegate; EventLoop.h): the loop reads every such connection, so an idle
// one costs no thread. Replies go to their waiting callers; each request is
// served on the bounded worker pool (WorkerPool.h), at most a few at a time
// per connection; while a connection has that many, the loop reads no more
// of it. Writes go straight to the socket when it takes them and are
// finished by the loop otherwise. Every wait of the serving side is
// bounded: the greeting, each frame once begun, and each write must end
// within their deadlines, or the connection closes.
//
// Locks: m_ guards the state below it; writeMutex_ guards the writing state
// and is never taken while m_ is held. Delegates are never called with
// either held.
#pragma once

#include "core/Dictionary.h"
#include "core/QVObject.h"
#include "net/NetDelegate.h"
#include "net/Socket.h"
#include "net/Wire.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qv {
class NetConnection;
}

namespace qv::net {

struct LoopSide; // the event loop's handles of a transport (Transport.cpp)

class Transport : public QVObject {
public:
    // Takes over a connected socket.
    Transport(int fd, std::string peer);
    ~Transport() override;

    // Client side of the greeting, driven by the caller: announces whether
    // this side serves callback requests and waits for the server's.
    bool clientHello(bool callback, Deadline deadline);

    // The connection whose delegates serve incoming requests and which is
    // told when the transport ends. With background set the transport keeps
    // it alive while open and the event loop drives it (call start()).
    void setOwner(NetConnection* owner, bool background);
    // The owner goes away; no request reaches it from now on.
    void detachOwner();
    // Hands the transport to the event loop (background owners only).
    void start();

    // Serves a freshly accepted socket with the delegate, payloads up to
    // frameLimit: the loop reads the greeting within the connect time-out,
    // then the connection is set up (NetConnection::establishServed) and
    // served.
    static void serveAccepted(int fd, Ref<NetDelegate> delegate, uint32_t frameLimit);

    // Sends a request and waits for its reply until the deadline. Nothing
    // when the peer answers nil, is gone, or the deadline passes.
    std::optional<Dictionary> call(Channel channel, const Dictionary& request, Deadline deadline);

    // Sends a request without waiting: done hears its reply, or nothing
    // when the peer answered nil, is gone, or the call was cancelled,
    // exactly once. It runs with the transport's lock held, on the thread
    // that read the reply, or on this one when the request could not go
    // out, so it may only hand the reply over (take a lock of its own,
    // notify) and never call into the transport. On a transport the loop
    // does not read, the call is made and waited for here, before this
    // returns. The answer is the call's id for cancelCall, 0 when done has
    // already run. An empty done: nobody waits for the reply, which is
    // dropped when it comes, and the request goes out with the next frame
    // sent on the connection, in one write: held here when this thread is
    // serving a request of this transport (whose answer follows), else
    // left in the socket for the kernel's cork time (a fifth of a second)
    // at most.
    using Done = std::function<void(std::optional<Dictionary>)>;
    uint32_t callAsync(Channel channel, const Dictionary& request, Deadline deadline, Done done);
    // The caller gives up on a call of callAsync (its deadline passed): done
    // hears nothing now, unless it has already run. A reply arriving later
    // is dropped.
    void cancelCall(uint32_t id);
    // For a caller that waits for something a frame brings (the reply of a
    // call of callAsync, a request of the peer): when nobody reads the
    // connection now, reads the frames that arrive itself, until at least
    // one is here or the deadline passes, and handles them as the loop
    // would, so that no loop thread has to hand them over. True when it
    // handled a frame (look again whether what you wait for is here); false
    // when somebody else reads (wait to be told), the deadline passed or
    // the connection ended.
    // mark: handedOver() taken before the caller looked whether what it
    // waits for is here; when frames were handed over since, this answers
    // true at once, as they may have brought it.
    bool readWhileWaiting(uint64_t mark, Deadline deadline);
    // How many frames this side has handled so far (read and delivered or
    // served, or left to be served).
    uint64_t handedOver();

    // Closes the connection; waiting requests answer nothing at once.
    void close();
    // Open, as far as this side can tell without waiting.
    bool isOpen();
    const std::string& peer() const { return peer_; }

    // Bounds of the serving side, in seconds: a frame once begun must be
    // complete, and a write taken by the peer, within this base time plus a
    // second per mebibyte that has arrived or is to be written
    // (QV_NET_IO_TIMEOUT, 30 by default).
    static double ioTimeout();

private:
    friend struct LoopSide;
    enum class Read { Frame, Timeout, Closed };
    struct Incoming {
        FrameHeader header;
        std::optional<Dictionary> body;
    };
    struct Pending {
        bool done = false;
        std::optional<Dictionary> reply;
        Done whenDone; // a call of callAsync: told instead of a waiting thread
    };
    enum class Sent { Ok, TooLarge, Failed };

    // ---- driven by callers
    Read readOne(Incoming& in, Deadline deadline);
    Read readTurn(std::unique_lock<std::mutex>& lock, Incoming& in, Deadline deadline);
    Read receive(char* into, size_t n, size_t& got, Deadline deadline);
    // m_ held. Whether a waiting caller may read a looped transport now.
    bool callerMayRead() const;
    // m_ held on entry and return. A waiting caller's turn of reading a
    // looped transport: the frames that are there (at least one, until the
    // deadline); reading goes back to the loop afterwards. False when no
    // frame came.
    bool readLoopedTurn(std::unique_lock<std::mutex>& lock, Deadline deadline);
    // Handles a frame a caller read in its turn of a looped transport, as
    // frameArrived does on the loop;
    // false when the caller should read no further now.
    bool handleReadByCaller(Incoming& in);

    // ---- driven by the loop (on the transport's strand)
    void attach(bool greet);
    void onReadable();
    void armRead();
    // A client's own epoll set (LoopSide): waited on always, on the strand;
    // onWatch hands what it heard to onReadable and onWritable.
    void watchWait();
    void onWatch();
    // m_ held: on the strand, or by a caller whose turn parked the loop.
    void armReadLocked();
    void timeFrame();
    Clock::time_point frameDue() const;
    void armFrameTimer(Clock::time_point due);
    void resumeReading();
    void armWriteTimer();
    void armWriteWait();
    void frameArrived(Incoming in);
    void greeted(Incoming& in);
    void onWritable();
    void teardown();

    // more: the frame may wait in the socket for the next one (sendSome).
    // Frames held by holdFrame go out first, in the same write.
    Sent sendFrame(FrameKind kind, Channel channel, uint32_t id, const Dictionary* body, bool more = false);
    Sent sendEncoded(FrameKind kind, Channel channel, uint32_t id, const EncodedPayload& encoded, bool more);
    // Keeps a small frame nobody waits for (an answer, a request whose
    // reply is dropped) to go out in one write with the next frame sent on
    // this transport, by any thread, so it costs no system call and no
    // wake-up of the peer of its own; close() writes it if none follows.
    // A large one is sent at once with more.
    Sent holdFrame(FrameKind kind, Channel channel, uint32_t id, const Dictionary& body);
    // writeMutex_ held: writes the held frames alone, without waiting, if
    // the socket takes them (the connection is closing).
    void writeHeldLocked();
    void waitForReply(std::unique_lock<std::mutex>& lock, Pending& slot, Deadline deadline);
    void deliverReply(Incoming& in);
    uint32_t registerCall(Pending* slot);
    void tellDetached(uint32_t id, std::optional<Dictionary> reply);
    void dispatch(Incoming in);
    // Counted in inFlight_ already: has the pool serve the request (and,
    // when ordered, those queued behind it); here: from the reading thread.
    void hand(Incoming in, bool ordered, bool here);
    // Serves the request and sends its answer. With atOnceOnly only when
    // its delegate answers it at once (NetDelegate::serviceOf): false,
    // and nothing done, otherwise.
    bool serve(Incoming& in, bool atOnceOnly);
    // A dispatched request has answered: reading goes on when it paused.
    void dispatchedAnswered();
    void markClosed(bool byPeer);
    void finishIfDone();
    void finish();

    const int fd_;
    const std::string peer_;
    uint32_t frameLimit_ = kMaxPayload;
    Ref<NetDelegate> serverDelegate_; // a served connection's, until it is set up

    // Writing state.
    std::mutex writeMutex_;
    std::condition_variable drained_;
    bool loopWrites_ = false;   // the socket is non-blocking and the loop finishes writes
    std::string unsent_;        // bytes the socket did not take yet, from unsentBegin_
    size_t unsentBegin_ = 0;
    bool writeArmed_ = false;
    bool writeFailed_ = false;
    Deadline writeDeadline_ = kNoDeadline;
    std::string ahead_;         // held frames (holdFrame), in the order they were held

    std::mutex m_;
    std::condition_variable changed_;
    bool readerActive_ = false; // a caller reads (a plain client, or a looped one in its turn)
    bool loopReading_ = false;  // the loop reads (onReadable): no caller may
    bool loopPartial_ = false;  // the loop left part of a frame in the buffer
    bool loopParked_ = false;   // the loop's wait ended in a caller's turn and waits for its end
    bool readArmed_ = false;    // the loop waits for the socket to be readable
    uint64_t handedOver_ = 0;   // frames handled by the loop's reads and callers' turns
    bool closed_ = false;
    bool closedByPeer_ = false;
    bool endReported_ = false;
    bool background_ = false;
    bool looped_ = false;       // the loop reads this transport
    bool readPaused_ = false;   // too many of its requests wait for a slot
    bool establishing_ = false; // a served connection being set up after its greeting
    bool countedPeer_ = false;  // counted among its peer's connections
    int inFlight_ = 0;          // requests dispatched and not yet answered
    // Requests the delegate serves in order (NetDelegate::servesInOrder):
    // whether one is being served, and those waiting behind it, oldest
    // first. The thread that served one serves the next, so they cost no
    // thread hand-off and hold no other thread.
    bool orderedBusy_ = false;
    std::deque<Incoming> orderedWaiting_;
    // Requests that arrived while inFlight_ was full (or behind such), in
    // arrival order, not yet counted: a freed slot takes the oldest.
    struct Held {
        Incoming in;
        bool ordered = false;
    };
    std::deque<Held> held_;
    int activeHandlers_ = 0;
    NetConnection* owner_ = nullptr;
    Ref<NetConnection> keepOwner_;
    uint32_t nextId_ = 1;
    std::unordered_map<uint32_t, Pending*> pending_;
    // The slots of callAsync's calls, owned here until they are told.
    std::unordered_map<uint32_t, std::unique_ptr<Pending>> detached_;

    // Read state: the reader role's (driven by callers) or the loop's.
    ReceiveBuffer in_;
    bool greeted_ = true;
    bool handedHere_ = false; // a request of this read went to the reading thread
    std::unique_ptr<LoopSide> loop_;
};

} // namespace qv::net
