// Serving: listening sockets and the setting up of each served connection.
#include "net/EventLoop.h"
#include "net/NetConnection.h"
#include "net/Socket.h"
#include "net/Transport.h"

namespace qv {

int NetConnection::createServerSocketForPort(int port) { return net::listenTcp(port); }

// Transport::greeted calls this on a worker thread and holds reading back until it returns, so the
// delegate hears of the connection before its first request is served.
void NetConnection::establishServed(Ref<net::Transport> transport, Ref<NetDelegate> delegate, bool callback) {
    auto connection = make<NetConnection>();
    connection->served_ = true;
    connection->delegate_ = delegate;
    connection->transport_ = transport;
    // Both connections share one transport, but only the main one becomes its owner and is passed
    // to startCommunication.
    if (callback) {
        auto back = make<NetConnection>();
        back->transport_ = transport;
        back->channel_ = net::Channel::Callback;
        back->callbackView_ = true;
        connection->callbackConnection_ = back;
    }
    // With true, a transport that is still open takes its own reference, so the connection
    // outlives the local one here.
    transport->setOwner(connection.get(), true);
    if (delegate) delegate->startCommunication(connection.get());
}

void NetConnection::runServerForSocket(int socket, Ref<NetDelegate> delegate) {
    serveSocket(socket, delegate, delegate ? delegate->frameLimit() : net::kMaxPayload);
}

void NetConnection::serveSocket(int socket, Ref<NetDelegate> delegate, uint32_t frameLimit) {
    // The loop accepts and serves; this thread only waits.
    net::EventLoop::shared().listen(socket, std::move(delegate), frameLimit);
    net::EventLoop::shared().runHere();
}

} // namespace qv
