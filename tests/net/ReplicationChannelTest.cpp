// The replication channel over real connections on loopback: this process
// is the server, serving at the launcher's fixed port; the stand-in peer is
// a connection of this process whose callback object records what the
// server forwards, and answers row ids.
#include "net/NetTestSupport.h"

#include "core/ClientConn.h"
#include "core/ReplicationChannel.h"
#include "core/ServerObject.h"
#include "net/NetConnection.h"

#include <mutex>
#include <string>
#include <vector>

using namespace qv;
using namespace qvtest;

namespace {

// The few requests of the server that reach the channel: a login that makes
// the connection's client, the peer's registration, a logged statement and
// a stored blob. A statement always succeeds for its client: the channel's
// answer only says whether it reached the peer.
class TestServer : public NetDelegate {
public:
    // Dispatches on the request's action. The client is the ClientConn that an earlier login
    // stored as the connection's context object; before a login the cast gives null, and that null
    // is what the channel then gets. An action not listed here is answered with nullopt.
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection* sender) override {
        std::string action = request.textOr("action");
        auto* client = dynamic_cast<ClientConn*>(sender->contextObject().get());
        ReplicationChannel* channel = ReplicationChannel::replicator();
        if (action == "login") {
            Ref<ClientConn> conn = make<ClientConn>();
            conn->setLogin(request.textOr("login").c_str());
            conn->setGroup(request.textOr("group").c_str());
            conn->setNetConnection(sender);
            sender->setContextObject(conn);
            return Dictionary{{"result", "succeed"}};
        }
        if (action == "call_replicateToPort") {
            // What gets registered is the callback side of the sender's connection, so forwarded
            // requests arrive at the delegate the peer handed to connectToServer. The channel's
            // verdict on the client becomes "succeed" or "failed".
            bool set = channel->call_replicateToPort(ReplicationChannel::connectionFor(sender->callbackConnection()), client);
            return Dictionary{{"result", set ? "succeed" : "failed"}};
        }
        if (action == "statement") {
            std::string sql = request.textOr("sql");
            const std::string* ext = request.text("ext");
            // The presence of "ext" picks the overload, not its content: an empty one still takes
            // the call with three arguments.
            bool sent = ext ? channel->executeSQL(sql.c_str(), ext->c_str(), client) : channel->executeSQL(sql.c_str(), client);
            return Dictionary{{"result", "succeed"}, {"forwarded", sent ? "yes" : "no"}};
        }
        if (action == "blob") {
            const std::string* data = request.data("data");
            bool sent = channel->storeBlob(data ? *data : std::string(), request.textOr("key").c_str(), client);
            return Dictionary{{"result", "succeed"}, {"forwarded", sent ? "yes" : "no"}};
        }
        return std::nullopt;
    }
};

// The stand-in peer: records every request, answers "generateKey" with the
// key value set.
class Peer : public NetDelegate {
public:
    // The lock covers received_ and keyValue_, which the test reads and sets through received()
    // and answerKeys() while requests come in. Requests other than generateKey get an empty
    // dictionary, which is still an answer.
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        std::lock_guard guard(m_);
        std::string action = request.textOr("action");
        if (action == "executeSQL") {
            received_.push_back("sql:" + request.textOr("sqlString") +
                                (request.text("sqlExt") ? "|ext:" + request.textOr("sqlExt") : std::string()));
        } else if (action == "storeBlob") {
            const std::string* data = request.data("data");
            // The "?" keeps a request without data apart from an empty blob, which would end at
            // the "=".
            received_.push_back("blob:" + request.textOr("parameter") + "=" + (data ? *data : std::string("?")));
        } else if (action == "generateKey") {
            received_.push_back("key:" + request.textOr("keyValue"));
            Dictionary reply;
            // An empty value leaves the entry out, so answerKeys("") tests a reply that has no key
            // value at all.
            if (!keyValue_.empty()) reply["keyValue"] = keyValue_;
            return reply;
        }
        return Dictionary{};
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> received() {
        std::lock_guard guard(m_);
        return received_;
    }
    void answerKeys(std::string value) {
        std::lock_guard guard(m_);
        keyValue_ = std::move(value);
    }

private:
    std::mutex m_;
    std::vector<std::string> received_;
    std::string keyValue_ = "1000";
};

constexpr const char* kService = "qvstarter";
constexpr const char* kHost = "127.0.0.1";

// Each test gets a new fixture with its own Installation, but the server threads are detached and
// the channel belongs to the process, so both outlast a test.
class Replication : public ::testing::Test {
protected:
    void SetUp() override {
        // The socket is made here, before the thread starts, so a failure is reported in the
        // test's own thread. The thread copies the descriptor because it outlives this function.
        int socket = NetConnection::createServerSocketForPort(install.starterPort);
        ASSERT_GE(socket, 0);
        // Serves until the process ends.
        std::thread([socket] { NetConnection::runServerForSocket(socket, make<TestServer>()); }).detach();
        peerConnection = make<NetConnection>();
        ASSERT_TRUE(peerConnection->connectToServer(kService, kHost, peer, nullptr, nullptr));
        // The login must come before the registration, which is refused to a connection without a
        // client or with one of the group "staff".
        ASSERT_EQ(call(peerConnection, {{"action", "login"}, {"login", "admin"}, {"group", "admin"}}), "succeed");
        ASSERT_EQ(call(peerConnection, {{"action", "call_replicateToPort"}}), "succeed");
        client = make<NetConnection>();
        ASSERT_TRUE(client->connectToServer(kService, kHost));
        ASSERT_EQ(call(client, {{"action", "login"}, {"login", "ann"}, {"group", "staff"}}), "succeed");
    }
    void TearDown() override {
        // The channel would otherwise carry this test's peer into the next one.
        ReplicationChannel::replicator()->setReplicationConnection(nullptr);
        client->invalidate();
        peerConnection->invalidate();
    }

    // A missing reply turns into "(no answer)", so a failed comparison shows it as such; forwarded
    // is then set to the empty string.
    static std::string call(const Ref<NetConnection>& c, const Dictionary& request, std::string* forwarded = nullptr) {
        std::optional<Dictionary> reply = c->sendDictionary(request);
        if (forwarded) *forwarded = reply ? reply->textOr("forwarded") : "";
        return reply ? reply->textOr("result") : "(no answer)";
    }
    // Returns "yes" or "no" for whether the statement was forwarded, and expects success in either
    // case.
    std::string statement(const Ref<NetConnection>& c, const char* sql, const char* ext = nullptr) {
        Dictionary request{{"action", "statement"}, {"sql", sql}};
        if (ext) request["ext"] = ext;
        std::string forwarded;
        EXPECT_EQ(call(c, request, &forwarded), "succeed");
        return forwarded;
    }

    // Declared first so that the environment is set before the other members are made; members are
    // destroyed in reverse, so the directory goes last.
    Installation install;
    Ref<Peer> peer = make<Peer>();
    Ref<NetConnection> peerConnection;
    Ref<NetConnection> client;
};

TEST_F(Replication, StatementsAndBlobsReachThePeerInOrderButNotTheirOwn) {
    EXPECT_EQ(statement(client, "UPDATE stock SET n = 1"), "yes");
    EXPECT_EQ(statement(client, "INSERT INTO stock (n) VALUES (2)", " 17"), "yes");
    // The peer's own statement is not echoed back to it.
    EXPECT_EQ(statement(peerConnection, "DELETE FROM stock"), "yes");
    std::string forwarded;
    EXPECT_EQ(call(client, {{"action", "blob"}, {"key", "abcdefgh"}, {"data", Value::bytes("blob bytes")}}, &forwarded),
              "succeed");
    EXPECT_EQ(forwarded, "yes");
    // The peer's DELETE is missing from the list although it was answered "yes". There is no
    // waiting here: the requests must have reached the peer by the time the client has its answer.
    EXPECT_EQ(peer->received(), (std::vector<std::string>{"sql:UPDATE stock SET n = 1",
                                                          "sql:INSERT INTO stock (n) VALUES (2)|ext: 17",
                                                          "blob:abcdefgh=blob bytes"}));
}

TEST_F(Replication, ThePeersKeyValueReplacesTheRowIdAndOnlyAPositiveNumberCounts) {
    EXPECT_EQ(ReplicationChannel::replicator()->generateKey(1), 1000);
    // In turn: no entry in the reply, a negative number, zero, digits followed by letters, and a
    // number of twenty digits, too large for 64 bits. Each must leave the proposed id 7 as it was.
    for (const char* lie : {"", "-5", "0", "12abc", "99999999999999999999"}) {
        peer->answerKeys(lie);
        EXPECT_EQ(ReplicationChannel::replicator()->generateKey(7), 7) << lie;
    }
    EXPECT_EQ(peer->received().front(), "key:1");
}

TEST_F(Replication, OnlyAnAdministratorRegistersAPeer) {
    // Drops the registration made in SetUp, so that the last check can only fail if one of the
    // attempts below registered a peer.
    ReplicationChannel::replicator()->setReplicationConnection(nullptr);
    auto other = make<NetConnection>();
    ASSERT_TRUE(other->connectToServer(kService, kHost, make<Peer>(), nullptr, nullptr));
    EXPECT_EQ(call(other, {{"action", "call_replicateToPort"}}), "failed");  // not logged in
    ASSERT_EQ(call(other, {{"action", "login"}, {"login", "ann"}, {"group", "staff"}}), "succeed");
    EXPECT_EQ(call(other, {{"action", "call_replicateToPort"}}), "failed");
    EXPECT_FALSE(ReplicationChannel::replicator()->hasReplicationConnection());
    other->invalidate();
}

TEST_F(Replication, AClosedPeerCostsOneLinePerStatementAndTheStatementStillSucceeds) {
    peerConnection->invalidate();
    // The closing may take a moment to show, so probes are sent until one fails. Each probe ends
    // its own capture, since GoogleTest allows only one at a time.
    ASSERT_TRUE(eventually([] {
        testing::internal::CaptureStdout();
        bool down = !ReplicationChannel::replicator()->executeSQL("probe", nullptr);
        testing::internal::GetCapturedStdout();
        return down;
    }));
    testing::internal::CaptureStdout();
    EXPECT_EQ(statement(client, "UPDATE a SET n = 1"), "no");
    EXPECT_EQ(statement(client, "UPDATE b SET n = 2"), "no");
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Splits at newlines: "a\nb\n" gives "a" and "b". Text after the last newline would be
    // dropped.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 2u) << out;
    // rfind with position 0 matches only at the start of the line; what follows "forClient: <" is
    // left open.
    EXPECT_EQ(lines[0].rfind("ERROR: could not distribute SQL: <UPDATE a SET n = 1> forClient: <", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ERROR: could not distribute SQL: <UPDATE b SET n = 2> forClient: <", 0), 0u) << lines[1];
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ReplicationChannel::replicator()->storeBlob("x", "abcdefgh", nullptr));
    EXPECT_EQ(ReplicationChannel::replicator()->generateKey(5), 5);
    // Compares the whole output, so each failed call must print exactly one line, in the order of
    // the calls.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: could not distribute BLOB\nERROR: could not distribute key value\n");
}

} // namespace
