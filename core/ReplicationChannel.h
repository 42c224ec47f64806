// The process's one forwarder of changes to a replication peer: every
// statement written to the command log, every blob stored through a client
// request, and every request for a new unique row id.
//
// A peer registers itself with the server (call_replicateToPort), and its
// callback connection becomes the channel's replication connection. Messages
// (docs/formats/replication.md): "executeSQL" with "sqlString" and, for an
// INSERT that generated row ids, "sqlExt"; "storeBlob" as a data request with
// the blob key as parameter; "generateKey" with "keyValue".
//
// The peer is reached through ReplicationChannel::Connection, the one seam
// between this channel and the network layer: the server wraps the peer's
// callback connection with connectionFor (a template it instantiates with
// NetConnection). Tests stand a peer of their own in the same way.
//
// Locks: syncThread is held around every send and around replacing the
// connection, so sends of different threads never interleave and no send
// uses a connection being let go. It is taken after the table locks and
// alone.
#pragma once

#include "core/ClientConn.h"
#include "core/Dictionary.h"
#include "core/QVObject.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace qv {

class ReplicationChannel : public QVObject {
public:
    // How long one send waits for the peer's reply.
    static constexpr double kPeerReplyLimitSeconds = 5.0;

    // What the channel needs of the connection to its peer.
    class Connection : public QVObject {
    public:
        // Whether the peer can still be reached.
        virtual bool isConnected() = 0;
        // Sends one request and waits for its reply (a bounded wait);
        // nothing when the peer gave none. Called with the channel's send
        // lock held, so sends of different threads never interleave.
        virtual std::optional<Dictionary> sendDictionary(const Dictionary& request) = 0;
        // Sends bytes as a data request; nothing when the peer gave no
        // reply. A connection that carries no data answers nothing.
        virtual std::optional<Dictionary> sendData(std::string_view bytes, const char* action, const char* parameter);
        // Whether this is the callback connection of client's own network
        // connection (the peer's own changes are never sent back to it).
        virtual bool isCallbackOf(const ClientConn* client);
    };

    // A connection to the peer over a network connection (retained), with
    // the send bound kPeerReplyLimitSeconds; nullptr for none.
    template <class Net>
    static Ref<Connection> connectionFor(Ref<Net> connection);

    // The single channel, made on first use and never destroyed.
    static ReplicationChannel* replicator();

    // The registration of a peer by a request: only a logged-in "admin"
    // (login or group) may make its callback connection the replication
    // connection. false, nothing changed, for any other requester.
    bool call_replicateToPort(Ref<Connection> connection, const ClientConn* requester);
    // Keeps the new connection (nullptr: no peer) and lets the previous one
    // go; the server's own call (start-up, shut-down).
    void setReplicationConnection(Ref<Connection> connection);
    // Whether a peer is registered.
    bool hasReplicationConnection();

    // Forward one logged statement (and, in the second form, its row-id
    // text as "sqlExt"). true when sent, when no peer is registered, or when
    // the peer's connection is client's own callback connection (no echo);
    // false, with one line on standard output, when the peer is unreachable.
    // The local change stands either way.
    bool executeSQL(const char* statement, const ClientConn* client);
    bool executeSQL(const char* statement, const char* concat, const ClientConn* client);
    // Forward a stored blob under its key; the same answers.
    bool storeBlob(std::string_view bytes, const char* key, const ClientConn* client);

    // The row id to use for a new unique value proposed as rowId: rowId
    // itself without a peer or when the peer is unreachable (a line on
    // standard output says so); else the peer's "keyValue" when its reply
    // holds a positive decimal number (any other reply is ignored).
    int64_t generateKey(int64_t rowId);

private:
    ReplicationChannel() = default;
    // Whether to send: a peer is registered, up, and not client's own.
    enum class Route { kNone, kDown, kSend };
    Route route(const ClientConn* client);
    bool sendStatement(const char* statement, const char* concat, const ClientConn* client);

    std::mutex syncThread_;
    Ref<Connection> replicationConnection_;
};

template <class Net>
class NetReplicationConnection final : public ReplicationChannel::Connection {
public:
    explicit NetReplicationConnection(Ref<Net> connection) : connection_(std::move(connection)) {
        connection_->setRequestTimeout(ReplicationChannel::kPeerReplyLimitSeconds);
    }
    bool isConnected() override { return connection_->isConnected(); }
    std::optional<Dictionary> sendDictionary(const Dictionary& request) override {
        return connection_->sendDictionary(request);
    }
    std::optional<Dictionary> sendData(std::string_view bytes, const char* action, const char* parameter) override {
        return connection_->sendData(bytes.data(), bytes.size(), action, parameter);
    }
    bool isCallbackOf(const ClientConn* client) override {
        Net* own = client ? client->netConnection() : nullptr;
        return own && own->callbackConnection().get() == connection_.get();
    }

private:
    Ref<Net> connection_;
};

template <class Net>
Ref<ReplicationChannel::Connection> ReplicationChannel::connectionFor(Ref<Net> connection) {
    if (!connection) return nullptr;
    return make<NetReplicationConnection<Net>>(std::move(connection));
}

} // namespace qv
