/*
 * Turns a service name or a port into an open transport, then passes requests out over it and
 * finds the delegate for those that come in. The connect calls fill a Target, connectTarget
 * resolves it to an address and port, and open greets the peer and installs the transport. Senders
 * fetch that transport through sendingTransport, while the transport itself calls the functions of
 * the last section. Delegates are called on copied references with m_ released, because they may
 * use this connection again and m_ is not recursive.
 */
#include "net/NetConnection.h"

#include "core/Environment.h"
#include "net/HostFile.h"
#include "net/Socket.h"
#include "net/Transport.h"

#include <cstdio>

namespace qv {

using net::Channel;
using net::Transport;

NetConnection::NetConnection()
    : connectTimeout_(env::connectTimeout()), requestTimeout_(env::requestTimeout()) {}

NetConnection::~NetConnection() {
    // A callback connection only borrows its served connection's transport.
    if (transport_ && !callbackView_) {
        // Detached before the close, so that the transport no longer calls into an object that is
        // being destroyed.
        transport_->detachOwner();
        transport_->close();
    }
}

// ---------------------------------------------------------------- connecting

bool NetConnection::connectToServer(const std::string& name, const std::string& host) {
    // The null delegates also replace those of an earlier connect, so the new link has no
    // callback.
    return connectToServer(name, host, nullptr, nullptr, nullptr);
}

bool NetConnection::connectToServer(const std::string& name, const std::string& host, Ref<NetDelegate> callback,
                                    Ref<NetDelegate> serverDelegate, NetConnection* nameServer) {
    {
        // Stored before connecting: open reads both to decide whether the transport needs a reader
        // of its own.
        std::lock_guard lock(m_);
        callback_ = std::move(callback);
        serverDelegate_ = std::move(serverDelegate);
    }
    Target target;
    target.byName = true;
    target.name = name;
    target.host = host;
    target.nameServer = Ref<NetConnection>::retaining(nameServer);
    return connectTarget(target);
}

bool NetConnection::connectToPort(int port, const std::string& host) {
    {
        std::lock_guard lock(m_);
        callback_.reset();
        serverDelegate_.reset();
    }
    Target target;
    target.port = port;
    target.host = host;
    return connectTarget(target);
}

// Callers pass a Target of their own, never target_ itself, since it is read here after m_ is
// released. It is stored before the first attempt, so a later reconnect repeats the whole look-up,
// through the same name server.
bool NetConnection::connectTarget(const Target& target) {
    invalidate();
    {
        std::lock_guard lock(m_);
        // Callback views and served connections live on a link the peer opened, so they cannot be
        // pointed elsewhere.
        if (callbackView_ || served_) return false;
        target_ = target;
    }
    if (!target.byName) return open(target.host, target.port);

    const std::string& host = target.host;
    if (target.name == "QV_nameserver") {
        // Must come before open, which hands the request time-out to the socket.
        setRequestTimeout(env::nameserverTimeout());
        const int port = env::nameserverPort();
        if (host != "*" && !host.empty()) return open(host, port);
        // With "" or "*" this host is tried first, then the listed hosts in file order. Each open
        // starts a connect time-out of its own, so with three listed hosts the search may take up
        // to four of them.
        if (open("", port)) return true;
        bool fileFound = false;
        for (const std::string& listed : net::nameserverHosts(&fileFound)) {
            if (open(listed, port)) return true;
        }
        return false;
    }
    if (target.name == "qvstarter" && host != "*" && !host.empty()) return open(host, env::starterPort());

    // Connects to the name server itself have returned above, so this look-up never depends on
    // itself. A "qvstarter" without a definite host does come here.
    Ref<NetConnection> ns = target.nameServer ? target.nameServer : nameserver();
    if (!ns) return false;
    Dictionary find{{"findPort", target.name}};
    if (!host.empty()) find["portHost"] = host;
    std::optional<Dictionary> found = ns->sendDictionary(find);
    if (!found) return false;
    int port = net::portNumber(found->textOr("portNumber"));
    if (port == 0) return false; // "notFound"
    // The address the name server gives is preferred; its portHost text stands in when the reply
    // has no address.
    std::string address = found->textOr("portHostAddress", found->textOr("portHost"));
    return open(address, port);
}

// One deadline covers both the TCP connect and the greeting: with a time-out of 5 seconds and 2
// spent connecting, the greeting has 3 left. transport_ is replaced only after both succeed, so a
// failed attempt leaves the old, closed one in place.
bool NetConnection::open(const std::string& host, int port) {
    double connectTimeout, requestTimeout;
    bool background;
    Ref<NetDelegate> callback;
    {
        std::lock_guard lock(m_);
        connectTimeout = connectTimeout_;
        requestTimeout = requestTimeout_;
        callback = callback_;
        // With either delegate the server may send requests at any moment, so the transport must
        // read even while no call waits.
        background = callback_ || serverDelegate_;
    }
    net::Deadline deadline = net::deadlineIn(connectTimeout);
    int fd = net::connectTcp(host, port, deadline);
    if (fd < 0) return false;
    net::tuneSocket(fd, requestTimeout);
    auto transport = make<Transport>(fd, net::peerAddress(fd));
    if (!transport->clientHello(background, deadline)) return false;
    transport->setOwner(this, background);
    {
        std::lock_guard lock(m_);
        transport_ = transport;
    }
    // Started only once the owner and transport_ are set: transportEnded ignores a transport that
    // is not the current one, so an early end would otherwise go unheard. The callback is told
    // last and can already send requests.
    if (background) transport->start();
    if (callback) callback->startCommunication(this);
    return true;
}

// ---------------------------------------------------------------- requests

std::optional<Dictionary> NetConnection::sendDictionary(const Dictionary& request) { return send(request); }

namespace {
Dictionary dataRequest(const void* bytes, size_t length, const char* action, const char* parameter) {
    // Null bytes give empty data whatever length says: null with length 12 becomes zero bytes.
    return Dictionary{
        {"action", action ? action : ""},
        {"data", Value::bytes(std::string(static_cast<const char*>(bytes), bytes ? length : 0))},
        {"parameter", parameter ? parameter : ""},
    };
}
} // namespace

std::optional<Dictionary> NetConnection::sendData(const void* bytes, size_t length, const char* action,
                                                  const char* parameter) {
    return send(dataRequest(bytes, length, action, parameter));
}

std::optional<Dictionary> NetConnection::sendData(const void* bytes, size_t length, const char* action) {
    return sendData(bytes, length, action, "");
}

std::optional<Dictionary> NetConnection::sendData(const void* bytes, size_t length, const char* action,
                                                  double seconds) {
    return send(dataRequest(bytes, length, action, ""), seconds);
}

// Copies what a request needs under one lock, so that it goes out with a matching transport,
// channel and time-out.
Ref<Transport> NetConnection::sendingTransport(double seconds, Channel& channel, double& timeout) {
    Ref<Transport> transport;
    Ref<NetDelegate> callback;
    Target target;
    {
        std::lock_guard lock(m_);
        if (viewInvalid_) return nullptr;
        transport = transport_;
        callback = callback_;
        channel = channel_;
        // For example, 2.5 limits this request to 2.5 seconds, while 0 takes the connection's own
        // time-out.
        timeout = seconds > 0 ? seconds : requestTimeout_;
        target = target_;
    }
    // Reconnects only for a callback that asks for it; otherwise the closed transport is returned
    // as it is. m_ is free here because connectTarget takes it, and transport_ is read again
    // afterwards because open has replaced it.
    if (transport && callback && !transport->isOpen() && callback->lazyreconnect()) {
        if (!connectTarget(target)) return nullptr;
        std::lock_guard lock(m_);
        transport = transport_;
    }
    return transport;
}

std::optional<Dictionary> NetConnection::send(const Dictionary& request, double seconds) {
    Channel channel;
    double timeout = 0;
    Ref<Transport> transport = sendingTransport(seconds, channel, timeout);
    if (!transport) return std::nullopt;
    // The deadline starts here, so time spent reconnecting does not count against the request.
    return transport->call(channel, request, net::deadlineIn(timeout));
}

NetConnection::PendingRequest NetConnection::sendAsync(const Dictionary& request, Done done) {
    Channel channel;
    double timeout = 0;
    Ref<Transport> transport = sendingTransport(0, channel, timeout);
    if (!transport) {
        // Keeps the promise that done is heard once even when there is nothing to send on; it then
        // runs on the caller's thread.
        done(std::nullopt);
        return {};
    }
    const uint32_t id = transport->callAsync(channel, request, net::deadlineIn(timeout), std::move(done));
    if (id == 0) return {};
    return PendingRequest(std::move(transport), id);
}

NetConnection::PendingRequest NetConnection::sendAhead(const Dictionary& request) {
    Channel channel;
    double timeout = 0;
    Ref<Transport> transport = sendingTransport(0, channel, timeout);
    if (!transport) return {};
    // No done is given, so neither a reply nor a failure is reported to the caller.
    const uint32_t id = transport->callAsync(channel, request, net::deadlineIn(timeout), nullptr);
    if (id == 0) return {};
    return PendingRequest(std::move(transport), id);
}

NetConnection::PendingRequest::PendingRequest(Ref<Transport> transport, uint32_t id)
    : transport_(std::move(transport)), id_(id) {}
NetConnection::PendingRequest::PendingRequest() = default;
NetConnection::PendingRequest::PendingRequest(PendingRequest&&) noexcept = default;
NetConnection::PendingRequest& NetConnection::PendingRequest::operator=(PendingRequest&&) noexcept = default;
// Destroying a handle does not give its request up; only cancel() does.
NetConnection::PendingRequest::~PendingRequest() = default;

uint64_t NetConnection::PendingRequest::mark() { return transport_ ? transport_->handedOver() : 0; }

bool NetConnection::PendingRequest::readWhileWaiting(uint64_t mark, std::chrono::steady_clock::time_point deadline) {
    return id_ != 0 && transport_ && transport_->readWhileWaiting(mark, deadline);
}

void NetConnection::PendingRequest::cancel() {
    if (transport_) transport_->cancelCall(id_);
    // Emptying the handle makes a second cancel do nothing and readWhileWaiting answer false.
    transport_.reset();
    id_ = 0;
}

// ---------------------------------------------------------------- state

bool NetConnection::isConnected() {
    Ref<Transport> transport;
    {
        std::lock_guard lock(m_);
        // An invalidated view counts as disconnected even while the transport it shares is still
        // open.
        if (viewInvalid_) return false;
        transport = transport_;
    }
    return transport && transport->isOpen();
}

std::string NetConnection::connectionHost() {
    std::lock_guard lock(m_);
    // Closing leaves transport_ set, so the address can still be read after the link has ended.
    return transport_ ? transport_->peer() : std::string();
}

void NetConnection::invalidate() {
    Ref<Transport> transport;
    {
        std::lock_guard lock(m_);
        if (callbackView_) {
            // The link belongs to the served connection, so a view only marks itself and leaves it
            // open.
            viewInvalid_ = true;
            return;
        }
        transport = transport_;
    }
    if (transport) transport->close();
}

Ref<NetConnection> NetConnection::callbackConnection() {
    std::lock_guard lock(m_);
    return callbackConnection_;
}

void NetConnection::setContextObject(Ref<QVObject> object) {
    Ref<QVObject> old;
    std::lock_guard lock(m_);
    old = std::exchange(context_, std::move(object));
    // old is released after the lock: its destructor may do anything.
}

Ref<QVObject> NetConnection::contextObject() {
    std::lock_guard lock(m_);
    return context_;
}

void NetConnection::setDelegate(Ref<NetDelegate> delegate) {
    std::lock_guard lock(m_);
    // A served connection keeps the delegate it was set up with; the call is ignored there.
    if (!served_) delegate_ = std::move(delegate);
}

void NetConnection::setConnectTimeout(double seconds) {
    std::lock_guard lock(m_);
    if (seconds > 0) connectTimeout_ = seconds;
}

void NetConnection::setRequestTimeout(double seconds) {
    std::lock_guard lock(m_);
    // Zero and negative values leave the old time-out. A new one counts for later requests; those
    // under way keep the deadline they started with.
    if (seconds > 0) requestTimeout_ = seconds;
}

double NetConnection::requestTimeout() {
    std::lock_guard lock(m_);
    return requestTimeout_;
}

// ---------------------------------------------------------------- served by the transport

Ref<NetDelegate> NetConnection::delegateFor(Channel channel) {
    std::lock_guard lock(m_);
    // A server has no callback of its own: requests on that channel from a
    // client are answered nil.
    if (served_ || channel == Channel::Main) return channel == Channel::Main ? delegate_ : nullptr;
    // Reached only on a client for requests to its callback: serverDelegate_ takes them when
    // given, else callback_, which may be null.
    return serverDelegate_ ? serverDelegate_ : callback_;
}

NetDelegate::Service NetConnection::serviceOf(Channel channel, const Dictionary& request) {
    Ref<NetDelegate> delegate = delegateFor(channel);
    // Without a delegate the request still gets a task, where serveIncoming answers nil.
    return delegate ? delegate->serviceOf(request) : NetDelegate::Service::Later;
}

std::optional<Dictionary> NetConnection::serveIncoming(Channel channel, const Dictionary& request) {
    // This reference keeps the delegate alive through both calls, even if setDelegate replaces it
    // meanwhile. The cleanup runs before the reply is handed back to the transport.
    Ref<NetDelegate> delegate = delegateFor(channel);
    if (!delegate) return std::nullopt;
    std::optional<Dictionary> reply = delegate->deliverCommunication(request, this);
    delegate->cleanupAfterMessage();
    return reply;
}

bool NetConnection::servesInOrder(Channel channel, const Dictionary& request) {
    Ref<NetDelegate> delegate;
    {
        std::lock_guard lock(m_);
        // Only a served connection's own delegate orders its requests.
        if (!served_ || channel != Channel::Main) return false;
        delegate = delegate_;
    }
    return delegate && delegate->servesInOrder(request);
}

void NetConnection::transportEnded(Transport* which, bool byPeer) {
    if (served_) {
        Ref<NetDelegate> delegate;
        {
            std::lock_guard lock(m_);
            delegate = delegate_;
        }
        // Told before the context object is dropped, so endCommunication can still fetch it.
        if (delegate) delegate->endCommunication(this);
        setContextObject(nullptr);
        return;
    }
    Ref<NetDelegate> callback;
    Target target;
    {
        std::lock_guard lock(m_);
        // The end of a link this client has already replaced is old news.
        if (transport_.get() != which) return;
        callback = callback_;
        target = target_;
    }
    // An end this side caused itself is not reported to the callback.
    if (!byPeer || !callback) return;
    // reconnect is asked first, and lazyreconnect only when it declines. A successful reconnect
    // hides the loss, though open calls startCommunication again; a failed one falls through to
    // endCommunication.
    if (callback->reconnect()) {
        if (connectTarget(target)) return;
    } else if (callback->lazyreconnect()) {
        return; // the next request connects again
    }
    callback->endCommunication(this);
}

} // namespace qv
