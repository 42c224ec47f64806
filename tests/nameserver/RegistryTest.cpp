// The registry as hostile clients on loopback meet it: a name server
// controller served in process over real connections, so every request has
// a peer address.
#include "net/NetTestSupport.h"

#include "core/Process.h"
#include "nameserver/regentController.h"
#include "net/Socket.h"

#include <atomic>

using namespace qv;
using namespace qvtest;

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        ns = make<regentController>();
        ns->enterOwnPort();
        port = freePort();
        int socket = NetConnection::createServerSocketForPort(port);
        ASSERT_GE(socket, 0);
        Ref<NetDelegate> delegate = ns;
        std::thread([socket, delegate] { NetConnection::runServerForSocket(socket, delegate); }).detach();
    }
    void TearDown() override { regentController::setResolver(nullptr); }

    Ref<NetConnection> client() {
        auto c = make<NetConnection>();
        EXPECT_TRUE(c->connectToPort(port, "127.0.0.1"));
        return c;
    }
    static std::string field(const Ref<NetConnection>& c, const Dictionary& request, const char* key) {
        std::optional<Dictionary> r = c->sendDictionary(request);
        return r ? r->textOr(key) : "no reply";
    }
    // newPort and acceptPort on c: the number.
    static std::string registered(const Ref<NetConnection>& c, const std::string& name, const std::string& host,
                                  const std::string& address = "") {
        Dictionary newPort{{"newPort", name}, {"portName", name}, {"portHost", host}, {"portType", "tcp"}};
        if (!address.empty()) newPort["portHostAddress"] = address;
        std::string n = field(c, newPort, "portNumber");
        if (n == "0" || n == "no reply") return n;
        return field(c, {{"acceptPort", name}}, "portNumber") == "0" ? "0" : n;
    }
    std::string hostList() { return field(client(), {{"action", "hostList"}}, "result"); }

    Installation install;
    Ref<regentController> ns;
    int port = 0;
};

} // namespace

// Sound behaviour: a registration is keyed by the host it comes from, so no
// host text takes over another connection's service.
TEST_F(Registry, AnotherConnectionCannotTakeOverARegisteredService) {
    auto victim = client();
    const std::string mine = registered(victim, "victimdb", QV_hostName());
    ASSERT_NE(mine, "0");
    auto attacker = client();
    for (const char* host : {"127.0.0.1", "!", "localhost", "127.0.0.2"}) {
        EXPECT_EQ(field(attacker,
                        {{"reconnectPort", "victimdb"}, {"portHost", host}, {"portNumber", "1"},
                         {"portHostAddress", "127.0.0.1"}, {"portType", "tcp"}},
                        "portNumber"),
                  "0")
            << host;
        EXPECT_EQ(registered(attacker, "victimdb", host), "0") << host;
    }
    for (const char* host : {"*", "127.0.0.1", "localhost"})
        EXPECT_EQ(field(client(), {{"findPort", "victimdb"}, {"portHost", host}}, "portNumber"), mine) << host;
    EXPECT_EQ(field(client(), {{"findPort", "victimdb"}, {"portHost", QV_hostName()}}, "portNumber"), mine);
}

// Sound behaviour: the address handed out is one of the registering peer's
// host, never another host's the request names.
TEST_F(Registry, ARegistrationsAddressIsThePeers) {
    auto c = client();
    ASSERT_NE(registered(c, "db", "somewhere", "10.9.9.9"), "0");
    std::optional<Dictionary> r = client()->sendDictionary({{"findPort", "db"}, {"portHost", "*"}});
    ASSERT_TRUE(r);
    const std::string address = r->textOr("portHostAddress");
    EXPECT_NE(address, "10.9.9.9");
    EXPECT_TRUE(address.rfind("127.", 0) == 0 || net::isLocalAddress(address)) << address;
    // An address of the peer's own host is kept as given.
    auto d = client();
    ASSERT_NE(registered(d, "other", "somewhere", "127.0.0.7"), "0");
    r = client()->sendDictionary({{"findPort", "other"}, {"portHost", "*"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("portHostAddress"), "127.0.0.7");
}

// Sound behaviour: a host name is resolved without the registry lock and
// within a deadline; a slow resolver delays only its asker.
TEST_F(Registry, AHostNameThatResolvesSlowlyDelaysNobodyElse) {
    auto holder = client();
    const std::string number = registered(holder, "db", QV_hostName());
    ASSERT_NE(number, "0");
    static std::atomic<bool> asked{false};
    asked = false;
    regentController::setResolver([](const std::string&, double) {
        asked = true;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return std::string();
    });
    auto slow = client();
    std::string slowAnswer;
    std::thread asker([&] { slowAnswer = field(slow, {{"findPort", "db"}, {"portHost", "unknownhost"}}, "portNumber"); });
    ASSERT_TRUE(eventually([] { return asked.load(); }, 5));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(field(client(), {{"findPort", "db"}, {"portHost", "*"}}, "portNumber"), number);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    asker.join();
    EXPECT_EQ(slowAnswer, "notFound");
}

// Sound behaviour: a host holds one host-list entry, under its own address,
// and the entry goes with the host's last connection.
TEST_F(Registry, TheHostListHoldsOneEntryPerHostAndForgetsAGoneHost) {
    {
        auto c = client();
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(field(c,
                            {{"action", "qvstarterConnectHost"}, {"hostName", "forged" + std::to_string(i)},
                             {"portHostAddress", "10.0.0." + std::to_string(i % 250)}},
                            "result"),
                      "connected");
        }
        std::optional<Dictionary> r = c->sendDictionary({{"action", "hostList"}});
        ASSERT_TRUE(r);
        const std::string list = r->textOr("result");
        EXPECT_EQ(list.find('|'), std::string::npos) << list;
        EXPECT_EQ(list.rfind("forged199@", 0), 0u) << list;
        EXPECT_EQ(list.find("10.0.0."), std::string::npos) << list;
        c->invalidate();
    }
    // Each question comes on a fresh connection, after the announcer's end.
    EXPECT_TRUE(eventually([&] { return hostList() == ""; }, 5));
}

// Sound behaviour: what a connection teaches about host names is one entry,
// its latest, and goes with the connection; many registrations under ever
// new host texts leave nothing behind.
TEST_F(Registry, HostNamesLearntFromAConnectionAreOneEntryAndGoWithIt) {
    regentController::setResolver([](const std::string&, double) { return std::string(); });
    auto c = client();
    for (int i = 0; i < 1000; ++i) {
        const Dictionary again{{"reconnectPort", "db"}, {"portHost", "name" + std::to_string(i)},
                               {"portNumber", "5000"}, {"portType", "tcp"}};
        ASSERT_EQ(field(c, again, "reconnectPort"), "db") << i;
    }
    auto find = [&](const char* host) { return field(client(), {{"findPort", "db"}, {"portHost", host}}, "portNumber"); };
    EXPECT_EQ(find("name999"), "5000");
    EXPECT_EQ(find("name0"), "notFound") << "taught before, and replaced";
    c->invalidate();
    EXPECT_TRUE(eventually([&] { return find("name999") == "notFound"; }, 5));
}
