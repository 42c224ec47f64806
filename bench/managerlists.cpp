// The administration application's database list: 1,000 databases over 10
// launchers (10 temporary installations on loopback, 100 databases each),
// loaded by the main window's controller, in the same run as its peer.
//
//   ListLoadOnGuiThread   the controller's list load with its requests on the
//                         calling thread (how the list was loaded before):
//                         the whole load is a stall of the event loop;
//                         against the bare launcher requests a console-style
//                         listing makes ("databaseListForHost" and
//                         "autostartArray" of every launcher), "ratio".
//   ListLoadOffGuiThread  the same load with its requests on the worker: the
//                         longest time the calling (GUI) thread is held, in
//                         the call itself or in the posted merge step
//                         ("stall_ms", target under 50 ms), and the time
//                         until the list is shown ("ready_ms"); "ratio" is
//                         ready against the bare requests.
//   RefreshAfterOneChange the list loaded as above, then per iteration one
//                         database added on one launcher and its
//                         ":refreshhost:" datagram taken by the next
//                         notification check: the time until the list shows
//                         it ("ready_ms") against the console-side listing
//                         of that host's databases through the launcher
//                         client ("ratio", target within 1.5x), and the
//                         longest hold of the calling (GUI) thread during
//                         the listing and the refreshes ("stall_ms", target
//                         under 50 ms).
#include "LauncherInstallation.h"
#include "manager/QuorvaleController.h"
#include "manager/RealPorts.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

using namespace qv;
using namespace qvbench;

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kLaunchers = 10;
constexpr int kDatabasesEach = 100;
// Databases the refresh benchmark added (they stay listed afterwards).
int addedDatabases = 0;
size_t listed() { return static_cast<size_t>(kLaunchers * kDatabasesEach + addedDatabases); }

struct Hosts {
    Hosts() {
        for (int i = 0; i < kLaunchers; ++i) {
            auto& h = installations.emplace_back(std::make_unique<Installation>());
            for (int d = 0; d < kDatabasesEach; ++d) h->comm->newDatabase("db" + std::to_string(d), "");
            if (!list.empty()) list += "|";
            list += "host" + std::to_string(i) + "@" + h->address;
        }
    }
    std::vector<std::unique_ptr<Installation>> installations;
    std::string list;  // the name server's host list: "host<i>@127.0.0.1:<port>|..."
};

Hosts& hosts() {
    static Hosts* h = new Hosts;  // the launchers stop at exit through the OS
    return *h;
}

// The one name server that lists the ten hosts.
class ListNameServer : public NameServerLink {
public:
    std::optional<std::string> hostList() override { return hosts().list; }
    std::optional<std::string> didPortsChange() override { return std::string("NO"); }
    std::string peerAddress() override { return "127.0.0.1"; }
};
class ListNameServers : public NameServerOpener {
public:
    std::unique_ptr<NameServerLink> open(const std::string& host) override {
        if (host != "*") return nullptr;
        return std::make_unique<ListNameServer>();
    }
};

class Quiet : public AlertSink, public HostPasswordPanel, public Scheduler, public ControllerView {
public:
    int show(AlertId, const std::string&) override { return 0; }
    std::optional<std::string> ask(const std::string&) override { return std::nullopt; }
    void schedule(const std::string&, double, std::function<void()>) override {}
    void reloadTable() override {}
    void selectRow(int) override {}
    int selectedRow() override { return -1; }
    void applyMode(const ButtonMode&) override {}
    bool runConfig(ConfigDialog&) override { return false; }
    bool openConsoleProgram(const std::string&) override { return false; }
};

struct Services {
    QvstarterOpener launchers;
    NetServerLinks servers;
    SteadyClock clock;
    Quiet quiet;
    PasswordCache passwords;
    ManagerServices services;
    ListNameServers nameServers;
    Services() { services.wire(launchers, servers, quiet, quiet, clock, passwords); }
};

// The peer: every launcher's list and autostart list, one request each.
double bareRequests() {
    auto began = Clock::now();
    size_t n = 0;
    for (auto& h : hosts().installations) {
        Ref<QvstarterComm> comm = QvstarterComm::initForHost(h->address);
        if (auto list = comm->databaseListForHost()) n += list->size();
        comm->autostartArray();
    }
    if (n != listed()) std::abort();
    return seconds(Clock::now() - began);
}

void ListLoadOnGuiThread(benchmark::State& state) {
    hosts();
    Services s;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        QuorvaleController controller(s.services, s.nameServers, s.quiet, s.quiet);
        auto began = Clock::now();
        controller.loadDatabaseList();
        ours += seconds(Clock::now() - began);
        if (controller.rowCount() != listed())
            state.SkipWithError("not every database was listed");
        peer += bareRequests();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["stall_ms"] = ours / n * 1e3;
    state.counters["bare_requests_ms"] = peer / n * 1e3;
    state.counters["ratio"] = ours / peer;
}
BENCHMARK(ListLoadOnGuiThread)->Unit(benchmark::kMillisecond)->Iterations(5);

// This thread plays the event loop: the worker's posted steps, each run and
// timed (the longest hold is kept in worstStall) until done() holds.
class EventLoop {
public:
    void post(std::function<void()> step) {
        std::lock_guard g(m_);
        posted_.push_back(std::move(step));
        wake_.notify_one();
    }
    // As an event loop, it sleeps until a step is posted.
    void runUntil(const std::function<bool()>& done, double& worstStall) {
        while (!done()) {
            std::function<void()> step;
            {
                std::unique_lock g(m_);
                wake_.wait_for(g, std::chrono::milliseconds(50), [this] { return !posted_.empty(); });
                if (posted_.empty()) continue;
                step = std::move(posted_.front());
                posted_.pop_front();
            }
            auto began = Clock::now();
            step();
            worstStall = std::max(worstStall, seconds(Clock::now() - began));
        }
    }

private:
    std::mutex m_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
};

// A load with its requests on the worker, timed from the call until every
// database is listed; the call's own hold counts as a stall.
double loadOffGuiThread(QuorvaleController& controller, EventLoop& loop, double& worstStall) {
    auto began = Clock::now();
    controller.loadDatabaseList();
    worstStall = std::max(worstStall, seconds(Clock::now() - began));
    loop.runUntil([&] { return controller.rowCount() != 0; }, worstStall);
    return seconds(Clock::now() - began);
}

// The counters of a run off the GUI thread: the longest hold, the mean time
// until the list showed it, the peer's mean time, and their ratio.
void report(benchmark::State& state, double worstStall, double ready, const char* peerName, double peer) {
    double n = static_cast<double>(state.iterations());
    state.counters["stall_ms"] = worstStall * 1e3;
    state.counters["ready_ms"] = ready / n * 1e3;
    state.counters[peerName] = peer / n * 1e3;
    state.counters["ratio"] = ready / peer;
}

void ListLoadOffGuiThread(benchmark::State& state) {
    hosts();
    Services s;
    double worstStall = 0, ready = 0, peer = 0;
    for (auto _ : state) {
        EventLoop loop;
        ThreadedWork work([&](std::function<void()> step) { loop.post(std::move(step)); });
        QuorvaleController controller(s.services, s.nameServers, s.quiet, s.quiet);
        controller.setBackgroundWork(&work);
        ready += loadOffGuiThread(controller, loop, worstStall);
        work.stop();
        if (controller.rowCount() != listed())
            state.SkipWithError("not every database was listed");
        peer += bareRequests();
    }
    report(state, worstStall, ready, "bare_requests_ms", peer);
}
BENCHMARK(ListLoadOffGuiThread)->Unit(benchmark::kMillisecond)->Iterations(5);

// The console side: one launcher's databases and autostart list through the
// launcher client.
double consoleListing(const std::string& address, size_t expected) {
    auto began = Clock::now();
    Ref<QvstarterComm> comm = QvstarterComm::initForHost(address);
    std::optional<std::vector<DatabaseEntry>> list = comm->databaseListForHost();
    comm->autostartArray();
    if (!list || list->size() != expected) std::abort();
    return seconds(Clock::now() - began);
}

void RefreshAfterOneChange(benchmark::State& state) {
    hosts();
    Services s;
    constexpr int kChanged = 3;  // "host3"
    Installation& changed = *hosts().installations[kChanged];
    EventLoop loop;
    ThreadedWork work([&](std::function<void()> step) { loop.post(std::move(step)); });
    QuorvaleController controller(s.services, s.nameServers, s.quiet, s.quiet);
    controller.setBackgroundWork(&work);
    double worstStall = 0, ready = 0, peer = 0;
    loadOffGuiThread(controller, loop, worstStall);
    const std::string datagram = ":refreshhost:host" + std::to_string(kChanged);
    for (auto _ : state) {
        state.PauseTiming();
        changed.comm->newDatabase("added" + std::to_string(addedDatabases++), "");
        size_t expected = controller.rowCount() + 1;
        state.ResumeTiming();
        // What the receiver thread does with the datagram, then the next
        // notification check on the GUI thread.
        auto began = Clock::now();
        controller.noteDatagram(parseDatagram(datagram.data(), datagram.size()), "127.0.0.1");
        controller.checkNotificationFlags();
        worstStall = std::max(worstStall, seconds(Clock::now() - began));
        loop.runUntil([&] { return controller.rowCount() == expected; }, worstStall);
        ready += seconds(Clock::now() - began);
        peer += consoleListing(changed.address, static_cast<size_t>(kDatabasesEach + addedDatabases));
    }
    work.stop();
    report(state, worstStall, ready, "console_listing_ms", peer);
}
BENCHMARK(RefreshAfterOneChange)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace
