// Request and reply connections carrying dictionaries, and named services
// found through the name server. Every program of the system talks through
// this class.
//
// A request is one dictionary; its reply is one dictionary or nothing. A
// caller treats nothing (nullopt, "nil") as failure: the peer answered nil,
// is gone, could not be reached, or did not answer in time. Nothing here
// throws, and a peer that goes away never kills the process (no SIGPIPE).
// The frames are described in docs/formats/wire.md, the name-server
// requests in docs/formats/nameserver.md.
//
// A connection is full duplex: while a client waits for its own reply the
// server may send requests back on the same connection (to the sender, or
// to the client's callback object through callbackConnection()), and the
// client serves them while it waits.
//
// Objects are made with make<NetConnection>() and shared by reference. Any
// thread may use a connection; several may wait for replies on it at once.
#pragma once

#include "core/Dictionary.h"
#include "core/QVObject.h"
#include "net/NetDelegate.h"
#include "net/Wire.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

namespace net {
class Transport;
}

class NetConnection : public QVObject {
public:
    NetConnection();
    ~NetConnection() override;

    // ------------------------------------------------------------ connecting
    //
    // Each connect first closes what the object was connected to. All
    // answer YES when connected, within the connect time-out.

    // The service of that name on host ("*": any host), as the name server
    // knows it. "QV_nameserver" and "qvstarter" on a given host are reached
    // at their fixed ports without asking the name server.
    bool connectToServer(const std::string& name, const std::string& host);
    // A TCP port of a host (address text or name; "" is this host).
    bool connectToPort(int port, const std::string& host);
    // As connectToServer(name, host), looked up through nameServer (the
    // process's name-server connection when null). The server's requests to
    // this client's callback reach serverDelegate (or, when that is null,
    // callback); callback also hears startCommunication once connected and
    // endCommunication when the server goes away. A connection with either
    // stays alive until invalidate() or until the server goes away, even when
    // nobody holds it.
    bool connectToServer(const std::string& name, const std::string& host, Ref<NetDelegate> callback,
                         Ref<NetDelegate> serverDelegate, NetConnection* nameServer);

    // ------------------------------------------------------------ requests

    // Sends a request ("action" names it) and waits for the reply, at most
    // the request time-out. Nothing when there is none.
    std::optional<Dictionary> sendDictionary(const Dictionary& request);
    // Sends {"action": action, "data": the bytes, "parameter": parameter}.
    // Null texts count as "".
    std::optional<Dictionary> sendData(const void* bytes, size_t length, const char* action, const char* parameter);
    // As above with the parameter "".
    std::optional<Dictionary> sendData(const void* bytes, size_t length, const char* action);
    // As above, waiting at most seconds for this reply alone (the
    // connection's own request time-out is left as it is).
    std::optional<Dictionary> sendData(const void* bytes, size_t length, const char* action, double seconds);

    // A request sent by sendAsync whose reply has not been heard yet.
    class PendingRequest {
    public:
        PendingRequest();
        PendingRequest(Ref<net::Transport> transport, uint32_t id);
        PendingRequest(PendingRequest&&) noexcept;
        PendingRequest& operator=(PendingRequest&&) noexcept;
        ~PendingRequest();
        // Gives the request up: its done hears nothing now, unless it has
        // already heard the reply.
        void cancel();
        // For the caller that waits for this reply (or for what the peer's
        // requests hand over meanwhile). Take mark() before looking whether
        // it is here; when it is not, readWhileWaiting reads and handles
        // what arrives on the connection itself while nobody else reads it,
        // until a frame has come or the deadline passes, so that no network
        // thread has to hand it over. True when frames were handled since
        // the mark: look again. False when another thread reads (wait to be
        // told), the deadline passed, the connection ended, or nothing is
        // pending.
        uint64_t mark();
        bool readWhileWaiting(uint64_t mark, std::chrono::steady_clock::time_point deadline);

    private:
        Ref<net::Transport> transport_;
        uint32_t id_ = 0;
    };
    using Done = std::function<void(std::optional<Dictionary>)>;
    // Sends a request and returns without waiting for the reply, so that
    // the caller may serve what the peer sends meanwhile on the connection's
    // delegate (a result stream) and wait for both at once. done hears the
    // reply, or nothing (as sendDictionary), exactly once: on the network
    // layer's thread that read it, with the connection's transport locked,
    // so it may only hand the reply over (a lock of its own, a notify) and
    // never use the connection. It may run before this returns. The
    // request time-out is the caller's to keep (cancel). On a connection
    // without a callback or delegate nobody reads between requests: the
    // request is then waited for here.
    PendingRequest sendAsync(const Dictionary& request, Done done);
    // Sends a request whose reply nobody waits for (a result header: the
    // rows are being made meanwhile); the reply is dropped when it comes,
    // and nothing of it is kept once the request is cancelled. From a
    // thread serving a request of this connection it goes out in one write
    // with the next frame sent here (at the latest that request's answer).
    // On a connection nobody reads between requests, this waits for it.
    PendingRequest sendAhead(const Dictionary& request);

    // ------------------------------------------------------------ state

    bool isConnected();
    // The peer's address text; "" when never connected.
    std::string connectionHost();
    // Closes the connection. Waiting requests answer nothing at once. On a
    // callback connection it only stops this object's sends.
    void invalidate();

    // On a served connection: the connection back to the client's callback
    // object, or null when the client gave none. It shares this connection.
    Ref<NetConnection> callbackConnection();
    // One object kept (retained) with a served connection until replaced;
    // null at first; released when the connection ends.
    void setContextObject(Ref<QVObject> object);
    Ref<QVObject> contextObject();

    // On a client: the delegate that serves the requests the server sends to
    // this connection (not to its callback), such as a result stream's
    // chunks. They are served while a request of this connection waits.
    void setDelegate(Ref<NetDelegate> delegate);

    // Time-outs of this connection in seconds; the defaults come from the
    // environment (core/Environment.h). Name-server connections use the
    // name-server time-out for their requests.
    void setConnectTimeout(double seconds);
    void setRequestTimeout(double seconds);
    double requestTimeout();

    // ------------------------------------------------------------ services

    // Registers name with the name server and serves its connections with
    // the delegate on the framework's threads, several at a time. NO when a
    // running server holds the name, or when no name server answers (a line
    // on standard error says which). The registration lasts as long as the
    // process and is renewed when the name server comes back.
    static bool runServerThreadForName(const std::string& name, Ref<NetDelegate> delegate);
    // Serves the listening socket's connections with the delegate; the
    // calling thread accepts them and never returns.
    [[noreturn]] static void runServerForSocket(int socket, Ref<NetDelegate> delegate);
    // A socket listening on every local address at port, or -1 (port taken).
    static int createServerSocketForPort(int port);
    // Connects connection to a name server on one of the hosts of the host
    // file; YES when one answered. *fileFound tells whether a host file was
    // read.
    static bool hostFileSearchForNameServer(NetConnection* connection, bool* fileFound);
    // The two places of the host file "nameserverHosts", tried in order:
    // "%s/nameserverHosts" and "%s/etc/nameserverHosts" of the installation.
    static const char* nameserverHostFilePath();
    static const char* nameserverHostFilePath2();
    // The process's connection to the name server (made, or made again,
    // when needed), or null when none answers: on this host first, then on
    // the hosts of the host file.
    static Ref<NetConnection> nameserver();
    // The address text of a host name ("" is this host); "" when unknown.
    static std::string ipAddressForHost(const std::string& host);
    // Marks this process as the launcher. The framework never asks the
    // launcher for anything, so this only records the fact.
    static void doNotUseQvstarter();
    static bool usesQvstarter();

private:
    friend class net::Transport;

    struct Target {
        bool byName = false;
        std::string name;
        std::string host;
        int port = 0;
        Ref<NetConnection> nameServer;
    };

    bool connectTarget(const Target& target);
    bool open(const std::string& host, int port);
    // seconds <= 0: the connection's request time-out.
    std::optional<Dictionary> send(const Dictionary& request, double seconds = 0);
    // The transport a request goes on (connected again when the callback
    // asks for that), its channel and time-out; null when none.
    Ref<net::Transport> sendingTransport(double seconds, net::Channel& channel, double& timeout);
    // Called by the transport.
    Ref<NetDelegate> delegateFor(net::Channel channel);
    NetDelegate::Service serviceOf(net::Channel channel, const Dictionary& request);
    std::optional<Dictionary> serveIncoming(net::Channel channel, const Dictionary& request);
    // Whether the delegate that serves request wants it served in order
    // (NetDelegate::servesInOrder).
    bool servesInOrder(net::Channel channel, const Dictionary& request);
    void transportEnded(net::Transport* which, bool byPeer);

    // A served connection after its greeting: its connection object (and
    // the callback view when the client serves callbacks), told to the
    // delegate; requests are served from when this returns.
    // runServerForSocket with a frame cap of its own.
    [[noreturn]] static void serveSocket(int socket, Ref<NetDelegate> delegate, uint32_t frameLimit);
    static void establishServed(Ref<net::Transport> transport, Ref<NetDelegate> delegate, bool callback);

    std::mutex m_;
    Ref<net::Transport> transport_;
    net::Channel channel_ = net::Channel::Main;
    bool served_ = false;
    bool callbackView_ = false;
    bool viewInvalid_ = false;
    Ref<NetDelegate> delegate_;
    Ref<NetDelegate> callback_;
    Ref<NetDelegate> serverDelegate_;
    Ref<NetConnection> callbackConnection_;
    Ref<QVObject> context_;
    Target target_;
    double connectTimeout_;
    double requestTimeout_;
};

} // namespace qv
