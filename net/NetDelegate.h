// The serving side of a connection: the object the network layer calls when
// a connection starts, when a request arrives on it and when it ends.
//
// A server delegate (given to NetConnection::runServerThreadForName or
// runServerForSocket) is called for every connection of that server, on the
// framework's threads, several connections and requests at a time: it locks
// what it shares. A client's callback object and server delegate (given to
// the five-argument connectToServer) are called the same way for requests
// the server sends back to the client.
#pragma once

#include "core/Dictionary.h"
#include "core/QVObject.h"

#include <cstdint>
#include <optional>

namespace qv {

class NetConnection;

class NetDelegate : public QVObject {
public:
    // A new connection is ready; no request of it is served before this
    // returns. On a client, the callback object hears this once connected.
    virtual void startCommunication(NetConnection* connection);

    // One request and the connection it came on (which stays valid for the
    // call). The reply goes back to the sender; nothing (nullopt) sends the
    // "no answer" frame, which makes the sender's call answer nil at once.
    virtual std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection* sender);

    // The connection has ended. A served connection hears this exactly once,
    // after every request it was serving has answered; its context object is
    // released right after. A client's callback object hears it when the
    // server went away (not after the client's own invalidate).
    virtual void endCommunication(NetConnection* connection);

    // How a request is served. AtOnce: it is answered without waiting for
    // anything (no lock another request may hold, no network, no user), so
    // it is served on the thread that read it, before any frame that came
    // after it, and its effects are in place when the next reply is
    // delivered. AtOnceAnswerWithNext: the same, and its sender does not
    // wait for the answer, which then goes out in one write with the next
    // frame this side sends, or alone when the connection is closed first
    // (so nothing may wait for it).
    // Later (the default): on a task of its own.
    enum class Service { Later, AtOnce, AtOnceAnswerWithNext };
    virtual Service serviceOf(const Dictionary& request);

    // Called after each request this delegate served.
    virtual void cleanupAfterMessage();

    // Whether request must be served in order with the other such requests
    // of its connection: one at a time, in the order they arrived, each
    // after the one before has answered (a client may send several
    // statements before it reads their answers). Other requests of the
    // connection are served alongside them. Asked on the network layer's
    // thread that read the request, before it is served: it must only look
    // at the request. NO by default.
    virtual bool servesInOrder(const Dictionary& request);

    // Asked on a client's callback object when its server went away: YES to
    // connect again at once (reconnect) or before the next request
    // (lazyreconnect). Every delegate of the system answers NO.
    virtual bool lazyreconnect();
    virtual bool reconnect();

    // The largest request payload a server with this delegate accepts; a
    // frame announcing more closes its connection before any of it is
    // kept. The wire's own cap unless a server needs less.
    virtual uint32_t frameLimit();
};

} // namespace qv
