// Host settings read and written through a served launcher: a small delegate
// answers the two settings actions of the launcher protocol on the
// launcher's port of a temporary installation.
#include "core/SrvDefaults.h"
#include "net/LauncherSettings.h"
#include "net/NetConnection.h"
#include "net/NetDelegate.h"
#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qv {
namespace {

// Answers "getDatabasePreferences" and "setDatabasePreferences" as a launcher
// does, keeping the settings bytes in memory; the host password is "secret".
class SettingsLauncher : public NetDelegate {
public:
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        std::lock_guard guard(lock);
        std::string action = request.textOr("action");
        if (action == "getDatabasePreferences") {
            Dictionary reply{{"action", "databasePreferences"}, {"parameter", ""}};
            if (stored) reply["data"] = Value::bytes(*stored);
            return reply;
        }
        if (action == "setDatabasePreferences") {
            const std::string* data = request.data("data");
            if (!data) return std::nullopt;
            if (request.textOr("parameter") != "secret") return Dictionary{{"result", "failed"}};
            stored = *data;
            return Dictionary{{"result", "succeed"}};
        }
        return std::nullopt;
    }

    std::mutex lock;
    std::optional<std::string> stored;
};

class LauncherSettings : public ::testing::Test {
protected:
    void SetUp() override {
        installLauncherSettingsConnector();
        launcher = make<SettingsLauncher>();
        int socket = NetConnection::createServerSocketForPort(installation.starterPort);
        ASSERT_GE(socket, 0);
        // Serves until the test process ends.
        std::thread([socket, delegate = launcher] { NetConnection::runServerForSocket(socket, delegate); }).detach();
    }

    qvtest::Installation installation;
    Ref<SettingsLauncher> launcher;
};

TEST_F(LauncherSettings, WriteThenReadBackThroughTheLauncher) {
    Ref<SrvDefaults> store = SrvDefaults::newForHost("");
    EXPECT_EQ(store->getDefault("Executors"), nullptr);  // nothing stored yet: empty
    store->setDefault("Executors", "12");
    store->setDefault("MoneyPrefix", "$ ");
    EXPECT_EQ(store->writeDefaultsWithPassword("secret"), 1);

    ASSERT_TRUE(launcher->stored);
    auto archived = decode(*launcher->stored);
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->textOr("Executors"), "12");

    Ref<SrvDefaults> again = SrvDefaults::newForHost("127.0.0.1");
    ASSERT_NE(again->getDefault("MoneyPrefix"), nullptr);
    EXPECT_STREQ(again->getDefault("MoneyPrefix"), "$ ");
    EXPECT_STREQ(again->getDefault("Executors"), "12");
}

TEST_F(LauncherSettings, WrongPasswordAnswersZeroAndChangesNothing) {
    Ref<SrvDefaults> store = SrvDefaults::newForHost("");
    store->setDefault("Date", "3");
    EXPECT_EQ(store->writeDefaultsWithPassword("guess"), 0);
    EXPECT_FALSE(launcher->stored);
}

TEST(LauncherSettingsUnreachable, NoLauncherAnswersMinusOneAndReadsEmpty) {
    qvtest::Installation installation;  // a free port nobody serves
    installLauncherSettingsConnector();
    Ref<SrvDefaults> store = SrvDefaults::newForHost("");
    EXPECT_EQ(store->getDefault("Executors"), nullptr);
    store->setDefault("Executors", "3");
    EXPECT_EQ(store->writeDefaultsWithPassword("secret"), -1);
}

} // namespace
} // namespace qv
