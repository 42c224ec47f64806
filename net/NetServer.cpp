// Serving: listening sockets, the accept loop and the start of each served
// connection.
#include "core/Environment.h"
#include "net/NetConnection.h"
#include "net/Socket.h"
#include "net/Transport.h"
#include "net/WorkerPool.h"

#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <thread>

namespace qv {

int NetConnection::createServerSocketForPort(int port) { return net::listenTcp(port); }

void NetConnection::serveAccepted(int fd, Ref<NetDelegate> delegate) {
    net::tuneSocket(fd, env::requestTimeout());
    auto transport = make<net::Transport>(fd, net::peerAddress(fd));
    // The greeting is awaited on a pool thread, so a client that connects
    // and says nothing holds up nobody but itself.
    net::WorkerPool::shared().post([transport, delegate] {
        bool callback = false;
        if (!transport->serverHello(net::deadlineIn(env::connectTimeout()), callback)) {
            transport->close();
            return;
        }
        auto connection = make<NetConnection>();
        connection->served_ = true;
        connection->delegate_ = delegate;
        connection->transport_ = transport;
        if (callback) {
            auto back = make<NetConnection>();
            back->transport_ = transport;
            back->channel_ = net::Channel::Callback;
            back->callbackView_ = true;
            connection->callbackConnection_ = back;
        }
        transport->setOwner(connection.get(), true);
        if (delegate) delegate->startCommunication(connection.get());
        transport->start();
    });
}

void NetConnection::runServerForSocket(int socket, Ref<NetDelegate> delegate) {
    for (;;) {
        int fd = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serveAccepted(fd, delegate);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // Out of descriptors, or no socket at all: wait instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace qv
