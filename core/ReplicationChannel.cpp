/*
 * Forwards SQL statements, blobs and key requests to one registered peer connection. Senders take
 * syncThread_, ask route whether the change should go out, and keep the lock through the send, so
 * the connection cannot be replaced midway and requests leave one at a time. Having no peer counts
 * as success for statements and blobs, while a peer that is down counts as failure. Key generation
 * falls back to the caller's own id instead.
 */
#include "core/ReplicationChannel.h"
#include "core/Numbers.h"

#include <cstdio>
#include <string>

namespace qv {

// Default for connections that carry no raw data: the bytes are dropped and no reply is reported.
std::optional<Dictionary> ReplicationChannel::Connection::sendData(std::string_view, const char*, const char*) {
    return std::nullopt;
}

// By default no client is tied to the connection, so route treats them all as ordinary clients.
bool ReplicationChannel::Connection::isCallbackOf(const ClientConn*) { return false; }

ReplicationChannel* ReplicationChannel::replicator() {
    // Never destroyed: request threads may still call it while the process ends.
    static ReplicationChannel* channel = new ReplicationChannel;
    return channel;
}

// Either the login or the group being "admin" is enough. On refusal the current peer stays
// registered.
bool ReplicationChannel::call_replicateToPort(Ref<Connection> connection, const ClientConn* requester) {
    // A peer receives every change and may choose row ids: only an
    // administrator may register one.
    if (!requester || !connection ||
        (std::strcmp(requester->login(), "admin") != 0 && std::strcmp(requester->group(), "admin") != 0)) {
        return false;
    }
    setReplicationConnection(std::move(connection));
    return true;
}

void ReplicationChannel::setReplicationConnection(Ref<Connection> connection) {
    // Declared before the locked block so that it outlives the guard.
    Ref<Connection> previous;
    {
        std::lock_guard guard(syncThread_);
        previous = std::move(replicationConnection_);
        replicationConnection_ = std::move(connection);
    }
    // The previous connection goes outside the lock: its release may take
    // locks of the network layer.
}

bool ReplicationChannel::hasReplicationConnection() {
    std::lock_guard guard(syncThread_);
    return static_cast<bool>(replicationConnection_);
}

// The caller must hold syncThread_. A client that is the connection's own callback gets kNone, so
// its changes are not sent back over that connection.
ReplicationChannel::Route ReplicationChannel::route(const ClientConn* client) {
    if (!replicationConnection_ || replicationConnection_->isCallbackOf(client)) return Route::kNone;
    return replicationConnection_->isConnected() ? Route::kSend : Route::kDown;
}

// True means the statement was handed over or had nowhere to go; the peer's reply is not examined,
// so it does not confirm execution.
bool ReplicationChannel::sendStatement(const char* statement, const char* concat, const ClientConn* client) {
    std::lock_guard guard(syncThread_);
    switch (route(client)) {
    case Route::kNone:
        return true;
    case Route::kDown:
        std::printf("ERROR: could not distribute SQL: <%s> forClient: <%p>\n", statement ? statement : "",
                    static_cast<const void*>(client));
        std::fflush(stdout);
        return false;
    case Route::kSend:
        break;
    }
    Dictionary request{{"action", Value("executeSQL")}, {"sqlString", Value(statement ? statement : "")}};
    if (concat) request["sqlExt"] = Value(concat);
    replicationConnection_->sendDictionary(request);
    return true;
}

bool ReplicationChannel::executeSQL(const char* statement, const ClientConn* client) {
    return sendStatement(statement, nullptr, client);
}

bool ReplicationChannel::executeSQL(const char* statement, const char* concat, const ClientConn* client) {
    // Null becomes empty text here, so this overload sends "sqlExt" in any case, while the other
    // leaves it out.
    return sendStatement(statement, concat ? concat : "", client);
}

bool ReplicationChannel::storeBlob(std::string_view bytes, const char* key, const ClientConn* client) {
    std::lock_guard guard(syncThread_);
    switch (route(client)) {
    case Route::kNone:
        return true;
    case Route::kDown:
        std::fputs("ERROR: could not distribute BLOB\n", stdout);
        std::fflush(stdout);
        return false;
    case Route::kSend:
        break;
    }
    replicationConnection_->sendData(bytes, "storeBlob", key ? key : "");
    return true;
}

namespace {
// A positive decimal number and nothing else; 0 otherwise.
int64_t positiveDecimal(const std::string& text) {
    // Eighteen digits stay below the int64_t limit of about 9.22 x 10^18, so the conversion cannot
    // overflow.
    if (text.empty() || text.size() > 18) return 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
    }
    return qv::atoll(text.c_str());
}
} // namespace

// Offers rowId to the peer and takes the key it answers with. Unlike the senders it does not go
// through route, so the requesting client plays no part.
int64_t ReplicationChannel::generateKey(int64_t rowId) {
    std::lock_guard guard(syncThread_);
    if (!replicationConnection_) return rowId;
    if (!replicationConnection_->isConnected()) {
        std::fputs("ERROR: could not distribute key value\n", stdout);
        std::fflush(stdout);
        return rowId;
    }
    char text[kLongLongTextSize];
    Dictionary request{{"action", Value("generateKey")}, {"keyValue", Value(lltoa(rowId, text))}};
    std::optional<Dictionary> reply = replicationConnection_->sendDictionary(request);
    if (!reply) return rowId;
    const std::string* keyValue = reply->text("keyValue");
    int64_t value = keyValue ? positiveDecimal(*keyValue) : 0;
    // A reply of "42" yields 42; "0", "-5", "4x" or a missing field yields rowId.
    return value > 0 ? value : rowId;
}

} // namespace qv
