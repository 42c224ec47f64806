// The notification clients of a server: the callback connections of the
// administration consoles that registered for its messages.
//
// Each client keeps its console's callback connection and sends it every
// message batch as one request with the action "notification"
// (docs/formats/server-messages.md). A console that does not answer within
// the reply limit, or whose connection is gone, is dropped after the pass and
// gets nothing more.
//
// Locks: notificationCommLock guards the client list. It is taken after
// msgLock when both are held, and held while a batch goes to every client in
// list order, so deliveries never overtake each other; each send waits at
// most the reply limit. A dropped client is taken out of the list under the
// lock and released after it, so its release never needs the lock again.
#pragma once

#include "core/Dictionary.h"
#include "core/QVObject.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace qv {

// A console's callback connection as the notification clients use it.
class NotificationPort : public QVObject {
public:
    // Sends bytes as the "data" of one request with the given action and
    // waits at most timeout for the reply; nothing when the peer is gone or
    // did not answer in time.
    virtual std::optional<Dictionary> sendData(std::string_view bytes, const char* action,
                                               std::chrono::milliseconds timeout) = 0;
};

// The port of a connection of the network layer: anything that sends
// bytes with an action and answers the reply dictionary or nothing
// (sendData(bytes, length, action)), and whose wait for a reply can be
// bounded, per call (sendData(bytes, length, action, seconds)) or else by its
// limit (requestTimeout(), setRequestTimeout(seconds)). The server makes one from a
// console's callback connection with NotificationComm::portFor.
template <class Connection>
class ConnectionPort final : public NotificationPort {
public:
    explicit ConnectionPort(Ref<Connection> connection) : connection_(std::move(connection)) {}

    std::optional<Dictionary> sendData(std::string_view bytes, const char* action,
                                       std::chrono::milliseconds timeout) override {
        const double seconds = std::chrono::duration<double>(timeout).count();
        // The callback connection is shared (a replication peer waits on it
        // too): the reply limit is this send's alone. A connection that takes
        // a time-out per call gets it there; otherwise the connection's own
        // limit is put back as soon as this send has its reply.
        if constexpr (requires { connection_->sendData(bytes.data(), bytes.size(), action, seconds); }) {
            return connection_->sendData(bytes.data(), bytes.size(), action, seconds);
        } else {
            const double before = connection_->requestTimeout();
            connection_->setRequestTimeout(seconds);
            std::optional<Dictionary> reply = connection_->sendData(bytes.data(), bytes.size(), action);
            connection_->setRequestTimeout(before);
            return reply;
        }
    }
    Connection* connection() const noexcept { return connection_.get(); }

private:
    Ref<Connection> connection_;
};

class NotificationComm : public QVObject {
public:
    // A port for a callback connection (retained); nullptr for none.
    template <class Connection>
    static Ref<NotificationPort> portFor(Ref<Connection> connection) {
        if (!connection) return nullptr;
        return make<ConnectionPort<Connection>>(std::move(connection));
    }

    static constexpr std::chrono::milliseconds kDefaultReplyLimit{5000};

    // Makes a client for port (retained) and appends it to the list; the new
    // client, held by the list, or nullptr for a NULL port.
    static NotificationComm* newNotificationForPort(NotificationPort* port);
    // Sends text to every client in list order. true when every reply held
    // "result" "succeed" (also with no client); clients that did not answer
    // are dropped after the pass.
    static bool sendNotificationToAll(const char* text);
    // Takes a client out of the list; nothing when it is not listed.
    static void removeConnectionObject(NotificationComm* client);
    // The number of listed clients.
    static int clientCount();
    // Whether any client is listed, without the list's lock (a look that
    // may be a moment behind a registration made on another thread).
    static bool hasClients() noexcept;
    // How long one send waits for its console's reply.
    static void setReplyLimit(std::chrono::milliseconds limit);

    NotificationComm() = default;
    ~NotificationComm() override;

    // Keeps port (retained), releasing one kept before.
    void connectToPort(NotificationPort* port);
    // Sends text's bytes, without a terminating NUL, with the action
    // "notification"; the reply, or nothing when there was none.
    std::optional<Dictionary> sendNotification(const char* text);
    const char* notificationIdentifier() const noexcept { return notificationIdentifier_; }

private:
    static void newConnectionCreated(NotificationComm* client);

    Ref<NotificationPort> clientConnection_;
    char notificationIdentifier_[100] = "";
};

} // namespace qv
