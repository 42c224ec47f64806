// The launcher program on loopback in a temporary installation: its start-up,
// the action table, the password, autostart, host settings and server start.
#include "LauncherFixture.h"

#include "core/Dictionary.h"
#include "core/Process.h"
#include "core/SrvDefaults.h"
#include "net/LauncherSettings.h"
#include "launcher/EncriptClass.h"
#include "launcher/LauncherLists.h"

#include <sys/stat.h>

using namespace qv;
using namespace qvtest;

namespace {

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        host.becomeCurrent();
        ASSERT_TRUE(host.start()) << host.launcher->output();
        notes.drain();
    }
    Notifications notes;
    Host host{&notes};
};

std::string mode(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

} // namespace

// Every action with one of its required keys left out gets no reply; an
// action that names nothing, or none, gets the empty dictionary.
TEST_F(Launcher, ActionTableRequiredKeysAndUnknownActions) {
    struct Case {
        const char* action;
        std::vector<const char*> keys;
    };
    const std::vector<Case> table{
        {"setAutoStart", {"database", "password", "yn"}},
        {"setPasswordTo", {"newPassword", "oldPassword"}},
        {"setDatabasePreferences", {"data", "parameter"}},
        {"startDatabase", {"databaseName", "password", "callBack", "callbackHost"}},
        {"duplicateDatabase", {"databaseName", "duplicatedName", "password"}},
        {"renameDatabase", {"databaseName", "newName", "password"}},
        {"moveDatabase", {"databaseName", "sourcePassword", "hostName", "destPassword"}},
        {"receiveNewDatabase", {"data", "parameter"}},
        {"deleteDatabase", {"databaseName", "password"}},
        {"newDatabase", {"databaseName", "password"}},
        {"checkPassword", {"password"}},
    };
    for (const Case& c : table) {
        for (size_t left = 0; left < c.keys.size(); ++left) {
            Dictionary request{{"action", c.action}};
            for (size_t k = 0; k < c.keys.size(); ++k) {
                if (k != left) request[c.keys[k]] = "x|y";
            }
            EXPECT_FALSE(host.send(request)) << c.action << " without " << c.keys[left];
        }
    }
    // "receiveNewDatabase" whose parameter holds no "|".
    EXPECT_FALSE(host.send({{"action", "receiveNewDatabase"}, {"data", Value::bytes("x")}, {"parameter", "db"}}));
    EXPECT_EQ(host.send({{"action", "noSuchAction"}}), Dictionary{});
    EXPECT_EQ(host.send({{"databaseName", "a"}}), Dictionary{});
    // Nothing was made by any of them.
    EXPECT_TRUE(std::filesystem::is_empty(host.databases()));
    EXPECT_EQ(notes.next(0.3), "(nothing)");

    // The actions without keys.
    EXPECT_EQ(host.send({{"action", "autostartArray"}}), (Dictionary{{"autostartArray", ""}}));
    EXPECT_EQ(host.send({{"action", "getDatabasePreferences"}}),
              (Dictionary{{"parameter", ""}, {"action", "databasePreferences"}}));
    std::optional<Dictionary> list = host.send({{"action", "databaseListForHost"}});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->textOr("action"), "databaseListForHost");
    EXPECT_EQ(list->textOr("parameter"), "");
    ASSERT_TRUE(list->data("data"));
    EXPECT_EQ(decodeDatabaseList(*list->data("data")), std::vector<DatabaseEntry>{});
    std::optional<Dictionary> located = host.send({{"action", "locateNameServer"}});
    ASSERT_TRUE(located);
    EXPECT_FALSE(located->textOr("nameServerIPAddress").empty()) << located->textOr("result");
}

TEST_F(Launcher, StartUpRegistersAnnouncesAndTurnsAwayASecondLauncher) {
    // The host is in the name server's host list, and "qvstarter" is
    // registered at the launcher port.
    auto ns = make<NetConnection>();
    ASSERT_TRUE(ns->connectToServer("QV_nameserver", "*"));
    const std::string entry = QV_hostName() + "@" + NetConnection::ipAddressForHost(QV_hostName());
    EXPECT_TRUE(eventually([&] {
        std::optional<Dictionary> hosts = ns->sendDictionary({{"action", "hostList"}});
        return hosts && hosts->textOr("result").find(entry) != std::string::npos;
    }, 10));
    std::optional<Dictionary> found = ns->sendDictionary({{"findPort", "qvstarter"}, {"portHost", QV_hostName()}});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->textOr("portNumber"), std::to_string(host.starterPort));
    // The name server the launcher started is its child.
    EXPECT_EQ(childrenOf(host.launcher->pid()).size(), 1u);

    auto second = host.startLauncher();
    EXPECT_EQ(second->waitExit(30), 0);
    EXPECT_NE(second->output().find("qvstarter already running\n"), std::string::npos) << second->output();
    EXPECT_TRUE(host.launcher->running());
    EXPECT_TRUE(host.serving());
}

TEST_F(Launcher, PasswordLifeCycle) {
    auto comm = host.comm();
    ASSERT_TRUE(comm);
    const std::string file = host.root.file("password");
    // No password file: every password passes, and any old password sets one.
    EXPECT_TRUE(comm->checkPassword("anything"));
    EXPECT_TRUE(comm->checkPassword(""));
    EXPECT_TRUE(comm->setPasswordTo("first", "whatever"));
    EXPECT_EQ(readFile(file), EncriptClass::makePW("first") + "\n");
    EXPECT_EQ(mode(file), "0600");
    EXPECT_TRUE(comm->checkPassword("first"));
    EXPECT_FALSE(comm->checkPassword("whatever"));
    EXPECT_FALSE(comm->checkPassword(""));
    // A wrong old password changes nothing.
    EXPECT_FALSE(comm->setPasswordTo("second", "wrong"));
    EXPECT_TRUE(comm->checkPassword("first"));
    // Every guarded action refuses the wrong password and changes nothing.
    EXPECT_FALSE(comm->newDatabase("a", "wrong"));
    EXPECT_FALSE(comm->startDatabase("a", "wrong", "", ""));
    EXPECT_FALSE(comm->setAutoStart(true, "a", "wrong"));
    EXPECT_FALSE(comm->setDatabasePreferences("bytes", "wrong"));
    EXPECT_TRUE(std::filesystem::is_empty(host.databases()));
    EXPECT_FALSE(std::filesystem::exists(host.root.file("AutoStart")));
    EXPECT_FALSE(std::filesystem::exists(host.root.file("QvDefaults")));
    EXPECT_EQ(notes.next(0.3), "(nothing)");
    // The empty password: an empty line, and only "" passes.
    EXPECT_TRUE(comm->setPasswordTo("", "first"));
    EXPECT_EQ(readFile(file), "\n");
    EXPECT_EQ(mode(file), "0600");
    EXPECT_TRUE(comm->checkPassword(""));
    EXPECT_FALSE(comm->checkPassword("first"));
    // An older file readable by others is replaced by a private one.
    ::chmod(file.c_str(), 0644);
    EXPECT_TRUE(comm->setPasswordTo("third", ""));
    EXPECT_EQ(mode(file), "0600");
    EXPECT_TRUE(comm->checkPassword("third"));
}

TEST_F(Launcher, HostSettingsAndAutostartList) {
    auto comm = host.comm();
    ASSERT_TRUE(comm);
    EXPECT_FALSE(comm->getDatabasePreferences());
    const std::string settings = encode(Dictionary{{"Executors", "7"}});
    ASSERT_TRUE(comm->setDatabasePreferences(settings, ""));
    EXPECT_EQ(readFile(host.root.file("QvDefaults")), settings);
    EXPECT_EQ(comm->getDatabasePreferences(), settings);
    ASSERT_TRUE(comm->setPasswordTo("pw", ""));
    EXPECT_FALSE(comm->setDatabasePreferences("other", "wrong"));
    EXPECT_EQ(readFile(host.root.file("QvDefaults")), settings);

    // The settings store of the other programs speaks to the launcher.
    installLauncherSettingsConnector();
    Ref<SrvDefaults> remote = SrvDefaults::newForHost("127.0.0.1");
    ASSERT_STREQ(remote->getDefault("Executors"), "7");
    remote->setDefault("DisableEar", "1");
    EXPECT_EQ(remote->writeDefaultsWithPassword("wrong"), 0);
    EXPECT_EQ(remote->writeDefaultsWithPassword("pw"), 1);
    Ref<SrvDefaults> local = SrvDefaults::newDirectLoad();
    EXPECT_STREQ(local->getDefault("DisableEar"), "1");
    EXPECT_STREQ(local->getDefault("Executors"), "7");

    // Autostart: the client splits the empty list into one empty name.
    EXPECT_EQ(comm->autostartArray(), std::vector<std::string>{""});
    const std::string file = host.root.file("AutoStart");
    ASSERT_TRUE(comm->setAutoStart(true, "alpha", "pw"));
    ASSERT_TRUE(comm->setAutoStart(true, "beta", "pw"));
    EXPECT_EQ(comm->autostartArray(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(decodeAutoStart(readFile(file)), (std::vector<std::string>{"alpha", "beta"}));
    // Listed already: "succeed" and the file is not rewritten.
    struct stat before{}, after{};
    ::stat(file.c_str(), &before);
    EXPECT_TRUE(comm->setAutoStart(true, "alpha", "pw"));
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Flag 0 ("yn" "0") takes it out; for a name not listed the list stays.
    EXPECT_TRUE(comm->setAutoStart(false, "alpha", "pw"));
    EXPECT_TRUE(comm->setAutoStart(false, "gamma", "pw"));
    EXPECT_EQ(comm->autostartArray(), std::vector<std::string>{"beta"});
    EXPECT_EQ(decodeAutoStart(readFile(file)), std::vector<std::string>{"beta"});
    // "yn" that is no number counts 0.
    EXPECT_EQ(host.send({{"action", "setAutoStart"}, {"database", "beta"}, {"password", "pw"}, {"yn", "yes"}}),
              (Dictionary{{"result", "succeed"}}));
    EXPECT_EQ(comm->autostartArray(), std::vector<std::string>{""});
}

// A server started on request registers its database name with the name
// server and answers "isReady"; the start is broadcast.
TEST_F(Launcher, StartsAServerReachedThroughTheNameServer) {
    auto comm = host.comm();
    ASSERT_TRUE(comm);
    ASSERT_TRUE(comm->setPasswordTo("pw", ""));
    // The directory need not exist.
    ASSERT_TRUE(comm->startDatabase("sales", "pw", "unused", "unused"));
    EXPECT_EQ(notes.next(), ":startingdatabase:sales:" + QV_hostName());
    ASSERT_TRUE(eventually([] { return serverReady("sales"); }, 20));
    // The launcher's child, the installation's program with the name as its
    // one argument; it made the database in this installation.
    pid_t sales = -1;
    for (pid_t child : childrenOf(host.launcher->pid())) {
        if (readFile("/proc/" + std::to_string(child) + "/cmdline").find("Quorvale") != std::string::npos)
            sales = child;
    }
    ASSERT_GT(sales, 0);
    EXPECT_EQ(readFile("/proc/" + std::to_string(sales) + "/cmdline"),
              host.root.file("bin/Quorvale") + std::string("\0sales\0", 7));
    EXPECT_TRUE(std::filesystem::is_directory(host.databases("/sales.db")));

    // Refused: wrong password, a hostile name; nothing is started.
    EXPECT_FALSE(comm->startDatabase("other", "wrong", "", ""));
    EXPECT_FALSE(comm->startDatabase("-x", "pw", "", ""));
    EXPECT_FALSE(comm->startDatabase("../x", "pw", "", ""));
    // Without a server program the start fails, without a broadcast.
    std::filesystem::remove(host.root.file("bin/Quorvale"));
    EXPECT_FALSE(comm->startDatabase("third", "pw", "", ""));
    EXPECT_EQ(notes.next(0.3), "(nothing)");
    EXPECT_EQ(childrenOf(host.launcher->pid()).size(), 2u); // the name server and "sales"
}

// The servers of the autostart list start with the launcher, in list order,
// without a broadcast; names that are no database names are passed over.
TEST(LauncherAutostart, ListedServersStartWithTheLauncher) {
    Notifications notes;
    Host host(&notes);
    host.becomeCurrent();
    writeFile(host.root.file("AutoStart"), encodeAutoStart({"first", "../escape", "second"}));
    ASSERT_TRUE(host.start());
    EXPECT_TRUE(eventually([] { return serverReady("first") && serverReady("second"); }, 20));
    EXPECT_EQ(childrenOf(host.launcher->pid()).size(), 3u); // the name server and two servers
    EXPECT_EQ(notes.next(0.3), "(nothing)");
    auto comm = host.comm();
    ASSERT_TRUE(comm);
    EXPECT_EQ(comm->autostartArray(), (std::vector<std::string>{"first", "../escape", "second"}));
}

TEST(LauncherClient, UnreachableLauncherAnswersNothing) {
    const int port = freePort();
    EXPECT_FALSE(QvstarterComm::initForHost("127.0.0.1:" + std::to_string(port)));
    // An object without a connection fails every operation.
    QvstarterComm none;
    EXPECT_FALSE(none.checkPassword(""));
    EXPECT_FALSE(none.newDatabase("a", ""));
    EXPECT_FALSE(none.autostartArray());
    EXPECT_FALSE(none.databaseListForHost());
}
