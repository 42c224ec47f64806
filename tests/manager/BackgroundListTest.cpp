// The main window's list loads and connection checks on the background
// worker: the requests leave the calling (GUI) thread, the lists change only
// when the posted step runs there, loads asked for meanwhile follow, and a
// stopped worker's answers never run.
#include "StandIns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv::test {

namespace {

// Launcher requests that take a while, noting the threads they run on.
class SlowLaunchers : public LauncherOpener {
public:
    explicit SlowLaunchers(LauncherOpener& real) : real_(real) {}
    std::unique_ptr<LauncherLink> open(const std::string& address) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::lock_guard g(m);
        threads.push_back(std::this_thread::get_id());
        ++opens;
        return real_.open(address);
    }
    std::mutex m;
    std::vector<std::thread::id> threads;
    int opens = 0;

private:
    LauncherOpener& real_;
};

struct BackgroundRig : Rig {
    FakeNameServers nameServers;
    FakeScheduler scheduler;
    FakeView view;
    SlowLaunchers slow{launchers};
    PostedSteps posted;
    ThreadedWork work{[this](std::function<void()> step) { posted.post(std::move(step)); }};
    std::unique_ptr<QuorvaleController> controller;
    BackgroundRig() {
        services.ipAddressForHost = nullptr;
        services.launchers = &slow;
        nameServers.list = "a@10.0.0.1|b@10.0.0.2";
        launchers.hosts["10.0.0.1"].databases = {{"a_1", "a", "sales"}, {"a_2", "a", "Zeta"}};
        launchers.hosts["10.0.0.2"].databases = {{"b_1", "b", "sales"}};
        controller = std::make_unique<QuorvaleController>(services, nameServers, scheduler, view);
        controller->setBackgroundWork(&work);
    }
    ~BackgroundRig() {
        work.stop();
        controller.reset();
    }
    int opens() {
        std::lock_guard g(slow.m);
        return slow.opens;
    }
};

} // namespace

TEST(BackgroundListTest, LoadRunsOnTheWorkerAndIsMergedOnTheCallingThread) {
    BackgroundRig rig;
    rig.controller->loadDatabaseList();
    // Nothing has changed yet on this thread: the requests are the worker's.
    EXPECT_EQ(rig.controller->rowCount(), 0u);
    EXPECT_TRUE(rig.controller->loadingDatabaseList());
    // A load asked for meanwhile follows the running one, once.
    rig.controller->loadDatabaseList();
    rig.controller->loadDatabaseList();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 3; }));
    EXPECT_EQ(rig.controller->entryAt(0)->getHostIPAddress(), "10.0.0.1");
    ASSERT_TRUE(rig.posted.drainUntil([&] { return !rig.controller->loadingDatabaseList() && rig.work.pending() == 0; }));
    EXPECT_EQ(rig.opens(), 4);  // two loads of two hosts
    {
        std::lock_guard g(rig.slow.m);
        for (std::thread::id id : rig.slow.threads) EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_EQ(rig.scheduler.pending["loadDatabaseList"].first, 300.0);

    // The connection check asks the name servers there too; with no change
    // reported nothing more is posted to run.
    rig.controller->checkConnections();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.work.pending() == 0; }));
    EXPECT_EQ(rig.scheduler.pending["checkConnections"].first, 20.0);
}

TEST(BackgroundListTest, AStoppedWorkerRunsNoAnswer) {
    BackgroundRig rig;
    rig.controller->loadDatabaseList();
    // Wait until the worker has posted its answer, then stop before it runs.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (rig.posted.waiting() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(rig.posted.waiting(), 1u);
    rig.work.stop();
    rig.posted.drainUntil([] { return false; }, 0.05);
    EXPECT_EQ(rig.controller->rowCount(), 0u);
    EXPECT_EQ(rig.opens(), 2);
}

} // namespace qv::test

namespace qv::test {

TEST(BackgroundListTest, ARefreshDatagramIsFetchedOnTheWorker) {
    BackgroundRig rig;
    rig.controller->loadDatabaseList();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 3 && rig.work.pending() == 0; }));
    int opens = rig.opens();
    rig.launchers.hosts["10.0.0.1"].databases.push_back({"a_3", "a", "added"});
    std::string d = ":refreshhost:a";
    // Named twice: asked once.
    rig.controller->noteDatagram(parseDatagram(d.data(), d.size()), "10.0.0.1");
    rig.controller->noteDatagram(parseDatagram(d.data(), d.size()), "10.0.0.1");
    rig.controller->checkNotificationFlags();
    EXPECT_EQ(rig.controller->rowCount(), 3u);
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 4; }));
    EXPECT_EQ(rig.controller->entryAt(0)->getDatabaseName(), "added");
    EXPECT_EQ(rig.opens(), opens + 1);
    std::lock_guard g(rig.slow.m);
    EXPECT_NE(rig.slow.threads.back(), std::this_thread::get_id());
}

} // namespace qv::test

namespace qv::test {

TEST(BackgroundListTest, StartLauncherRequestsRunOnTheWorker) {
    BackgroundRig rig;
    rig.services.postToMain = [&](std::function<void()> step) { rig.posted.post(std::move(step)); };
    rig.services.work = &rig.work;
    rig.controller->loadDatabaseList();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 3 && rig.work.pending() == 0; }));
    int opens = rig.opens();
    rig.view.selected = 0;
    rig.controller->browserAction();
    DatabaseDescriptor* entry = rig.controller->currentItem();
    ASSERT_NE(entry, nullptr);
    // The server is down: the connect fails on the entry's thread, then the
    // password check and the start request go to the worker.
    rig.controller->startAction();
    EXPECT_FALSE(rig.controller->startingServer());
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->startingServer(); }));
    EXPECT_EQ(entry->isDatabaseRunning(), kStateStarting);
    EXPECT_EQ(rig.view.mode.buttons, buttonMode("starting").buttons);
    EXPECT_EQ(rig.launchers.hosts["10.0.0.1"].started, 1);
    EXPECT_EQ(rig.opens(), opens + 2);
    std::lock_guard g(rig.slow.m);
    for (std::thread::id id : rig.slow.threads) EXPECT_NE(id, std::this_thread::get_id());
}

} // namespace qv::test
