// Small stand-ins for what the administration application's rules reach:
// launchers (one per address, with their databases), servers, name servers,
// alerts, the password panel, the clock and the timers.
#pragma once

#include "manager/QuorvaleController.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// Lives in FakeLaunchers::hosts and is shared by every link opened to its address. A test can
// change the password or set refuse while a link is open, and can still read the requests after
// the link is gone.
struct FakeHost {
    bool reachable = true;
    std::string password = "pw";
    bool refuse = false;  // every directory request is refused
    // The answer to databaseListForHost(). No request changes it: after an accepted duplicate or
    // delete the list is what it was, so a test that needs a new list edits it here.
    std::vector<DatabaseEntry> databases;
    std::vector<std::string> autostart;
    std::vector<std::string> requests;  // "action name ..." in order
    // Accepted starts only, whereas requests also holds the refused ones.
    int started = 0;
};

class FakeLaunchers : public LauncherOpener {
public:
    std::map<std::string, FakeHost> hosts;  // by address
    // Counts attempts, also those that end in a null link.
    int opened = 0;
    std::unique_ptr<LauncherLink> open(const std::string& address) override;
};

class FakeLink : public LauncherLink {
public:
    explicit FakeLink(FakeHost& h) : h_(h) {}
    // Recorded before the password is looked at, so a refused start still leaves its line in
    // requests. The other operations keep that order.
    bool startDatabase(const std::string& n, const std::string& p, const std::string&, const std::string&) override {
        h_.requests.push_back("start " + n);
        if (!ok(p)) return false;
        ++h_.started;
        return true;
    }
    bool duplicateDatabase(const std::string& n, const std::string& m, const std::string& p) override {
        h_.requests.push_back("duplicate " + n + " " + m);
        return ok(p);
    }
    bool renameDatabase(const std::string& n, const std::string& m, const std::string& p) override {
        h_.requests.push_back("rename " + n + " " + m);
        return ok(p);
    }
    // Only sp is compared with this host's password. The last argument is ignored, so a wrong one
    // does not make the move fail.
    bool moveDatabase(const std::string& n, const std::string& sp, const std::string& h, const std::string&) override {
        h_.requests.push_back("move " + n + " " + h);
        return ok(sp);
    }
    bool deleteDatabase(const std::string& n, const std::string& p) override {
        h_.requests.push_back("delete " + n);
        return ok(p);
    }
    // An accepted request for "shop" answers "key_shop"; a refused one answers nothing.
    std::optional<std::string> newDatabase(const std::string& n, const std::string& p) override {
        h_.requests.push_back("new " + n);
        if (!ok(p)) return std::nullopt;
        return "key_" + n;
    }
    std::optional<std::vector<DatabaseEntry>> databaseListForHost() override { return h_.databases; }
    std::optional<std::vector<std::string>> autostartArray() override { return h_.autostart; }
    bool checkPassword(const std::string& p) override { return p == h_.password; }
    // Takes the new password first and the old one second. The change reaches every open link at
    // once, since each check reads the password from the shared host.
    bool setPasswordTo(const std::string& n, const std::string& o) override {
        if (o != h_.password) return false;
        h_.password = n;
        return true;
    }
    // Looks at the password alone, not at refuse, and leaves the autostart list alone. Turning it
    // on for "shop" is recorded as "autostart on shop".
    bool setAutoStart(bool f, const std::string& n, const std::string& p) override {
        h_.requests.push_back(std::string("autostart ") + (f ? "on " : "off ") + n);
        if (p != h_.password) return false;
        return true;
    }

private:
    bool ok(const std::string& p) { return p == h_.password && !h_.refuse; }
    // Not owned: the entry must stay in FakeLaunchers::hosts as long as the link is used. Adding
    // other addresses to the map does not move it.
    FakeHost& h_;
};

// Defined here because make_unique needs the complete FakeLink. It uses find() and not an index,
// which would create a reachable host for any unknown address.
inline std::unique_ptr<LauncherLink> FakeLaunchers::open(const std::string& address) {
    ++opened;
    auto it = hosts.find(address);
    if (it == hosts.end() || !it->second.reachable) return nullptr;
    return std::make_unique<FakeLink>(it->second);
}

// A server per stand-in link: connects when `up`, answers isReady with
// `ready`.
struct FakeServerState {
    // Down by default, so a server the test never set up refuses the connection.
    bool up = false;
    std::string ready = "succeed";
    int connects = 0;
    int terminated = 0;
    std::string login;
};

class FakeServers : public ServerLinkFactory {
public:
    std::map<std::string, FakeServerState> servers;  // "name@address"
    std::unique_ptr<ServerLink> make() override;
};

class FakeServerLink : public ServerLink {
public:
    // The link does not know its server yet; connect() chooses it by filling key_.
    explicit FakeServerLink(FakeServers& f) : f_(f) {}
    // connect("shop", "*") uses the key "shop@*". Indexing creates a missing entry, so attempts on
    // unknown servers are counted too, and failed ones as well as successful ones.
    bool connect(const std::string& d, const std::string& a, ServerEvents*) override {
        key_ = d + "@" + a;
        FakeServerState& s = f_.servers[key_];
        ++s.connects;
        return s.up;
    }
    // Relies on the key_ set by connect(). The login is kept for the test to compare, and the
    // answer does not depend on it.
    std::optional<std::string> isReady(double, const std::string& login, const std::string&) override {
        FakeServerState& s = f_.servers[key_];
        s.login = login;
        return s.ready;
    }
    // Counted in the factory's map, so the number can be read after the link is destroyed.
    void terminate() override { ++f_.servers[key_].terminated; }
    void invalidate() override {}

private:
    FakeServers& f_;
    std::string key_;
};

inline std::unique_ptr<ServerLink> FakeServers::make() { return std::make_unique<FakeServerLink>(*this); }

class FakeAlerts : public AlertSink {
public:
    std::vector<AlertId> shown;
    std::deque<int> answers;  // button per alert, 0 when none queued
    // Each alert takes one queued answer, in order. With answers {1} the first alert gets 1 and
    // the next ones 0.
    int show(AlertId id, const std::string&) override {
        shown.push_back(id);
        if (answers.empty()) return 0;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
};

class FakePanel : public HostPasswordPanel {
public:
    std::deque<std::optional<std::string>> typed;  // nothing: cancelled
    int asked = 0;
    // An empty queue and a queued nullopt both count as cancelled, but only the queued one is used
    // up. asked rises in each case.
    std::optional<std::string> ask(const std::string&) override {
        ++asked;
        if (typed.empty()) return std::nullopt;
        auto t = typed.front();
        typed.pop_front();
        return t;
    }
};

class FakeClock : public Clock {
public:
    double t = 0;
    double step = 0;  // added on every read
    // Returns the time before adding the step: with t = 0 and step = 5 the reads give 0, 5, 10. A
    // loop that waits for a time-out can so end without real waiting. The lock covers these reads
    // only, so set t and step before other threads read the clock.
    double now() override {
        std::lock_guard g(m_);
        double r = t;
        t += step;
        return r;
    }

private:
    std::mutex m_;  // the entries' threads read it too
};

class FakeScheduler : public Scheduler {
public:
    std::map<std::string, std::pair<double, std::function<void()>>> pending;
    // A second schedule under the same name replaces the first, so at most one action waits per
    // name.
    void schedule(const std::string& name, double seconds, std::function<void()> action) override {
        pending[name] = {seconds, std::move(action)};
    }
    bool run(const std::string& name) {
        auto it = pending.find(name);
        if (it == pending.end()) return false;
        // Taken out and erased before it runs, so that an action may schedule itself again under
        // its own name without the new entry being erased afterwards.
        auto action = std::move(it->second.second);
        pending.erase(it);
        action();
        return true;
    }
};

class FakeNameServer : public NameServerLink {
public:
    // Keeps pointers to the strings in FakeNameServers, so a test's later edit is seen by a link
    // already open. The strings must outlive the link.
    explicit FakeNameServer(std::string* list, std::string* changed) : list_(list), changed_(changed) {}
    std::optional<std::string> hostList() override { return *list_; }
    std::optional<std::string> didPortsChange() override { return *changed_; }
    std::string peerAddress() override { return "127.0.0.1"; }

private:
    std::string* list_;
    std::string* changed_;
};

class FakeNameServers : public NameServerOpener {
public:
    bool up = true;
    std::string list;
    std::string changed = "NO";
    std::unique_ptr<NameServerLink> open(const std::string& host) override {
        // Only "*" finds a name server; any other host answers null even when up is set.
        if (!up || host != "*") return nullptr;
        return std::make_unique<FakeNameServer>(&list, &changed);
    }
};

class FakeView : public ControllerView {
public:
    int selected = -1;
    int reloads = 0;
    ButtonMode mode;
    std::deque<std::optional<ConfigDialog>> dialogs;  // what the user types; nothing: cancel
    bool consoleOpens = true;
    std::string consolePath;
    void reloadTable() override { ++reloads; }
    void selectRow(int row) override { selected = row; }
    int selectedRow() override { return selected; }
    void applyMode(const ButtonMode& m) override { mode = m; }
    // An empty queue and a queued nullopt both cancel and leave d as it was. Otherwise three
    // fields are copied one by one, so whatever else the caller put into d stays.
    bool runConfig(ConfigDialog& d) override {
        if (dialogs.empty() || !dialogs.front()) {
            if (!dialogs.empty()) dialogs.pop_front();
            return false;
        }
        ConfigDialog typed = *dialogs.front();
        dialogs.pop_front();
        d.databaseName = typed.databaseName;
        d.host = typed.host;
        d.autoStart = typed.autoStart;
        return true;
    }
    bool openConsoleProgram(const std::string& path) override {
        consolePath = path;
        return consoleOpens;
    }
};

// Services wired to the stand-ins; host "a" is at "10.0.0.1", "b" at "10.0.0.2".
struct Rig {
    FakeLaunchers launchers;
    FakeServers servers;
    FakeAlerts alerts;
    FakePanel panel;
    FakeClock clock;
    PasswordCache passwords;
    ManagerServices services;
    Rig() {
        services.wire(launchers, servers, alerts, panel, clock, passwords);
        services.ipAddressForHost = [](const std::string& h) {
            if (h == "a") return std::string("10.0.0.1");
            if (h == "b") return std::string("10.0.0.2");
            return std::string();
        };
        // Indexing is enough to create the host with its defaults, whose password "pw" equals the
        // one cached below. Hosts are keyed by address here but by name in the password cache.
        launchers.hosts["10.0.0.1"];
        launchers.hosts["10.0.0.2"];
        passwords.setVerifiedPassword("pw", "a");
        passwords.setVerifiedPassword("pw", "b");
    }
};

// What an entry's operation answered; without a worker (the rules' tests)
// every request runs at once, so the answer is there when it returns. -1:
// none came.
inline int answerOf(const std::function<void(DatabaseDescriptor::Answer)>& act) {
    int got = -1;
    // The callback writes to a local variable, so it must not be called after act and this
    // function have returned. Use it only where the request runs at once.
    act([&got](int result) { got = result; });
    return got;
}

// Nothing comes back both when the operation failed and when it never answered. The callback
// refers to a local here too.
inline std::optional<std::string> copyOf(DatabaseDescriptor& entry) {
    std::optional<std::string> got;
    entry.duplicateDatabase([&got](std::optional<std::string> name) { got = std::move(name); });
    return got;
}

// The GUI thread's queue: steps posted by the worker, run by drain().
class PostedSteps {
public:
    // May be called from any thread, also from inside a step that is running.
    void post(std::function<void()> step) {
        std::lock_guard g(m_);
        steps_.push_back(std::move(step));
    }
    // Runs what was posted until done() or the time-out.
    bool drainUntil(const std::function<bool()>& done, double seconds = 5) {
        // The time-out is checked between rounds only, so one long step can overrun it. On a
        // time-out, steps still queued stay there.
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::deque<std::function<void()>> now;
            {
                // The batch is swapped out under the lock and run without it. A step can then post
                // another without locking the mutex twice; the new one runs in the next round.
                std::lock_guard g(m_);
                now.swap(steps_);
            }
            for (auto& step : now) step();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Steps already taken out by a running drainUntil() are not counted.
    size_t waiting() {
        std::lock_guard g(m_);
        return steps_.size();
    }

private:
    std::mutex m_;
    std::deque<std::function<void()>> steps_;
};

} // namespace qv::test
