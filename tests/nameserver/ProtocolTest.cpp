// The name-server protocol, served in process: each "connection" is an
// unconnected NetConnection carrying its descriptor, as the framework gives
// one to every served connection.
#include "net/NetTestSupport.h"

#include "core/Process.h"
#include "nameserver/UDPReceiver.h"
#include "nameserver/regentController.h"

#include <arpa/inet.h>
#include <set>
#include <sys/socket.h>

using namespace qv;
using namespace qvtest;

namespace {

// Plays the clients of the name server by handing it request dictionaries directly and checking
// the replies. A connection is announced with startCommunication() and then identifies its client
// in each request; endCommunication() takes away what it held. Registering a service takes two
// requests on the same connection, newPort for a number and acceptPort to enter it, while
// reconnectPort enters a known number in one. Each test has its own server, and its ports come
// from the installation.
class Protocol : public ::testing::Test {
protected:
    void SetUp() override { makeServer(); }

    // Separate from SetUp() so that a test can change the port settings and then replace the
    // server with one that uses them. enterOwnPort() puts the name server's own entry into the
    // registry.
    void makeServer() {
        ns = make<regentController>();
        ns->enterOwnPort();
    }

    Ref<NetConnection> connection() {
        auto c = make<NetConnection>();
        ns->startCommunication(c.get());
        return c;
    }
    // An empty result means the server gave no reply at all, as for an incomplete request. A
    // refusal is a reply, with portNumber "0".
    std::optional<Dictionary> ask(const Ref<NetConnection>& c, const Dictionary& request) {
        return ns->deliverCommunication(request, c.get());
    }
    // Only the first step: the number is set aside for this connection, but nobody can find the
    // name yet.
    std::string number(const Ref<NetConnection>& c, const std::string& name, const std::string& host = "127.0.0.2") {
        std::optional<Dictionary> r =
            ask(c, {{"newPort", name}, {"portName", name}, {"portHost", host}, {"portType", "tcp"}});
        return r ? r->textOr("portNumber") : "no reply";
    }
    // newPort and acceptPort: the number, or "0" when refused.
    std::string registered(const Ref<NetConnection>& c, const std::string& name, const std::string& host = "127.0.0.2") {
        std::string n = number(c, name, host);
        if (n == "0") return n;
        // Sent on the connection that asked for the number, since the server knows by the
        // connection which number is being accepted.
        std::optional<Dictionary> r = ask(c, {{"acceptPort", name}});
        return r && r->textOr("portNumber") != "0" ? n : "0";
    }
    // Asks on a connection of its own and ends it, so a lookup does not disturb what the test's
    // connections hold. The host "*" stands for no particular host.
    std::string find(const std::string& name, const std::string& host = "*") {
        auto c = connection();
        std::optional<Dictionary> r = ask(c, {{"findPort", name}, {"portHost", host}});
        ns->endCommunication(c.get());
        return r ? r->textOr("portNumber") : "no reply";
    }
    // Asking also clears the mark: after a change the first answer is "YES" and the next "NO".
    std::string changed(const Ref<NetConnection>& watcher) {
        return ask(watcher, {{"action", "didPortsChange"}})->textOr("result");
    }
    // Numbers are handed out from the one after the name server's own port.
    int first() const { return install.nameserverPort + 1; }

    // Declared before ns, so it is made first and outlives the server.
    Installation install;
    Ref<regentController> ns;
};

} // namespace

TEST_F(Protocol, NumbersAreHandedOutInTurnAndTheLauncherPortIsFixed) {
    auto a = connection(), b = connection(), c = connection(), d = connection();
    EXPECT_EQ(number(a, "db1"), std::to_string(first()));
    EXPECT_EQ(number(b, "db2"), std::to_string(first() + 1));
    EXPECT_EQ(number(c, "qvstarter"), std::to_string(install.starterPort));
    // The launcher has the same port on each host, so two hosts may be given it at once. It lies
    // outside the series, and db3 below gets the third number, first() + 2.
    EXPECT_EQ(number(d, "qvstarter", "127.0.0.3"), std::to_string(install.starterPort));
    EXPECT_EQ(number(d, "db3", "127.0.0.3"), std::to_string(first() + 2)) << "the launcher took no number";
}

TEST_F(Protocol, NewPortForANameRegisteredOnThatHostIsRefused) {
    auto a = connection(), b = connection();
    ASSERT_NE(registered(a, "db1"), "0");
    EXPECT_EQ(number(b, "db1"), "0");
    EXPECT_NE(number(b, "db1", "127.0.0.3"), "0") << "another host may serve the same name";
    // The server's own entry protects its name on its host just as a client's registration does.
    EXPECT_EQ(number(connection(), "QV_nameserver", QV_hostName()), "0");
}

TEST_F(Protocol, IncompleteRequestsGetNoReply) {
    auto c = connection();
    // The first six requests each lack one item: portType, portHost, portName, portNumber,
    // portHost and portHostAddress. The last two have an action the server does not know and
    // nothing at all.
    const Dictionary cases[] = {
        {{"newPort", "db"}, {"portName", "db"}, {"portHost", "localhost"}},
        {{"newPort", "db"}, {"portName", "db"}, {"portType", "tcp"}},
        {{"newPort", "db"}, {"portHost", "localhost"}, {"portType", "tcp"}},
        {{"reconnectPort", "db"}, {"portHost", "localhost"}, {"portType", "tcp"}},
        {{"reconnectPort", "db"}, {"portNumber", "1"}, {"portType", "tcp"}},
        {{"action", "qvstarterConnectHost"}, {"hostName", "localhost"}},
        {{"action", "unknown"}},
        {},
    };
    for (const Dictionary& request : cases) EXPECT_FALSE(ask(c, request)) << encode(request).size();
    EXPECT_EQ(find("db"), "notFound") << "nothing was registered";
}

TEST_F(Protocol, FindPortAnswersWhatWasRegistered) {
    EXPECT_EQ(find("nobody"), "notFound");
    auto a = connection();
    ASSERT_NE(registered(a, "plain"), "0");
    // Without a portHost the name alone is enough.
    auto r = ask(connection(), {{"findPort", "plain"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("portHostAddress"), "127.0.0.2") << "no address: the host name stands in";
    EXPECT_EQ(r->textOr("portHost"), "127.0.0.2");
    EXPECT_EQ(r->textOr("portName"), "plain");
    EXPECT_EQ(r->textOr("portType"), "tcp");

    auto b = connection();
    // The service brings its own number, so there is no newPort before and no acceptPort after.
    r = ask(b, {{"reconnectPort", "db"}, {"portHost", "127.0.0.3"}, {"portNumber", "4711"},
                {"portHostAddress", "127.0.0.9"}, {"portType", "tcp"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("reconnectPort"), "db") << "the request itself comes back";
    r = ask(connection(), {{"findPort", "db"}, {"portHost", "127.0.0.3"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("portNumber"), "4711");
    EXPECT_EQ(r->textOr("portHostAddress"), "127.0.0.9");
    EXPECT_EQ(find("db", "127.0.0.2"), "notFound");
    // A service entered under its address is found by the host name whose
    // address the registry has learnt.
    auto c = connection();
    ask(c, {{"reconnectPort", "bydb"}, {"portHost", "127.0.0.9"}, {"portNumber", "4712"}, {"portType", "tcp"}});
    EXPECT_EQ(find("bydb", "127.0.0.3"), "4712");
    // The name server's own entry is there from the start.
    EXPECT_EQ(find("QV_nameserver", QV_hostName()), std::to_string(install.nameserverPort));
}

TEST_F(Protocol, WatchersHearOfAcceptedAndReconnectedPorts) {
    auto w = connection();
    EXPECT_EQ(ask(w, {{"action", "watchPortChanges"}})->textOr("result"), "succeed");
    // A new watcher starts out marked, so its first question is answered "YES" before anything has
    // happened.
    EXPECT_EQ(changed(w), "YES");
    EXPECT_EQ(changed(w), "NO");
    auto a = connection();
    EXPECT_NE(number(a, "db1"), "0");
    EXPECT_EQ(changed(w), "NO") << "a number handed out is no change yet";
    ASSERT_TRUE(ask(a, {{"acceptPort", "db1"}}));
    EXPECT_EQ(changed(w), "YES");
    EXPECT_EQ(changed(w), "NO");
    ns->endCommunication(a.get());
    EXPECT_EQ(changed(w), "NO") << "the end of a port marks nobody";
    auto b = connection();
    ask(b, {{"reconnectPort", "db2"}, {"portHost", "127.0.0.2"}, {"portNumber", "5000"}, {"portType", "tcp"}});
    EXPECT_EQ(changed(w), "YES");
    // A watcher that is gone is marked no more (and nothing breaks).
    ns->endCommunication(w.get());
    ask(connection(), {{"reconnectPort", "db3"}, {"portHost", "127.0.0.2"}, {"portNumber", "5001"}, {"portType", "tcp"}});
}

TEST_F(Protocol, HostListKeepsOneEntryPerHostAndBroadcastsItOnce) {
    UDPReceiver receiver;
    // The receiver must listen before the first announcement, because a datagram sent to a port
    // nobody listens on is lost.
    ASSERT_TRUE(receiver.listenToPort(install.notifyPort));
    auto c = connection();
    EXPECT_EQ(ask(c, {{"action", "hostList"}})->textOr("result"), "");
    const Dictionary announce{{"action", "qvstarterConnectHost"}, {"hostName", "127.0.0.2"}, {"portHostAddress", "127.0.0.5"}};
    EXPECT_EQ(ask(c, announce)->textOr("result"), "connected");
    // The repeated announcement gets the same answer, but the host list and the packets below show
    // that it added nothing.
    EXPECT_EQ(ask(c, announce)->textOr("result"), "connected");
    ask(c, {{"action", "qvstarterConnectHost"}, {"hostName", "127.0.0.3"}, {"portHostAddress", "127.0.0.6"}});
    // Each entry is host@address, with "|" between entries, in the order in which the hosts were
    // announced.
    EXPECT_EQ(ask(c, {{"action", "hostList"}})->textOr("result"), "127.0.0.2@127.0.0.5|127.0.0.3@127.0.0.6");

    // What arrived, up to a mark this test sends itself.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(install.notifyPort));
    ::sendto(fd, "end", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    std::vector<std::string> got;
    char buffer[UDPReceiver::kMaxPacket + 1];
    while (receiver.readPacket(buffer) && std::string(buffer) != "end") got.emplace_back(buffer);
    EXPECT_EQ(got, (std::vector<std::string>{":addhost:127.0.0.2@127.0.0.5", ":addhost:127.0.0.3@127.0.0.6"}));
}

TEST_F(Protocol, EndOfTheLaunchersConnectionTakesItsHostAndPortAway) {
    auto launcher = connection();
    ASSERT_TRUE(ask(launcher, {{"newPort", "qvstarter"}, {"portName", "qvstarter"}, {"portHost", "127.0.0.2"},
                               {"portHostAddress", "127.0.0.5"}, {"portType", "tcp"}}));
    ASSERT_TRUE(ask(launcher, {{"acceptPort", "qvstarter"}}));
    auto other = connection();
    // The host is announced on another connection than the launcher's, and still leaves the list
    // when the launcher's connection ends. The host of that connection's qvstarter entry decides,
    // not who announced it.
    ask(other, {{"action", "qvstarterConnectHost"}, {"hostName", "127.0.0.2"}, {"portHostAddress", "127.0.0.5"}});
    ask(other, {{"action", "qvstarterConnectHost"}, {"hostName", "127.0.0.3"}, {"portHostAddress", "127.0.0.6"}});
    EXPECT_EQ(find("qvstarter", "127.0.0.2"), std::to_string(install.starterPort));
    ns->endCommunication(launcher.get());
    EXPECT_EQ(find("qvstarter", "127.0.0.2"), "notFound");
    EXPECT_EQ(ask(other, {{"action", "hostList"}})->textOr("result"), "127.0.0.3@127.0.0.6");
}

// Sound behaviour: a registration belongs to the connection that made it.
TEST_F(Protocol, OnlyTheHolderReplacesOrRemovesARegistration) {
    auto a = connection(), b = connection();
    std::string mine = registered(a, "db");
    ASSERT_NE(mine, "0");
    const Dictionary takeOver{{"reconnectPort", "db"}, {"portHost", "127.0.0.2"}, {"portNumber", "6000"}, {"portType", "tcp"}};
    // A refused reconnectPort answers with portNumber "0"; an accepted one returns the request, as
    // c's does at the end.
    EXPECT_EQ(ask(b, takeOver)->textOr("portNumber"), "0");
    EXPECT_EQ(find("db", "127.0.0.2"), mine);
    ns->endCommunication(b.get());
    EXPECT_EQ(find("db", "127.0.0.2"), mine) << "the refused connection's end removes nothing";
    // Once the holder is gone anybody may take the name.
    ns->endCommunication(a.get());
    auto c = connection();
    EXPECT_EQ(ask(c, takeOver)->textOr("reconnectPort"), "db");
    EXPECT_EQ(find("db", "127.0.0.2"), "6000");
}

TEST_F(Protocol, AnOldConnectionNeverRemovesANewerRegistration) {
    auto a = connection(), b = connection();
    ASSERT_NE(registered(a, "db"), "0");
    // a registers again under another name: its old entry goes...
    ASSERT_NE(registered(a, "other"), "0");
    // A connection holds one registration, so entering "other" removed "db" while the connection
    // is still open.
    EXPECT_EQ(find("db", "127.0.0.2"), "notFound");
    // ...and b takes the name; a's end must leave b's entry alone.
    std::string bs = registered(b, "db");
    ASSERT_NE(bs, "0");
    ns->endCommunication(a.get());
    EXPECT_EQ(find("db", "127.0.0.2"), bs);
    EXPECT_EQ(find("other", "127.0.0.2"), "notFound");

    // Two connections handed numbers for one name: the first to accept holds it.
    auto c = connection(), d = connection();
    ASSERT_NE(number(c, "race"), "0");
    // A number handed out does not reserve the name, so both connections get one. The name is
    // decided by acceptPort: c is first, and d is refused with "0".
    ASSERT_NE(number(d, "race"), "0");
    ASSERT_NE(ask(c, {{"acceptPort", "race"}})->textOr("portNumber"), "0");
    EXPECT_EQ(ask(d, {{"acceptPort", "race"}})->textOr("portNumber"), "0");
    std::string held = find("race", "127.0.0.2");
    ns->endCommunication(d.get());
    // The end of the connection that lost must not remove the winner's entry, although both asked
    // for the same name.
    EXPECT_EQ(find("race", "127.0.0.2"), held);
    EXPECT_EQ(ask(connection(), {{"acceptPort", "x"}})->textOr("portNumber"), "0") << "no newPort before";
}

// Sound behaviour: port numbers stay TCP ports, reusing ended registrations'.
TEST_F(Protocol, HandedOutNumbersNeverPass65535) {
    ::setenv("QV_NAMESERVER_PORT", "65530", 1);
    ::setenv("QV_STARTER_PORT", "65534", 1); // the launcher's number is never handed out
    // The server from SetUp() began with the old ports, so a new one is made after the settings
    // have changed. Its series starts at 65531 and has only five numbers up to 65535, one of them
    // the launcher's.
    makeServer();
    auto holder = connection();
    EXPECT_EQ(registered(holder, "kept"), "65531");
    auto pending = connection();
    EXPECT_EQ(number(pending, "waiting"), "65532");
    auto mover = connection();
    std::set<std::string> seen;
    // Each new request gives up the number mover held before, so twenty requests succeed although
    // only 65533 and 65535 are free. The series has to start again from the bottom after 65535 and
    // step over the numbers in use.
    for (int i = 0; i < 20; ++i) {
        std::string n = number(mover, "name" + std::to_string(i));
        ASSERT_NE(n, "0") << i;
        int value = std::stoi(n);
        EXPECT_LE(value, 65535);
        EXPECT_GT(value, 65530);
        EXPECT_NE(value, 65531) << "held by a registration";
        EXPECT_NE(value, 65532) << "held by a connection that has not accepted yet";
        EXPECT_NE(value, 65534) << "the launcher's port";
        seen.insert(n);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"65533", "65535"}));
    // With every number held, a newcomer is refused until one is free again.
    auto filler = connection();
    // mover still holds one of the two numbers and filler takes the other. With 65531 and 65532
    // also held, none is left for the next request.
    EXPECT_NE(number(filler, "filler"), "0");
    auto last = connection();
    EXPECT_EQ(number(last, "more"), "0");
    ns->endCommunication(pending.get());
    // pending never accepted its number, yet the end of its connection frees it, and it is the
    // only one that can be handed out.
    EXPECT_EQ(number(last, "more"), "65532");
}
