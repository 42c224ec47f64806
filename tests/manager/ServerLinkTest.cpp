// An entry's real server connection against the in-process server, found
// through the name server: the readiness wait, the "admin" registration that
// brings the server's messages to the console, and the stop.
#include "manager/DatabaseDescriptor.h"
#include "manager/DatabaseConsole.h"
#include "manager/RealPorts.h"
#include "server/ServerFixture.h"

#include <mutex>

using namespace qv;
using namespace qvtest;

namespace {

class ManagerServed : public Served {
protected:
    bool useNameServer() override { return true; }
};

// The host password is not asked: the stand-in panel has none to give, so
// only what needs no launcher is run here.
class NoPanel : public HostPasswordPanel {
public:
    std::optional<std::string> ask(const std::string&) override { return std::nullopt; }
};

class NoAlerts : public AlertSink {
public:
    int show(AlertId, const std::string&) override { return 0; }
};

} // namespace

TEST_F(ManagerServed, EntryReachesRunningAndItsConsoleHearsTheServer) {
    QvstarterOpener launchers;
    NetServerLinks servers;
    SteadyClock clock;
    NoPanel panel;
    NoAlerts alerts;
    PasswordCache passwords;
    std::mutex m;
    std::vector<std::string> lines;
    DatabaseConsole console([&](const std::string& l) {
        std::lock_guard g(m);
        lines.push_back(l);
    });
    ManagerServices services;
    services.wire(launchers, servers, alerts, panel, clock, passwords);
    services.console = [&](const std::string& t) { console.sendRemoteNotification(t); };

    DatabaseDescriptor entry(services, kDatabase, "*");
    ASSERT_TRUE(entry.connectToDatabase());
    entry.joinWatcher();
    ASSERT_EQ(entry.isDatabaseRunning(), kStateRunning);

    ServerObject::messageNotify("hello manager");
    EXPECT_TRUE(eventually(
        [&] {
            console.messagesProcessed();
            std::lock_guard g(m);
            return std::find(lines.begin(), lines.end(), "shop: hello manager\n") != lines.end();
        },
        10));
}
