// The name-server program: start-up, its single-instance refusals and its
// broadcast, with real processes on loopback. 127.0.0.2 and 127.0.0.3 stand
// for other hosts: they reach this machine but are none of its addresses.
#include "net/NetTestSupport.h"

#include "core/Process.h"
#include "nameserver/LockConnection.h"
#include "nameserver/UDPReceiver.h"
#include "net/NetConnection.h"

using namespace qv;
using namespace qvtest;

namespace {

// Each program here is a real process under the fixture's own Installation, which supplies the
// root directory and the ports. A Program is stopped when its pointer goes, so a test keeps the
// pointer for as long as it needs the server.
class NameServer : public ::testing::Test {
protected:
    std::unique_ptr<Program> start(const std::vector<std::string>& env = {}) {
        // The counter gives each start its own output file, ns.1.out and then ns.2.out, so what a
        // refused second server prints is not mixed with the first one's text.
        return std::make_unique<Program>(programPath("nameserver"), std::vector<std::string>{},
                                         install.root.file("ns." + std::to_string(++started_) + ".out"), env);
    }
    // Serving: it answers a request on its port.
    static bool serves(int port) {
        // A fresh connection for each probe, since the server may not be up yet. A refused
        // connection, a missing reply and a reply without a result each count as not serving. The
        // key is what is tested, so an empty host list still passes.
        auto c = make<NetConnection>();
        if (!c->connectToPort(port, "127.0.0.1")) return false;
        std::optional<Dictionary> r = c->sendDictionary({{"action", "hostList"}});
        return r && r->has("result");
    }
    // The root is a parameter because a test may give one server a root of its own through
    // QV_ROOT.
    void hostFile(const std::string& root, const std::string& text) { writeFile(root + "/nameserverHosts", text); }

    Installation install;
    int started_ = 0;
};

} // namespace

TEST_F(NameServer, ServesAfterItsStartAndAnnouncesNewHosts) {
    // The receiver is bound before the server starts: a datagram sent to a port nobody holds is
    // lost, and the announcement would never be seen.
    UDPReceiver receiver;
    ASSERT_TRUE(receiver.listenToPort(install.notifyPort));
    auto ns = start();
    ASSERT_TRUE(eventually([&] { return serves(install.nameserverPort); }, 30)) << ns->output();
    auto c = make<NetConnection>();
    ASSERT_TRUE(c->connectToServer("QV_nameserver", "*"));
    std::optional<Dictionary> r =
        c->sendDictionary({{"action", "qvstarterConnectHost"}, {"hostName", "127.0.0.2"}, {"portHostAddress", "127.0.0.5"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("result"), "connected");
    // One byte more than the largest packet, for the terminating zero.
    char buffer[UDPReceiver::kMaxPacket + 1];
    ASSERT_TRUE(receiver.readPacket(buffer));
    EXPECT_STREQ(buffer, ":addhost:127.0.0.2@127.0.0.5");
    // Its own registration, and its address through its host-wide lock.
    r = c->sendDictionary({{"findPort", "QV_nameserver"}, {"portHost", QV_hostName()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->textOr("portNumber"), std::to_string(install.nameserverPort));
    EXPECT_EQ(LockConnection::askAddress(LockConnection::lockName()), NetConnection::ipAddressForHost(QV_hostName()));
    EXPECT_TRUE(ns->running());
}

TEST_F(NameServer, SecondOnTheSamePortGivesWay) {
    auto first = start();
    // Without this wait either process could get the port first, and the checks on first and
    // second could fail by turns.
    ASSERT_TRUE(eventually([&] { return serves(install.nameserverPort); }, 30));
    auto second = start();
    // Giving way is an ordinary exit with status 0, so only the printed line tells one refusal
    // from another.
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_EQ(second->output(), "nameserver could not connect to socket\n");
    EXPECT_TRUE(first->running());
}

// The listed hosts are ones this machine cannot reach (no IPv4 address):
// every 127.x address would reach the new name server's own socket.
TEST_F(NameServer, HostFileWithoutThisHostEndsIt) {
    // The blank line between the two addresses must add nothing to the output, which is compared
    // whole.
    hostFile(install.root.path(), "fe80::1\n\n::2\n");
    auto ns = start();
    EXPECT_EQ(ns->waitExit(), 0);
    EXPECT_EQ(ns->output(), "nameserverHosts file does not contain the local ipaddress " +
                                NetConnection::ipAddressForHost(QV_hostName()) + "\n");
}

TEST_F(NameServer, AnotherListedHostAnsweringOnThePortEndsIt) {
    // 127.0.0.2 answers on the port (the new name server's own socket takes
    // every local address), as another host's name server would.
    hostFile(install.root.path(), "127.0.0.1\n127.0.0.2\n");
    auto ns = start();
    EXPECT_EQ(ns->waitExit(), 0);
    EXPECT_EQ(ns->output(), "nameserver lock port 20222 found on 127.0.0.2. abort.\n");
}

TEST_F(NameServer, HostFileLineEndingInCarriageReturnIsTheBareAddress) {
    hostFile(install.root.path(), "127.0.0.1\r\n");
    auto ns = start();
    ASSERT_TRUE(eventually([&] { return serves(install.nameserverPort); }, 30)) << ns->output();
    EXPECT_EQ(LockConnection::askAddress(LockConnection::lockName()), "127.0.0.1");
    EXPECT_EQ(ns->output(), "");
}

TEST_F(NameServer, ARunningNameServerOnAListedHostIsFoundFirst) {
    auto first = start();
    ASSERT_TRUE(eventually([&] { return serves(install.nameserverPort); }, 30));
    TempDir otherRoot;
    hostFile(otherRoot.path(), "127.0.0.2\n127.0.0.1\n");
    auto second = start({"QV_ROOT=" + otherRoot.path()});
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_EQ(second->output(), "nameserver TCPIP socket found on another computer\n");
}

TEST_F(NameServer, TheInstallationsLockTurnsAwayASecondOne) {
    auto first = start();
    ASSERT_TRUE(eventually([] { return LockConnection::exists(LockConnection::lockName()); }));
    // A different port keeps the second server from being refused over the socket, so it gets as
    // far as the lock.
    auto second = start({"QV_NAMESERVER_PORT=" + std::to_string(freePort())});
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_EQ(second->output(), "lock connection from another nameserver found. abort.\n");
    EXPECT_TRUE(first->running());
}

// Sound behaviour: of name servers started at the same moment exactly one
// keeps running, on one port or on several.
TEST_F(NameServer, OfSeveralStartedAtOnceExactlyOneRuns) {
    for (bool samePort : {true, false}) {
        std::vector<std::unique_ptr<Program>> all;
        std::vector<int> ports;
        for (int i = 0; i < 4; ++i) {
            // With one shared port the servers compete for the socket as well as the lock; with
            // four separate ports only the locks can stop them.
            ports.push_back(samePort ? install.nameserverPort : freePort());
            all.push_back(start({"QV_NAMESERVER_PORT=" + std::to_string(ports.back())}));
        }
        auto runningCount = [&] {
            int n = 0;
            for (auto& p : all) n += p->running();
            return n;
        };
        ASSERT_TRUE(eventually([&] { return runningCount() == 1; }, 30)) << "same port " << samePort;
        int survivor = 0;
        for (int i = 0; i < 4; ++i) {
            if (all[i]->running()) {
                survivor = i;
                continue;
            }
            EXPECT_EQ(all[i]->waitExit(), 0);
            const std::string out = all[i]->output();
            // How far a loser gets before it is stopped depends on timing, so each of the three
            // refusals is accepted.
            EXPECT_TRUE(out == "nameserver could not connect to socket\n" ||
                        out == "lock connection from another nameserver found. abort.\n" ||
                        out == "lock port from another nameserver found. abort.\n")
                << out;
        }
        EXPECT_TRUE(eventually([&] { return serves(ports[survivor]); }, 30));
        // A survivor that gave up late would pass the first count, so it is counted again a second
        // later.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(runningCount(), 1);
        all.clear(); // stops the survivor
        // The lock must be gone before the next round, or its four servers would all find it and
        // none would stay.
        ASSERT_TRUE(eventually([] { return !LockConnection::exists(LockConnection::lockName()); }));
    }
}
