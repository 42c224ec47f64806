/*
 * Answers the requests that arrive on a network connection by turning each action name into a call
 * on the server object. A successful call_register stores a ClientConn as the connection's context
 * object, and later requests find their client there. The order of the checks in
 * deliverCommunication is the access rule: the notification port comes before the wait for
 * start-up, a few actions come before the login check, and the rest need a client. File and SQL
 * actions pass on to the server, and inserted blobs may also go to the replication channel.
 */
#include "server/QuorvaleComm.h"

#include "core/NotificationComm.h"
#include "core/ReplicationChannel.h"
#include "net/NetConnection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::server {

namespace {

// Either the login or the group "admin" is enough; a connection without a client is not an admin.
bool isAdmin(const ClientConn* conn) {
    return conn && (std::strcmp(conn->login(), "admin") == 0 || std::strcmp(conn->group(), "admin") == 0);
}

// Request values are texts but "data"; a peer that sends bytes for a text
// (or a text for the data) is read the same.
const std::string* valueOf(const Dictionary& request, std::string_view key) {
    if (const std::string* text = request.text(key)) return text;
    return request.data(key);
}

// The usual one-entry answer, holding a status word or the value asked for.
Dictionary result(const char* value) { return Dictionary{{"result", value}}; }

} // namespace

QuorvaleComm::QuorvaleComm(std::string databaseName, ServerObject* server, std::string feedbackPort,
                           std::string feedbackHost)
    : databaseName_(std::move(databaseName)), feedbackPort_(std::move(feedbackPort)),
      feedbackHost_(std::move(feedbackHost)), globalServerObject_(server) {}

void QuorvaleComm::startCommunication(NetConnection*) {}

// Gives the logged-in client with a reference of its own, or null when the context is empty or is
// some other kind of object. Null is how the rest of this code recognises a connection without a
// login.
Ref<ClientConn> QuorvaleComm::clientOf(NetConnection* connection) {
    if (!connection) return nullptr;
    Ref<QVObject> context = connection->contextObject();
    return Ref<ClientConn>::retaining(dynamic_cast<ClientConn*>(context.get()));
}

// Ends the client's session first and then clears the context, so that later lookups on this
// connection find no client.
void QuorvaleComm::endCommunication(NetConnection* connection) {
    if (Ref<ClientConn> conn = clientOf(connection)) conn->dealloc();
    connection->setContextObject(nullptr);
}

// True for SQL statements alone; a request without an action text gives false.
bool QuorvaleComm::servesInOrder(const Dictionary& request) {
    const std::string* action = request.text("action");
    return action && *action == "call_executeSQL";
}

// An empty optional is the result for a missing login, a missing admin right or, in the actions
// after the login check, a missing argument. An operation that was tried and did not work mostly
// answers "failed" instead.
std::optional<Dictionary> QuorvaleComm::deliverCommunication(const Dictionary& request, NetConnection* sender) {
    ServerObject* server = globalServerObject_;
    const std::string* actionText = request.text("action");
    const std::string action = actionText ? *actionText : std::string();
    const bool hasAction = actionText != nullptr;
    Ref<ClientConn> conn = clientOf(sender);

    if (hasAction && action == "call_notificationPort") {
        // Answered during the start-up too. Only a logged-in "admin" gets
        // notifications: they carry every change of every table.
        Ref<NetConnection> callback = sender->callbackConnection();
        if (!callback) return result("failed");
        Ref<NotificationPort> port = NotificationComm::portFor(callback);
        // The client's own group is tried first. The second try below serves a client whose login
        // is "admin" but whose group is a different one.
        bool made = qv::ServerObject::call_notificationPort(port.get(), conn ? conn->group() : nullptr);
        if (!made && isAdmin(conn.get())) {
            made = qv::ServerObject::call_notificationPort(port.get(), "admin");
        }
        return result(made ? "succeed" : "failed");
    }

    // Every action below this line waits for the start-up to finish, "isReady" included, so its
    // answer needs no further test.
    ServerObject::blockIfServerNotInitialized();

    if (hasAction && action == "isReady") return result("succeed");
    if (hasAction && action == "call_replicateToPort") {
        // A peer receives every change and may choose row ids.
        if (!isAdmin(conn.get())) return std::nullopt;
        Ref<NetConnection> callback = sender->callbackConnection();
        if (!callback) return result("failed");
        ReplicationChannel* channel = ReplicationChannel::replicator();
        // Asked before the call, since a successful registration would make the old and the new
        // peer indistinguishable for the message.
        const bool replacing = channel->hasReplicationConnection();
        if (!channel->call_replicateToPort(ReplicationChannel::connectionFor(callback), conn.get())) {
            return result("failed");
        }
        std::string text = (replacing ? "Replication peer replaced by " : "Replication peer registered: ") +
                           sender->connectionHost();
        qv::ServerObject::messageNotify(text.c_str());
        return result("succeed");
    }
    if (hasAction && action == "ready") return Dictionary{{"action", "done"}};
    if (hasAction && action == "call_terminate") {
        if (!isAdmin(conn.get())) return std::nullopt;
        server->call_terminate();
        // An empty dictionary is still an answer, unlike the empty optional given to a client that
        // is not an admin.
        return Dictionary{};
    }
    if (hasAction && action == "call_register") {
        static constexpr const char* kKeys[] = {"dblogin", "dbpassword", "userlogin",
                                                "hostName", "databaseName", "processId"};
        const std::string* values[6];
        for (int i = 0; i < 6; ++i) {
            values[i] = request.text(kKeys[i]);
            // A request without one of them is no login.
            if (!values[i]) return Dictionary{{"result", "failed"}, {"error", std::to_string(ServerObject::kLoginStarted)}};
        }
        int code = ServerObject::kLoginStarted;
        Ref<ClientConn> client = server->call_register(values[0]->c_str(), values[1]->c_str(), values[2]->c_str(),
                                                       values[3]->c_str(), values[4]->c_str(), values[5]->c_str(),
                                                       &code);
        if (!client) return Dictionary{{"result", "failed"}, {"error", std::to_string(code)}};
        // A second login on the same connection replaces the first client.
        if (conn) conn->dealloc();
        client->setNetConnection(sender);
        // From here on clientOf finds this client, which is what makes the connection logged in.
        sender->setContextObject(client);
        return result("succeed");
    }
    // Everything below needs a login.
    if (!conn) return std::nullopt;

    if (hasAction && action == "call_getFile") {
        const std::string* key = valueOf(request, "fileKey");
        if (!key) return std::nullopt;
        return server->call_getFile(key->c_str());
    }
    if (hasAction && action == "setMaxBufferSize") {
        const std::string* size = valueOf(request, "size");
        if (!size) return std::nullopt;
        // strtoull reports overflow only through errno, so a value left by an earlier call must be
        // cleared first.
        errno = 0;
        char* end = nullptr;
        unsigned long long bytes = std::strtoull(size->c_str(), &end, 10);
        // The whole text must be a number that fits 32 bits: "4294967295" passes, while
        // "4294967296", "12k" and an empty text fail. The minus sign is tested separately because
        // strtoull accepts "-1" and wraps it to a huge value.
        if (size->empty() || *end || errno || bytes > 0xFFFFFFFFull || (*size)[0] == '-') return result("failed");
        conn->setMaxBufferSize(static_cast<uint32_t>(bytes));
        return result("succeed");
    }
    if (hasAction && action == "call_executeSQL") {
        const std::string* sql = valueOf(request, "SQLCommand");
        if (!sql) return std::nullopt;
        int worked = 1;
        return server->call_executeSQL(sql->c_str(), &worked, conn.get());
    }
    if (hasAction && action == "call_removeFile") {
        const std::string* key = valueOf(request, "fileKey");
        if (!key) return std::nullopt;
        return result(server->call_removeFile(key->c_str()) ? "succeed" : "failed");
    }
    if (hasAction && action == "call_insertFile") {
        const std::string* data = valueOf(request, "data");
        // "parameter" must be present, but its value is not used; the blob's key comes from the
        // server.
        if (!request.has("parameter") || !data) return std::nullopt;
        std::optional<std::string> key = server->call_insertFile(nullptr, data->data(), data->size());
        if (!key) return result("failed");
        // Passed on for replication only after the local store succeeded, under the key it
        // returned, so both sides can use the same key.
        ReplicationChannel::replicator()->storeBlob(*data, key->c_str(), conn.get());
        return result(key->c_str());
    }
    if (hasAction && action == "call_insertFileKey") {
        const std::string* key = valueOf(request, "parameter");
        const std::string* data = valueOf(request, "data");
        if (!key || !data) return std::nullopt;
        // Here the client chooses the key, and the blob is not handed to the replication channel
        // by this branch.
        return result(server->call_insertFile(key->c_str(), data->data(), data->size()) ? "success" : "failed");
    }
    if (hasAction && action == "call_hostName") return result(server->call_hostName().c_str());
    if (hasAction && action == "call_serverID") return result(server->call_serverID().c_str());
    if (hasAction && action == "call_message") return result(server->call_message(conn.get()).c_str());
    // Reached only by a logged-in client whose request has no action or one that is not known.
    return Dictionary{{"error", "communication command not found"}};
}

} // namespace qv::server
