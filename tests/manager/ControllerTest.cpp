// The main window's controller against stand-in name servers and launchers:
// the list, its merge and checks, the notification flags and the actions.
#include "StandIns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace qv::test {

namespace {

// No background worker and no poster are set here, so loads and launcher requests are finished
// when the controller's call returns and the tests can check the result on the next line.
// Launchers are keyed by address, rows by host name; "sales" is on both hosts so that a mix-up of
// the two shows.
struct ControllerRig : Rig {
    FakeNameServers nameServers;
    FakeScheduler scheduler;
    FakeView view;
    std::unique_ptr<QuorvaleController> controller;
    ControllerRig() {
        services.ipAddressForHost = nullptr;
        nameServers.list = "a@10.0.0.1|b@10.0.0.2";
        launchers.hosts["10.0.0.1"].databases = {{"a_1", "a", "sales"}, {"a_2", "a", "Zeta"}};
        launchers.hosts["10.0.0.1"].autostart = {"sales"};
        launchers.hosts["10.0.0.2"].databases = {{"b_1", "b", "sales"}};
        controller = std::make_unique<QuorvaleController>(services, nameServers, scheduler, view);
    }
    // The rows in display order as "name@host", so one comparison checks the content, the sorting
    // and the host of each entry.
    std::vector<std::string> rows() {
        std::vector<std::string> r;
        for (size_t i = 0; i < controller->rowCount(); ++i)
            r.push_back(controller->entryAt(i)->getDatabaseName() + "@" + controller->entryAt(i)->getHostName());
        return r;
    }
    // Setting the row in the view is not enough: browserAction makes the controller take up the
    // selection, from which currentItem and the buttons follow. A row of -1 selects nothing.
    void select(int row) {
        view.selected = row;
        controller->browserAction();
    }
};

} // namespace

TEST(ControllerTest, ListsEveryHostSortedAndKeyedByHost) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    // The order ignores case, or "Zeta" would come before "sales"; equal names are ordered by
    // host.
    EXPECT_EQ(rig.rows(), (std::vector<std::string>{"sales@a", "sales@b", "Zeta@a"}));
    EXPECT_TRUE(rig.controller->entryAt(0)->autoStart());
    // Only host a's launcher lists "sales" for autostart, so the mark must be matched by host as
    // well as by name.
    EXPECT_FALSE(rig.controller->entryAt(1)->autoStart());
    EXPECT_EQ(rig.controller->entryAt(1)->getHostIPAddress(), "10.0.0.2");
    EXPECT_TRUE(rig.scheduler.pending.count("loadDatabaseList"));
    EXPECT_EQ(rig.scheduler.pending["loadDatabaseList"].first, 300.0);
    // True sorts by host first and by name within a host, which moves Zeta@a ahead of sales@b.
    rig.controller->switchDatabaseSort(true);
    EXPECT_EQ(rig.rows(), (std::vector<std::string>{"sales@a", "Zeta@a", "sales@b"}));
}

TEST(ControllerTest, NoNameServerRetriesAfterAMinute) {
    ControllerRig rig;
    rig.nameServers.up = false;
    rig.controller->loadDatabaseList();
    EXPECT_EQ(rig.controller->rowCount(), 0u);
    // The retry comes sooner than the 300 seconds that follow a successful load.
    EXPECT_EQ(rig.scheduler.pending["loadDatabaseList"].first, 60.0);
}

TEST(ControllerTest, ReloadDropsWhatTheLauncherNoLongerListsAndClearsTheSelection) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    rig.select(2);  // Zeta@a
    ASSERT_EQ(rig.controller->currentItem()->getDatabaseName(), "Zeta");
    rig.launchers.hosts["10.0.0.1"].databases = {{"a_1", "a", "sales"}};
    EXPECT_TRUE(rig.controller->loadDatabasesForHost("a"));
    // The selected entry has left the list, so currentItem must be null and not point at a row
    // that is gone.
    EXPECT_EQ(rig.controller->currentItem(), nullptr);
    EXPECT_EQ(rig.rows(), (std::vector<std::string>{"sales@a", "sales@b"}));
    // An unreachable launcher changes nothing.
    rig.launchers.hosts["10.0.0.1"].reachable = false;
    EXPECT_FALSE(rig.controller->loadDatabasesForHost("a"));
    EXPECT_EQ(rig.controller->rowCount(), 2u);
}

TEST(ControllerTest, RefreshDatagramReloadsThatHostOnlyAndUnknownSendersAreIgnored) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    rig.launchers.hosts["10.0.0.2"].databases.push_back({"b_2", "b", "extra"});
    // Host a gets a new database too, but no datagram names it: if "notyet" turned up below, more
    // than the named host was reloaded.
    rig.launchers.hosts["10.0.0.1"].databases.push_back({"a_3", "a", "notyet"});
    std::string d = ":refreshhost:b";
    rig.controller->noteDatagram(parseDatagram(d.data(), d.size()), "192.0.2.9");
    rig.controller->checkNotificationFlags();
    EXPECT_EQ(rig.controller->rowCount(), 3u);
    rig.controller->noteDatagram(parseDatagram(d.data(), d.size()), "10.0.0.2");
    rig.controller->checkNotificationFlags();
    EXPECT_EQ(rig.rows(), (std::vector<std::string>{"extra@b", "sales@a", "sales@b", "Zeta@a"}));
    EXPECT_EQ(rig.scheduler.pending["checkNotificationFlags"].first, 1.0);
}

TEST(ControllerTest, StartingDatagramSchedulesAConnectionCheck) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    std::string d = ":startingdatabase:sales a";
    rig.controller->noteDatagram(parseDatagram(d.data(), d.size()), "10.0.0.1");
    rig.controller->checkNotificationFlags();
    // The datagram brings the check forward to one second; it does not connect by itself.
    EXPECT_EQ(rig.scheduler.pending["checkConnections"].first, 1.0);
}

TEST(ControllerTest, ConnectionCheckConnectsWhenPortsChanged) {
    ControllerRig rig;
    rig.servers.servers["sales@10.0.0.2"].up = true;
    rig.controller->initDatabaseView();
    // Loading the list opens no server connection, so the connect seen later comes from the check.
    EXPECT_EQ(rig.servers.servers["sales@10.0.0.2"].connects, 0);
    rig.nameServers.changed = "YES";
    rig.controller->checkConnections();
    // The readiness wait runs on the entry's own thread; joining it settles the state before it is
    // read.
    rig.controller->entryAt(1)->joinWatcher();
    EXPECT_EQ(rig.controller->entryAt(1)->isDatabaseRunning(), kStateRunning);
    // No server was put up for sales@a, so its state stays as it was.
    EXPECT_EQ(rig.controller->entryAt(0)->isDatabaseRunning(), kStateUndetermined);
}

TEST(ControllerTest, ModesFollowTheSelection) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    rig.select(-1);
    EXPECT_EQ(rig.view.mode.tags[kTagAdd], 1);
    EXPECT_EQ(rig.view.mode.tags[kTagStart], 0);
    // Host down blocks further connects, as DescriptorTest shows. Selecting the row clears that
    // mark, so the state goes back to undetermined and Start is offered again.
    rig.controller->entryAt(0)->setState(kStateHostDown);
    rig.select(0);
    EXPECT_EQ(rig.view.mode.tags[kTagStart], 1);
    EXPECT_EQ(rig.controller->entryAt(0)->isDatabaseRunning(), kStateUndetermined);
}

TEST(ControllerTest, AddCancelledLeavesTheListAndCountsTheKey) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    // The dialogs are answered in this order: the empty one is a cancel, the second is filled in.
    rig.view.dialogs = {std::nullopt, ConfigDialog{"fresh", {}, "b", true, true}};
    rig.controller->addAction();
    EXPECT_EQ(rig.controller->rowCount(), 3u);
    rig.controller->addAction();
    ASSERT_EQ(rig.controller->rowCount(), 4u);
    // The cancelled add used up a key as well, so the entry that is really added gets "1".
    EXPECT_EQ(rig.controller->currentItem()->getKey(), "1");
    EXPECT_EQ(rig.controller->currentItem()->getDatabaseName(), "fresh");
    EXPECT_TRUE(rig.controller->currentItem()->autoStart());
    // The first request is checked, not the last, because the autostart request for the new
    // database follows it.
    EXPECT_EQ(rig.launchers.hosts["10.0.0.2"].requests.front(), "new fresh");
}

TEST(ControllerTest, AddExistingInAnyCaseIsRefusedButOtherHostIsFine) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    // Names must differ within one host, whatever their case: "ZETA" clashes with Zeta@a, while
    // "Zeta" on b is free.
    rig.view.dialogs = {ConfigDialog{"ZETA", {}, "a", false, true}, ConfigDialog{"Zeta", {}, "b", false, true}};
    rig.controller->addAction();
    EXPECT_EQ(rig.alerts.shown, std::vector<AlertId>{AlertId::DatabaseExists});
    rig.controller->addAction();
    EXPECT_EQ(rig.controller->rowCount(), 4u);
}

TEST(ControllerTest, DeleteTakesTheRowAndARefusalKeepsIt) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    rig.launchers.hosts["10.0.0.2"].refuse = true;
    rig.select(1);  // sales@b
    rig.controller->deleteAction();
    EXPECT_EQ(rig.controller->rowCount(), 3u);
    // Only the last alert is compared, since the question whether to delete is shown before the
    // refusal.
    EXPECT_EQ(rig.alerts.shown.back(), AlertId::DeleteRefused);
    rig.select(0);  // sales@a
    // This answer serves one question only. The deleteAction after the next check finds none
    // prepared, which counts as consent, and the row goes.
    rig.alerts.answers = {1};  // Cancel
    rig.controller->deleteAction();
    EXPECT_EQ(rig.controller->rowCount(), 3u);
    rig.controller->deleteAction();
    EXPECT_EQ(rig.rows(), (std::vector<std::string>{"sales@b", "Zeta@a"}));
    EXPECT_EQ(rig.controller->currentItem(), nullptr);
    EXPECT_EQ(rig.launchers.hosts["10.0.0.1"].requests.back(), "delete sales");
}

TEST(ControllerTest, TableEditsRenameOnlyStoppedEntries) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    // Running, starting, stopping and host down: in each of them the edit must leave the name
    // alone. Stopped (3) is set after the loop, where the edit is taken.
    for (int s : {1, 2, 4, 5}) {
        rig.controller->entryAt(2)->setState(s);
        rig.controller->setObjectValue("Other", 2, 2);
        EXPECT_EQ(rig.controller->entryAt(2)->getDatabaseName(), "Zeta") << s;
    }
    rig.controller->entryAt(2)->setState(kStateStopped);
    // Column 2 holds the name and the last argument is the row. Zeta@a cannot become "sales"
    // because host a has one already; the "-" in the next name is not allowed.
    rig.controller->setObjectValue("sales", 2, 2);
    EXPECT_EQ(rig.alerts.shown.back(), AlertId::DatabaseExists);
    rig.controller->setObjectValue("bad-name", 2, 2);
    EXPECT_EQ(rig.alerts.shown.back(), AlertId::NameInvalidCharacters);
    rig.controller->setObjectValue("Other", 2, 2);
    EXPECT_EQ(rig.launchers.hosts["10.0.0.1"].requests.back(), "rename Zeta Other");
}

TEST(ControllerTest, StartActionAndConsoleHandOver) {
    ControllerRig rig;
    char tmpl[] = "/tmp/qvmgrXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    // The hand-over file is written to the runtime directory, so a fresh private one keeps the
    // test away from the user's own.
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
    rig.controller->initDatabaseView();
    rig.select(2);
    rig.controller->startAction();
    EXPECT_TRUE(rig.controller->startingServer());
    // The launcher has only accepted the start; this check, 15 seconds later, is what looks for
    // the server.
    EXPECT_EQ(rig.scheduler.pending["checkConnections"].first, 15.0);
    EXPECT_EQ(rig.launchers.hosts["10.0.0.1"].started, 1);

    rig.controller->entryAt(2)->setState(kStateRunning);
    rig.view.consoleOpens = false;
    rig.controller->isqlAction();
    EXPECT_EQ(rig.alerts.shown.back(), AlertId::CouldNotLaunchConsole);
    // The file carries the login, so it must not stay behind when no console opened to read it.
    EXPECT_NE(access(rig.view.consolePath.c_str(), F_OK), 0);
    rig.view.consoleOpens = true;
    rig.controller->isqlAction();
    EXPECT_EQ(access(rig.view.consolePath.c_str(), R_OK), 0);
    // After a successful launch the file is left for the console. Here nobody reads it, and rmdir
    // fails on a directory that is not empty.
    unlink(rig.view.consolePath.c_str());
    rmdir(tmpl);
}

TEST(ControllerTest, ConfigurationRenamesMovesAndMarksAutostart) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    rig.select(2);  // Zeta@a
    rig.view.dialogs = {ConfigDialog{"Omega", {}, "b", true, false}};
    rig.controller->configAction();
    DatabaseDescriptor* e = rig.controller->currentItem();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getDatabaseName(), "Omega");
    EXPECT_EQ(e->getHostName(), "b");
    EXPECT_TRUE(e->autoStart());
    auto& a = rig.launchers.hosts["10.0.0.1"].requests;
    // The order matters: the rename comes first, so the move already has to use the new name. Both
    // go to host a, which still holds the database.
    EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()),
              (std::vector<std::string>{"rename Zeta Omega", "move Omega 10.0.0.2"}));
    // The autostart mark goes to b's launcher, because the database is there by now.
    EXPECT_EQ(rig.launchers.hosts["10.0.0.2"].requests.back(), "autostart on Omega");
    // A running entry is not configured.
    e->setState(kStateRunning);
    rig.view.dialogs = {ConfigDialog{"Other", {}, "b", false, false}};
    rig.controller->configAction();
    EXPECT_EQ(e->getDatabaseName(), "Omega");
}

TEST(ControllerTest, AbortMessageShownOnlyForAStartingEntry) {
    ControllerRig rig;
    rig.controller->initDatabaseView();
    rig.controller->notifyDatabaseAbort("Zeta: no room");
    // count is used here because reading with [] would itself create the key.
    EXPECT_FALSE(rig.scheduler.pending.count("displayInvalidDatabaseMessage"));
    rig.select(2);
    rig.controller->startAction();
    // The text before the colon names the database the message is about; Zeta is starting now, so
    // it is accepted.
    rig.controller->notifyDatabaseAbort("Zeta: no room");
    // The alert is not shown by notifyDatabaseAbort itself but by the step it schedules, which has
    // to be run here.
    ASSERT_TRUE(rig.scheduler.run("displayInvalidDatabaseMessage"));
    EXPECT_EQ(rig.alerts.shown.back(), AlertId::DatabaseAbort);
}

} // namespace qv::test
