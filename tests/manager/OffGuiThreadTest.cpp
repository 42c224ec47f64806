// The main window's blocking network calls leave the calling (GUI) thread:
// an entry's connect and readiness wait and its stop's "call_terminate" run
// on the entry's thread, the lists change only in steps run back on the
// calling thread, and an entry that went meanwhile answers nothing. Against
// a connect held at a gate, and against a listening socket that never
// answers.
#include "StandIns.h"

#include "core/Environment.h"
#include "manager/RealPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

namespace {

// Server links whose connect and terminate wait until the test opens the
// gate; closing a link (invalidate) lets its connect fail at once.
class GatedServers : public ServerLinkFactory {
public:
    std::unique_ptr<ServerLink> make() override;
    void open() {
        std::lock_guard g(m);
        isOpen = true;
        wake.notify_all();
    }
    void close() {
        std::lock_guard g(m);
        isOpen = false;
    }
    int waitingNow() {
        std::lock_guard g(m);
        return waiting;
    }
    int connectsNow() {
        std::lock_guard g(m);
        return connects;
    }
    int terminatedNow() {
        std::lock_guard g(m);
        return terminated;
    }

    std::mutex m;
    std::condition_variable wake;
    bool isOpen = false;
    int waiting = 0;
    int connects = 0;
    int terminated = 0;
};

class GatedLink : public ServerLink {
public:
    explicit GatedLink(GatedServers& s) : s_(s) {}
    bool connect(const std::string&, const std::string&, ServerEvents*) override {
        std::unique_lock g(s_.m);
        closed_ = false;
        ++s_.connects;
        return pass(g);
    }
    std::optional<std::string> isReady(double, const std::string&, const std::string&) override {
        return std::string("succeed");
    }
    void terminate() override {
        std::unique_lock g(s_.m);
        if (pass(g)) ++s_.terminated;
    }
    void invalidate() override {
        std::lock_guard g(s_.m);
        closed_ = true;
        s_.wake.notify_all();
    }

private:
    bool pass(std::unique_lock<std::mutex>& g) {
        ++s_.waiting;
        s_.wake.wait(g, [this] { return s_.isOpen || closed_; });
        --s_.waiting;
        return !closed_;
    }
    GatedServers& s_;
    bool closed_ = false;
};

std::unique_ptr<ServerLink> GatedServers::make() { return std::make_unique<GatedLink>(*this); }

// A table that notes every thread it is redrawn on.
class ThreadNotingView : public FakeView {
public:
    void reloadTable() override {
        FakeView::reloadTable();
        if (std::this_thread::get_id() != owner) offThread = true;
    }
    std::thread::id owner = std::this_thread::get_id();
    bool offThread = false;
};

struct GatedRig : Rig {
    GatedServers gated;
    FakeNameServers nameServers;
    FakeScheduler scheduler;
    ThreadNotingView view;
    PostedSteps posted;
    ThreadedWork work{[this](std::function<void()> step) { posted.post(std::move(step)); }};
    std::unique_ptr<QuorvaleController> controller;
    GatedRig() {
        services.ipAddressForHost = nullptr;
        services.servers = &gated;
        services.postToMain = [this](std::function<void()> step) { posted.post(std::move(step)); };
        nameServers.list = "a@10.0.0.1|b@10.0.0.2";
        nameServers.changed = "YES";
        launchers.hosts["10.0.0.1"].databases = {{"a_1", "a", "sales"}, {"a_2", "a", "Zeta"}};
        launchers.hosts["10.0.0.2"].databases = {{"b_1", "b", "sales"}};
        controller = std::make_unique<QuorvaleController>(services, nameServers, scheduler, view);
        controller->setBackgroundWork(&work);
    }
    ~GatedRig() {
        gated.open();
        work.stop();
        controller.reset();
    }
    bool allIn(int state) {
        for (size_t i = 0; i < controller->rowCount(); ++i)
            if (controller->entryAt(i)->isDatabaseRunning() != state) return false;
        return true;
    }
};

} // namespace

TEST(OffGuiThreadTest, ConnectionCheckReturnsWhileTheConnectsWait) {
    GatedRig rig;
    rig.controller->loadDatabaseList();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 3; }));

    rig.controller->checkConnections();
    // This thread keeps running steps while every entry's connect waits.
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.gated.waitingNow() == 3; }));
    EXPECT_TRUE(rig.allIn(kStateUndetermined));
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(rig.controller->entryAt(i)->busy());
    // A check while they wait starts no second connect.
    rig.controller->checkConnections();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.work.pending() == 0; }));
    EXPECT_EQ(rig.gated.connectsNow(), 3);

    int reloads = rig.view.reloads;
    rig.gated.open();
    ASSERT_TRUE(rig.posted.drainUntil([&] {
        rig.controller->needsRedisplay();
        return rig.allIn(kStateRunning);
    }));
    EXPECT_GT(rig.view.reloads, reloads);
    EXPECT_FALSE(rig.view.offThread);
}

TEST(OffGuiThreadTest, StartAndStopAnswerWhileTheServerWaits) {
    GatedRig rig;
    rig.controller->loadDatabaseList();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 3; }));
    rig.view.selected = 0;
    rig.controller->browserAction();
    DatabaseDescriptor* entry = rig.controller->currentItem();
    ASSERT_NE(entry, nullptr);

    // The start's connect waits: the buttons change only once it answered.
    rig.controller->startAction();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.gated.waitingNow() == 1; }));
    EXPECT_FALSE(rig.controller->startingServer());
    rig.gated.open();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return entry->isDatabaseRunning() == kStateRunning; }));
    entry->joinWatcher();

    rig.gated.close();
    EXPECT_TRUE(entry->stopServer());
    EXPECT_EQ(entry->isDatabaseRunning(), kStateStopping);
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.gated.waitingNow() == 1; }));
    EXPECT_EQ(rig.gated.terminatedNow(), 0);
    rig.gated.open();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return !entry->busy(); }));
    EXPECT_EQ(rig.gated.terminatedNow(), 1);
    EXPECT_FALSE(rig.view.offThread);
}

TEST(OffGuiThreadTest, AnEntryThatWentWhileConnectingAnswersNothing) {
    Rig rig;
    GatedServers gated;
    PostedSteps posted;
    rig.services.servers = &gated;
    rig.services.postToMain = [&](std::function<void()> step) { posted.post(std::move(step)); };
    bool answered = false;
    {
        DatabaseDescriptor entry(rig.services, "db", "a");
        EXPECT_FALSE(entry.connectToDatabase([&](bool) { answered = true; }));
        ASSERT_TRUE(posted.drainUntil([&] { return gated.waitingNow() == 1; }));
        // Going closes the link: the connect fails and the thread ends.
    }
    posted.drainUntil([] { return false; }, 0.05);
    EXPECT_FALSE(answered);
}

namespace {

// A loopback socket that takes connections and never answers them.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { close(); }
    int port() const { return port_; }
    // Whether a connection waits to be taken, within seconds.
    bool connectionWaits(int milliseconds) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, milliseconds) == 1;
    }
    // Closing resets the connections never taken.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(OffGuiThreadTest, ARealConnectToASilentHostLeavesTheCallingThread) {
    SilentListener silent;
    // The entry's server is looked up through the name server of its host:
    // here a socket that never answers.
    ScopedEnv port(env::kNameserverPortVar, std::to_string(silent.port()));
    Rig rig;
    NetServerLinks servers;
    SteadyClock clock;
    PostedSteps posted;
    rig.services.servers = &servers;
    rig.services.clock = &clock;
    rig.services.ipAddressForHost = nullptr;
    rig.services.postToMain = [&](std::function<void()> step) { posted.post(std::move(step)); };
    std::optional<bool> answer;
    DatabaseDescriptor entry(rig.services, "sales", "127.0.0.1");
    EXPECT_FALSE(entry.connectToDatabase([&](bool connected) { answer = connected; }));
    // Back here at once while the entry's thread waits on the silent socket.
    ASSERT_TRUE(silent.connectionWaits(5000));
    EXPECT_TRUE(entry.busy());
    EXPECT_FALSE(answer.has_value());
    silent.close();
    ASSERT_TRUE(posted.drainUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(entry.isDatabaseRunning(), kStateUndetermined);
}

} // namespace qv::test

namespace qv::test {

namespace {

// Launchers whose links open only once the test opens the gate: every
// launcher request waits there. Notes the threads that waited.
class GatedLaunchers : public LauncherOpener {
public:
    explicit GatedLaunchers(FakeLaunchers& inner) : inner_(inner) {}
    std::unique_ptr<LauncherLink> open(const std::string& address) override {
        std::unique_lock g(m_);
        if (std::this_thread::get_id() == gui_) onGuiThread_ = true;
        if (!isOpen_) ++arrivedClosed_;
        ++waiting_;
        // Bounded, so that a request left on the GUI thread fails the test
        // instead of hanging it.
        wake_.wait_for(g, std::chrono::seconds(5), [this] { return isOpen_ || passes_ > 0; });
        if (!isOpen_ && passes_ > 0) --passes_;
        --waiting_;
        return inner_.open(address);
    }
    void setOpen(bool open) {
        std::lock_guard g(m_);
        isOpen_ = open;
        if (!open) arrivedClosed_ = 0;
        wake_.notify_all();
    }
    // Lets the next count requests through a closed gate.
    void letThrough(int count) {
        std::lock_guard g(m_);
        passes_ += count;
        wake_.notify_all();
    }
    int waitingNow() {
        std::lock_guard g(m_);
        return waiting_;
    }
    // Requests that reached the gate since it was last closed.
    int arrivedSinceClosed() {
        std::lock_guard g(m_);
        return arrivedClosed_;
    }
    bool waitedOnGuiThread() {
        std::lock_guard g(m_);
        return onGuiThread_;
    }

private:
    FakeLaunchers& inner_;
    std::thread::id gui_ = std::this_thread::get_id();
    std::mutex m_;
    std::condition_variable wake_;
    bool isOpen_ = true;
    int waiting_ = 0;
    bool onGuiThread_ = false;
    int passes_ = 0;
    int arrivedClosed_ = 0;
};

struct GatedLauncherRig : GatedRig {
    GatedLaunchers gate{launchers};
    GatedLauncherRig() {
        services.launchers = &gate;
        services.work = &work;
    }
    ~GatedLauncherRig() { gate.setOpen(true); }
    DatabaseDescriptor* row(const std::string& name, const std::string& host) {
        for (size_t i = 0; i < controller->rowCount(); ++i) {
            DatabaseDescriptor* e = controller->entryAt(i);
            if (e->getDatabaseName() == name && e->getHostName() == host) return e;
        }
        return nullptr;
    }
    int indexOf(const DatabaseDescriptor* entry) {
        for (size_t i = 0; i < controller->rowCount(); ++i)
            if (controller->entryAt(i) == entry) return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (size_t i = 0; i < controller->rowCount(); ++i)
            out.push_back(controller->entryAt(i)->getDatabaseName() + "@" + controller->entryAt(i)->getHostName());
        return out;
    }
};

} // namespace

// Each directory change, and the check of a password typed in the panel,
// waits at the gate while this (GUI) thread keeps running steps; nothing of
// its answer shows before the launcher answered, and all of it after.
TEST(OffGuiThreadTest, DirectoryChangesAnswerWhileTheLauncherWaits) {
    struct Case {
        const char* what;
        std::function<void(GatedLauncherRig&)> setUp;
        std::function<void(GatedLauncherRig&)> act;
        std::function<bool(GatedLauncherRig&)> applied;
        int passFirst = 0;  // requests let through before the one held
    };
    auto select = [](GatedLauncherRig& rig, const std::string& name, const std::string& host) {
        rig.view.selected = rig.indexOf(rig.row(name, host));
        rig.controller->browserAction();
    };
    std::vector<Case> cases = {
        {"new", [](GatedLauncherRig& rig) { rig.view.dialogs = {ConfigDialog{"fresh", {}, "b", false, true}}; },
         [](GatedLauncherRig& rig) { rig.controller->addAction(); },
         [](GatedLauncherRig& rig) { return rig.row("fresh", "b") != nullptr && rig.controller->rowCount() == 4; }},
        {"copy", [&](GatedLauncherRig& rig) { select(rig, "Zeta", "a"); },
         [](GatedLauncherRig& rig) { rig.controller->duplicateDatabaseAction(); },
         [](GatedLauncherRig& rig) { return rig.row("CopyOfZeta", "a") != nullptr; }},
        {"rename", [](GatedLauncherRig&) {},
         [](GatedLauncherRig& rig) {
             rig.controller->setObjectValue("Other", 2, static_cast<size_t>(rig.indexOf(rig.row("Zeta", "a"))));
         },
         [](GatedLauncherRig& rig) { return rig.row("Other", "a") != nullptr && rig.row("Zeta", "a") == nullptr; }},
        {"move", [](GatedLauncherRig&) {},
         [](GatedLauncherRig& rig) {
             rig.controller->setObjectValue("b", 3, static_cast<size_t>(rig.indexOf(rig.row("Zeta", "a"))));
         },
         [](GatedLauncherRig& rig) { return rig.row("Zeta", "b") != nullptr; }},
        {"delete", [&](GatedLauncherRig& rig) { select(rig, "sales", "b"); },
         [](GatedLauncherRig& rig) { rig.controller->deleteAction(); },
         [](GatedLauncherRig& rig) { return rig.rows() == std::vector<std::string>{"sales@a", "Zeta@a"}; }},
        {"autostart",
         [&](GatedLauncherRig& rig) {
             select(rig, "Zeta", "a");
             rig.view.dialogs = {ConfigDialog{"Zeta", {}, "a", true, false}};
         },
         [](GatedLauncherRig& rig) { rig.controller->configAction(); },
         [](GatedLauncherRig& rig) { return rig.row("Zeta", "a")->autoStart(); }},
        {"typed password",
         [&](GatedLauncherRig& rig) {
             rig.passwords.setVerifiedPassword("stale", "a");
             rig.panel.typed = {std::string("pw")};
             select(rig, "Zeta", "a");
         },
         [](GatedLauncherRig& rig) { rig.controller->duplicateDatabaseAction(); },
         [](GatedLauncherRig& rig) {
             return rig.passwords.passwordForHost("a") == "pw" && rig.row("CopyOfZeta", "a") != nullptr;
         },
         // The stale password's check; the panel then asks here and the
         // typed password's check is held.
         1},
    };
    for (const Case& c : cases) {
        GatedLauncherRig rig;
        rig.controller->loadDatabaseList();
        ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 3; })) << c.what;
        ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.work.pending() == 0; })) << c.what;
        c.setUp(rig);
        std::vector<std::string> before = rig.rows();
        rig.gate.setOpen(false);
        c.act(rig);
        rig.gate.letThrough(c.passFirst);
        // Back here at once; the request waits on the worker (after the
        // ones let through, which may still be at the gate when the next
        // one has not yet come).
        ASSERT_TRUE(rig.posted.drainUntil([&] {
            return rig.gate.waitingNow() == 1 && rig.gate.arrivedSinceClosed() == c.passFirst + 1;
        })) << c.what;
        EXPECT_FALSE(c.applied(rig)) << c.what;
        EXPECT_EQ(rig.rows(), before) << c.what;
        EXPECT_TRUE(rig.alerts.shown.empty() || rig.alerts.shown.back() == AlertId::ConfirmDelete) << c.what;
        EXPECT_EQ(rig.panel.asked, c.passFirst) << c.what;
        rig.gate.setOpen(true);
        ASSERT_TRUE(rig.posted.drainUntil([&] { return c.applied(rig) && rig.work.pending() == 0; })) << c.what;
        EXPECT_FALSE(rig.gate.waitedOnGuiThread()) << c.what;
        EXPECT_FALSE(rig.view.offThread) << c.what;
    }
}

// While one directory change of an entry waits, a second one on it is
// refused at once and sends nothing; the first one still completes.
TEST(OffGuiThreadTest, AnEntryTakesOneDirectoryChangeAtATime) {
    GatedLauncherRig rig;
    rig.controller->loadDatabaseList();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 3 && rig.work.pending() == 0; }));
    DatabaseDescriptor* zeta = rig.row("Zeta", "a");
    rig.gate.setOpen(false);
    int renamed = -1;
    zeta->renameDatabaseTo("Other", [&](int result) { renamed = result; });
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.gate.waitingNow() == 1; }));
    EXPECT_TRUE(zeta->changing());
    int deleted = -1;
    zeta->deleteDatabase([&](int result) { deleted = result; });
    EXPECT_EQ(deleted, 0);
    rig.gate.setOpen(true);
    ASSERT_TRUE(rig.posted.drainUntil([&] { return renamed != -1; }));
    EXPECT_EQ(renamed, 1);
    EXPECT_FALSE(zeta->changing());
    EXPECT_EQ(rig.launchers.hosts["10.0.0.1"].requests, std::vector<std::string>{"rename Zeta Other"});
    EXPECT_EQ(rig.rows(), (std::vector<std::string>{"sales@a", "sales@b", "Other@a"}));
}

// A worker stopped while a directory change waits: its answer never runs
// (the list and the entry stay as they were).
TEST(OffGuiThreadTest, AStoppedWorkersDirectoryAnswersNeverRun) {
    GatedLauncherRig rig;
    rig.controller->loadDatabaseList();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 3 && rig.work.pending() == 0; }));
    size_t zeta = static_cast<size_t>(rig.indexOf(rig.row("Zeta", "a")));
    rig.gate.setOpen(false);
    rig.controller->setObjectValue("Other", 2, zeta);
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.gate.waitingNow() == 1; }));
    // The request ends (its answer posted or not yet) and the worker stops
    // before this thread runs another step.
    rig.gate.setOpen(true);
    rig.work.stop();
    rig.posted.drainUntil([] { return false; }, 0.05);
    EXPECT_NE(rig.row("Zeta", "a"), nullptr);
    EXPECT_EQ(rig.row("Other", "a"), nullptr);
}

} // namespace qv::test

namespace qv::test {

// After the ports changed, a host of many stopped databases gets a few
// connects at a time, not one thread per entry; each answer lets the next
// one start, and every entry is connected in the end.
TEST(OffGuiThreadTest, ConnectionCheckConnectsAFewEntriesAtATime) {
    GatedRig rig;
    std::vector<DatabaseEntry>& many = rig.launchers.hosts["10.0.0.1"].databases;
    many.clear();
    for (int i = 0; i < 40; ++i) many.push_back({"a_" + std::to_string(i), "a", "db" + std::to_string(i)});
    rig.controller->loadDatabaseList();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.controller->rowCount() == 41; }));
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.work.pending() == 0; }));

    rig.controller->checkConnections();
    ASSERT_TRUE(rig.posted.drainUntil([&] { return rig.gated.waitingNow() > 0; }));
    // Steps keep running; no more connects start while these wait.
    rig.posted.drainUntil([] { return false; }, 0.1);
    int atOnce = rig.gated.waitingNow();
    EXPECT_GE(atOnce, 1);
    EXPECT_LE(atOnce, 8);
    EXPECT_EQ(rig.gated.connectsNow(), atOnce);

    rig.gated.open();
    ASSERT_TRUE(rig.posted.drainUntil([&] {
        rig.controller->needsRedisplay();
        return rig.allIn(kStateRunning);
    }));
    EXPECT_EQ(rig.gated.connectsNow(), 41);
}

} // namespace qv::test
