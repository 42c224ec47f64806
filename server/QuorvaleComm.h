// The request dispatcher of a database server: the server delegate of every
// client connection. Each request is one dictionary whose "action" names
// what to do; the reply is one dictionary, or nothing (the sender's call
// then reports failure). Actions, their keys, login gating and replies:
// docs/formats/server-requests.md.
//
// Login state is the served connection's context object: nothing until a
// "call_register" succeeds, then the client's ClientConn, which the
// connection keeps alive. The end of the connection frees the client
// connection (its row locks and transaction go with it, at once or when
// its running statement ends).
//
// Requests run on the network layer's threads, several at a time; the
// dispatcher takes no lock of its own. Every request but
// "call_notificationPort" waits until the server has started.
#pragma once

#include "core/ClientConn.h"
#include "net/NetDelegate.h"
#include "server/ServerObject.h"

#include <string>

namespace qv::server {

class QuorvaleComm final : public NetDelegate {
public:
    // The service name is the database name; the feedback texts of the
    // command line are kept and not used further (empty when absent).
    QuorvaleComm(std::string databaseName, ServerObject* server, std::string feedbackPort = {},
                 std::string feedbackHost = {});

    void startCommunication(NetConnection* connection) override;
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection* sender) override;
    void cleanupAfterMessage() override {}
    // A connection's statements run one at a time in the order they were
    // sent, even when its client sends the next before the answer to the
    // last: they share the client's executor, transaction and message.
    bool servesInOrder(const Dictionary& request) override;
    void endCommunication(NetConnection* connection) override;
    bool lazyreconnect() override { return false; }
    bool reconnect() override { return false; }

    const std::string& databaseName() const noexcept { return databaseName_; }
    ServerObject* globalServerObject() const noexcept { return globalServerObject_; }

    // The logged-in client of a connection, or nullptr.
    static Ref<ClientConn> clientOf(NetConnection* connection);

    // The life of the server process of databaseName (the feedback texts
    // may be nullptr): the server object, the registration of the name
    // ("server already running" and status 0 when it is taken), the
    // start-up (status 1 after an abort), then the housekeeping loop until
    // a shutdown request (status 0). Does not return.
    [[noreturn]] static void connectServerWithName(const char* databaseName, const char* feedbackPort,
                                                   const char* feedbackHost);

private:
    std::string databaseName_;
    std::string feedbackPort_;
    std::string feedbackHost_;
    ServerObject* globalServerObject_;
};

} // namespace qv::server
