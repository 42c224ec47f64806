// The database entry against stand-in launchers and servers: its states,
// the result codes, the host-password loop and the autostart handling.
#include "StandIns.h"

#include <gtest/gtest.h>

namespace qv::test {

namespace {
// Without a poster the start answers before it returns.
bool started(DatabaseDescriptor& e) {
    // The optional keeps "no answer yet" apart from "answered false". The callback writes to this
    // local by reference, so the helper fits only rigs whose start answers before startServer
    // returns.
    std::optional<bool> answer;
    e.startServer([&](bool ok) { answer = ok; });
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(false);
}
} // namespace

TEST(DescriptorTest, StateImagesAndKeyKeptWhole) {
    Rig rig;
    DatabaseDescriptor e(rig.services, "db", "a");
    EXPECT_EQ(e.getHostIPAddress(), "10.0.0.1");
    const char* images[] = {"", "flagRunning", "flagStarting", "flagStopped", "flagStopping", "flagHostDown"};
    // The state number is the index: 0 is undetermined and has no image, 5 is host down.
    // Renumbering the states would break this table.
    for (int s = 0; s <= 5; ++s) EXPECT_STREQ(stateImageName(s), images[s]);
    std::string key(25, 'k');
    e.setKey(key);
    EXPECT_EQ(e.getKey(), key);
    e.setLogin(std::string(40, 'l'), "p");
    // Unlike the key, the login name is cut, here from 40 characters to 29.
    EXPECT_EQ(e.getLoginName().size(), 29u);
}

TEST(DescriptorTest, ConnectStartsTheReadinessWaitAndReachesRunning) {
    Rig rig;
    rig.servers.servers["db@10.0.0.1"].up = true;
    DatabaseDescriptor e(rig.services, "db", "a");
    EXPECT_TRUE(e.connectToDatabase());
    // connectToDatabase returns once connected; the step from starting to running is made by the
    // readiness wait, which has to end before the state is read.
    e.joinWatcher();
    EXPECT_EQ(e.isDatabaseRunning(), kStateRunning);
    EXPECT_TRUE(e.needsRedisplay());
    // Asking for the image clears the redisplay mark, so the check before this line has to come
    // first.
    EXPECT_STREQ(e.getImage(), "flagRunning");
    EXPECT_FALSE(e.needsRedisplay());
    EXPECT_EQ(rig.servers.servers["db@10.0.0.1"].login, "admin");
    // Running: no new connection.
    EXPECT_TRUE(e.connectToDatabase());
    EXPECT_EQ(rig.servers.servers["db@10.0.0.1"].connects, 1);
}

TEST(DescriptorTest, ServerThatIsNotReadyStaysStarting) {
    Rig rig;
    rig.servers.servers["db@10.0.0.1"].up = true;
    // The connection itself succeeds, but the server's answer to the readiness question is not
    // "succeed", so the entry never gets to running.
    rig.servers.servers["db@10.0.0.1"].ready = "failed";
    DatabaseDescriptor e(rig.services, "db", "a");
    EXPECT_TRUE(e.connectToDatabase());
    e.joinWatcher();
    EXPECT_EQ(e.isDatabaseRunning(), kStateStarting);
}

TEST(DescriptorTest, SlowFailedConnectMarksTheHostQuickOneDoesNot) {
    Rig rig;
    DatabaseDescriptor e(rig.services, "db", "a");
    e.setState(kStateStopped);
    // The clock's step sets how long the failed connect seems to take: after 1 second the state is
    // kept, after 9 the host counts as down.
    rig.clock.step = 1.0;
    EXPECT_FALSE(e.connectToDatabase());
    EXPECT_EQ(e.isDatabaseRunning(), kStateStopped);
    rig.clock.step = 9.0;
    EXPECT_FALSE(e.connectToDatabase());
    EXPECT_EQ(e.isDatabaseRunning(), kStateHostDown);
    // Host down: no further attempt until cleared.
    EXPECT_FALSE(e.connectToDatabase());
    // Two connects for three calls: the last one was turned away before it reached the server.
    EXPECT_EQ(rig.servers.servers["db@10.0.0.1"].connects, 2);
}

TEST(DescriptorTest, StartRunningSendsNothingStartStoppedAsksTheLauncher) {
    Rig rig;
    FakeHost& host = rig.launchers.hosts["10.0.0.1"];
    DatabaseDescriptor e(rig.services, "db", "a");
    e.setState(kStateRunning);
    EXPECT_TRUE(started(e));
    EXPECT_TRUE(host.requests.empty());
    e.setState(kStateStopped);
    // No server is up here, so the start's own connect fails first and only then is the launcher
    // asked.
    EXPECT_TRUE(started(e));
    EXPECT_EQ(host.started, 1);
    EXPECT_EQ(e.isDatabaseRunning(), kStateStarting);
}

TEST(DescriptorTest, StartWithoutLauncherShowsTheAbortAlert) {
    Rig rig;
    DatabaseDescriptor e(rig.services, "db", "a");
    rig.launchers.hosts["10.0.0.1"].reachable = false;
    // The password check lets the cached password through; the start meets
    // the missing launcher.
    EXPECT_FALSE(started(e));
    ASSERT_EQ(rig.alerts.shown.size(), 1u);
    EXPECT_EQ(rig.alerts.shown[0], AlertId::LauncherNotRunningAbort);
    // Called directly, startDatabase just returns its code; turning the code into an alert is
    // startServer's part.
    EXPECT_EQ(e.startDatabase("pw"), kNoLauncher);
}

TEST(DescriptorTest, ResultCodes) {
    Rig rig;
    DatabaseDescriptor e(rig.services, "db", "a");
    // For startDatabase 0 is success and 1 a refused password. The answers of renameDatabaseTo,
    // moveDatabaseToHost and the like go the other way: 1 is done, 0 is not.
    EXPECT_EQ(e.startDatabase("pw"), 0);
    EXPECT_EQ(e.startDatabase("bad"), 1);
    EXPECT_EQ(e.duplicateDatabaseNamed("x", "pw"), kDone);
    EXPECT_EQ(e.renameDatabaseNamed("x", "bad"), kRefused);
    EXPECT_EQ(e.newDatabaseWith("pw"), kDone);
    rig.launchers.hosts["10.0.0.1"].reachable = false;
    EXPECT_EQ(e.deleteDatabaseWith("pw"), kNoLauncher);
    EXPECT_EQ(DatabaseDescriptor::checkPassword(rig.services, "pw", "a"), kNoLauncher);
}

TEST(DescriptorTest, StopOnlyWhenRunning) {
    Rig rig;
    rig.servers.servers["db@10.0.0.1"].up = true;
    DatabaseDescriptor e(rig.services, "db", "a");
    // Every state except running (1).
    for (int s : {0, 2, 3, 4, 5}) {
        e.setState(s);
        EXPECT_FALSE(e.stopServer()) << s;
    }
    EXPECT_EQ(rig.servers.servers["db@10.0.0.1"].terminated, 0);
    // The loop ended in state 5, host down, in which connectToDatabase makes no attempt; without
    // this call the connect below would fail.
    e.clearHostNotActive();
    ASSERT_TRUE(e.connectToDatabase());
    e.joinWatcher();
    EXPECT_TRUE(e.stopServer());
    EXPECT_EQ(e.isDatabaseRunning(), kStateStopping);
    EXPECT_EQ(rig.servers.servers["db@10.0.0.1"].terminated, 1);
    // Stopping only asks the server to end. The entry stays in stopping until the closed
    // connection is reported, which the test does by hand.
    e.serverClosed();
    EXPECT_EQ(e.isDatabaseRunning(), kStateStopped);
}

TEST(DescriptorTest, PasswordPanelLoop) {
    Rig rig;
    // The stored password is no longer the right one, so its check fails and the panel is asked;
    // it then gets "wrong" and "pw" in turn.
    rig.passwords.setVerifiedPassword("old", "a");
    rig.panel.typed = {std::string("wrong"), std::string("pw")};
    auto got = DatabaseDescriptor::verifiedPasswordForHost(rig.services, "a");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "pw");
    EXPECT_EQ(rig.passwords.passwordForHost("a"), "pw");
    // One alert for the wrong typed password; the outdated stored one leads to the panel without
    // an alert.
    ASSERT_EQ(rig.alerts.shown.size(), 1u);
    EXPECT_EQ(rig.alerts.shown[0], AlertId::IncorrectHostPassword);
}

TEST(DescriptorTest, CancelledPanelSendsNoRequest) {
    Rig rig;
    // The stored password fails and no typed one is prepared, so each call below ends in a
    // cancelled panel and answers 0.
    rig.passwords.setVerifiedPassword("old", "a");
    DatabaseDescriptor e(rig.services, "db", "a");
    EXPECT_FALSE(copyOf(e));
    EXPECT_EQ(answerOf([&](auto done) { e.renameDatabaseTo("x", done); }), 0);
    EXPECT_EQ(answerOf([&](auto done) { e.deleteDatabase(done); }), 0);
    EXPECT_EQ(answerOf([&](auto done) { e.setAutoStart(true, done); }), 0);
    // Password checks are not recorded in this list, so it stays empty although the launcher was
    // asked about "old".
    EXPECT_TRUE(rig.launchers.hosts["10.0.0.1"].requests.empty());
}

TEST(DescriptorTest, CopyNameAndMoveToSameHost) {
    Rig rig;
    DatabaseDescriptor e(rig.services, "Some_long_name", "a");
    EXPECT_EQ(copyOf(e).value_or(""), "CopyOfSome_long_name");
    int opened = rig.launchers.opened;
    EXPECT_EQ(answerOf([&](auto done) { e.moveDatabaseToHost("a", done); }), 0);
    // A move to the entry's own host is turned away before any launcher link is opened, hence the
    // unchanged count.
    EXPECT_EQ(rig.launchers.opened, opened);
    EXPECT_EQ(answerOf([&](auto done) { e.moveDatabaseToHost("b", done); }), 1);
    EXPECT_EQ(e.getHostName(), "b");
    // The request goes to the launcher that has the database now and names the target by address,
    // not by host name.
    EXPECT_EQ(rig.launchers.hosts["10.0.0.1"].requests.back(), "move Some_long_name 10.0.0.2");
}

// A refused rename, move or delete keeps the autostart mark.
TEST(DescriptorTest, RefusalKeepsAutostart) {
    struct Case {
        const char* what;
        std::function<int(DatabaseDescriptor&)> act;
        AlertId alert;
    };
    std::vector<Case> cases = {
        {"rename", [](DatabaseDescriptor& e) { return answerOf([&](auto done) { e.renameDatabaseTo("x", done); }); },
         AlertId::RenameRefused},
        {"move", [](DatabaseDescriptor& e) { return answerOf([&](auto done) { e.moveDatabaseToHost("b", done); }); },
         AlertId::MoveRefused},
        {"delete", [](DatabaseDescriptor& e) { return answerOf([&](auto done) { e.deleteDatabase(done); }); },
         AlertId::DeleteRefused},
    };
    for (const Case& c : cases) {
        // A new rig for each case, so that requests and alerts of the one before cannot satisfy
        // the checks.
        Rig rig;
        FakeHost& host = rig.launchers.hosts["10.0.0.1"];
        host.refuse = true;
        DatabaseDescriptor e(rig.services, "db", "a");
        e.initAutoStart(true);
        EXPECT_EQ(c.act(e), 0) << c.what;
        EXPECT_TRUE(e.autoStart()) << c.what;
        // The last request, after the refused one, sets the mark at the launcher again, so
        // launcher and entry still agree.
        EXPECT_EQ(host.requests.back(), "autostart on db") << c.what;
        ASSERT_FALSE(rig.alerts.shown.empty()) << c.what;
        EXPECT_EQ(rig.alerts.shown.back(), c.alert) << c.what;
    }
}

TEST(DescriptorTest, NewDatabaseRefusalIsReported) {
    Rig rig;
    rig.launchers.hosts["10.0.0.2"].refuse = true;
    // The entry starts with placeholder values; newDatabase supplies the real name and host, and
    // after a refusal the same entry can be used for another try.
    DatabaseDescriptor e(rig.services, "New", "*");
    EXPECT_EQ(answerOf([&](auto done) { e.newDatabase("fresh", "b", done); }), 0);
    ASSERT_EQ(rig.alerts.shown.size(), 1u);
    EXPECT_EQ(rig.alerts.shown[0], AlertId::NewDatabaseRefused);
    rig.launchers.hosts["10.0.0.2"].refuse = false;
    EXPECT_EQ(answerOf([&](auto done) { e.newDatabase("fresh", "b", done); }), 1);
    EXPECT_EQ(e.getDatabaseName(), "fresh");
    EXPECT_EQ(e.getHostIPAddress(), "10.0.0.2");
}

} // namespace qv::test

namespace qv::test {

TEST(DescriptorTest, StopWithoutTheHostPasswordKeepsTheServerRunning) {
    Rig rig;
    rig.servers.servers["db@10.0.0.1"].up = true;
    // This password fails its check when the stop needs it, and as nothing is prepared for the
    // panel, the question ends in a cancel.
    rig.passwords.setVerifiedPassword("stale", "a");
    DatabaseDescriptor e(rig.services, "db", "a");
    ASSERT_TRUE(e.connectToDatabase());
    ASSERT_EQ(e.isDatabaseRunning(), kStateRunning);
    // The panel is cancelled: nothing is sent and the entry runs again.
    EXPECT_TRUE(e.stopServer());
    EXPECT_EQ(rig.panel.asked, 1);
    EXPECT_EQ(e.isDatabaseRunning(), kStateRunning);
    // The entry must be free again, or a later stop could not be carried out.
    EXPECT_FALSE(e.busy());
    EXPECT_EQ(rig.servers.servers["db@10.0.0.1"].terminated, 0);
}

} // namespace qv::test
