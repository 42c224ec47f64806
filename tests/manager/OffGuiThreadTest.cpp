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
