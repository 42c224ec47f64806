// The process's one forwarder of changes to a replication peer.
//
// A peer registers itself with the server, and its callback connection
// becomes the channel's replication connection. This file holds what the
// table layer needs today: new unique row ids are offered to the peer, which
// may answer another one. Without a peer every row id stays as proposed.
//
// The peer is reached through ReplicationChannel::Connection, the one seam
// between this channel and the network layer: the server wraps the peer's
// callback connection in it and hands it over with
// setReplicationConnection. Tests stand a peer of their own in the same way.
#pragma once

#include "core/Dictionary.h"
#include "core/QVObject.h"

#include <cstdint>
#include <mutex>
#include <optional>

namespace qv {

class ReplicationChannel : public QVObject {
public:
    // What the channel needs of the connection to its peer.
    class Connection : public QVObject {
    public:
        // Whether the peer can still be reached.
        virtual bool isConnected() = 0;
        // Sends one request and waits for its reply; nothing when the peer
        // gave none. Called with the channel's send lock held, so sends of
        // different threads never interleave.
        virtual std::optional<Dictionary> sendDictionary(const Dictionary& request) = 0;
    };

    // The single channel, made on first use and never destroyed.
    static ReplicationChannel* replicator();

    // Keeps the new connection (nullptr: no peer) and lets the previous one
    // go. Taken under the send lock, so no send uses a connection being let go.
    void setReplicationConnection(Ref<Connection> connection);
    // Whether a peer is registered.
    bool hasReplicationConnection();

    // The row id to use for a new unique value proposed as rowId: rowId
    // itself without a peer or when the peer is unreachable (a line on
    // standard output says so); else the peer's "keyValue" when its reply
    // holds a non-empty one.
    int64_t generateKey(int64_t rowId);

private:
    ReplicationChannel() = default;

    std::mutex syncThread_;
    Ref<Connection> replicationConnection_;
};

} // namespace qv
