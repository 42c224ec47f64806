// One TCP connection carrying frames (docs/formats/wire.md) in both
// directions: requests this side sends and waits for, requests the peer
// sends and this side serves, and their replies, matched by request id.
//
// Reading is a role, not a thread. Whoever needs the next frame and finds
// the role free takes it: a thread waiting for its reply reads for itself,
// so a plain client needs no thread of its own and a round trip costs what
// a socket round trip costs. A connection that must also serve requests
// while nobody waits (a served connection, a client with a callback) has one
// background reader as well. The background reader serves the requests it
// receives itself, one after the other, which costs no thread hand-off; when
// one takes longer than a moment (100 ms), a watchdog starts a follower that
// reads on, so a request that blocks holds up nothing else on that
// connection.
//
// Locks: m_ guards the state below it; writeMutex_ is held for one frame's
// write and is never held while m_ is taken. Delegates are never called
// with either held.
#pragma once

#include "core/Dictionary.h"
#include "core/QVObject.h"
#include "net/Socket.h"
#include "net/Wire.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {
class NetConnection;
}

namespace qv::net {

class Transport : public QVObject {
public:
    // Takes over a connected socket.
    Transport(int fd, std::string peer);
    ~Transport() override;

    // Client side of the greeting: announces whether this side serves
    // callback requests and waits for the server's greeting.
    bool clientHello(bool callback, Deadline deadline);
    // Server side: waits for the client's greeting and answers it; callback
    // tells whether the client serves callback requests.
    bool serverHello(Deadline deadline, bool& callback);

    // The connection whose delegates serve incoming requests and which is
    // told when the transport ends. With background set the transport keeps
    // it alive while open and a background reader serves it (call start()).
    void setOwner(NetConnection* owner, bool background);
    // The owner goes away; no request reaches it from now on.
    void detachOwner();
    // Starts the background reader (background owners only).
    void start();

    // Sends a request and waits for its reply until the deadline. Nothing
    // when the peer answers nil, is gone, or the deadline passes.
    std::optional<Dictionary> call(Channel channel, const Dictionary& request, Deadline deadline);

    // Closes the connection; waiting requests answer nothing at once.
    void close();
    // Open, as far as this side can tell without waiting.
    bool isOpen();
    const std::string& peer() const { return peer_; }

private:
    enum class Read { Frame, Timeout, Closed };
    struct Incoming {
        FrameHeader header;
        std::optional<Dictionary> body;
    };
    struct Pending {
        bool done = false;
        std::optional<Dictionary> reply;
    };
    enum class Sent { Ok, TooLarge, Failed };

    Read readOne(Incoming& in, Deadline deadline);
    // Takes the reader role (free, with lock held), reads one frame without
    // the lock, and gives the role back.
    Read readTurn(std::unique_lock<std::mutex>& lock, Incoming& in, Deadline deadline);
    Read readFrame(FrameHeader& header, std::unique_ptr<char[]>& payload, Deadline deadline);
    Read receive(char* into, size_t n, size_t& got, Deadline deadline);
    Sent sendFrame(FrameKind kind, Channel channel, uint32_t id, const Dictionary* body);

    void waitForReply(std::unique_lock<std::mutex>& lock, Pending& slot, Deadline deadline);
    void deliverReply(Incoming& in);
    void serve(Incoming in);
    void backgroundLoop();
    void markClosed(bool byPeer);
    void finish();

    friend class Watchdog;
    // Starts a follower when the request being served inline has taken
    // longer than the watchdog's limit.
    void checkServing(Clock::time_point now);

    const int fd_;
    const std::string peer_;

    std::mutex writeMutex_;

    std::mutex m_;
    std::condition_variable changed_;
    bool readerActive_ = false;
    bool closed_ = false;
    bool closedByPeer_ = false;
    bool endReported_ = false;
    bool background_ = false;
    int activeHandlers_ = 0;
    // The background reader's inline serving: which one, since when, and the
    // last one whose reading a follower took over.
    bool serving_ = false;
    uint64_t episode_ = 0;
    uint64_t handedOff_ = 0;
    Clock::time_point servingSince_;
    NetConnection* owner_ = nullptr;
    Ref<NetConnection> keepOwner_;
    uint32_t nextId_ = 1;
    std::unordered_map<uint32_t, Pending*> pending_;

    // Read state, touched only by the thread that holds the reader role; a
    // frame cut off by a time-out is continued by the next reader.
    std::vector<char> staged_;
    size_t stagedBegin_ = 0;
    size_t stagedEnd_ = 0;
    bool haveHeader_ = false;
    FrameHeader partialHeader_;
    std::unique_ptr<char[]> partial_;
    size_t partialGot_ = 0;
};

} // namespace qv::net
