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
#include "LauncherInstallation.h"
#include "manager/QuorvaleController.h"
#include "manager/RealPorts.h"

#include <benchmark/benchmark.h>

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
    if (n != static_cast<size_t>(kLaunchers * kDatabasesEach)) std::abort();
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
        if (controller.rowCount() != static_cast<size_t>(kLaunchers * kDatabasesEach))
            state.SkipWithError("not every database was listed");
        peer += bareRequests();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["stall_ms"] = ours / n * 1e3;
    state.counters["bare_requests_ms"] = peer / n * 1e3;
    state.counters["ratio"] = ours / peer;
}
BENCHMARK(ListLoadOnGuiThread)->Unit(benchmark::kMillisecond)->Iterations(5);

void ListLoadOffGuiThread(benchmark::State& state) {
    hosts();
    Services s;
    double worstStall = 0, ready = 0, peer = 0;
    for (auto _ : state) {
        std::mutex m;
        std::deque<std::function<void()>> posted;
        ThreadedWork work([&](std::function<void()> step) {
            std::lock_guard g(m);
            posted.push_back(std::move(step));
        });
        QuorvaleController controller(s.services, s.nameServers, s.quiet, s.quiet);
        controller.setBackgroundWork(&work);
        auto began = Clock::now();
        controller.loadDatabaseList();
        worstStall = std::max(worstStall, seconds(Clock::now() - began));
        // This thread plays the event loop: it runs each posted step and
        // times it.
        while (controller.rowCount() == 0) {
            std::function<void()> step;
            {
                std::lock_guard g(m);
                if (!posted.empty()) {
                    step = std::move(posted.front());
                    posted.pop_front();
                }
            }
            if (!step) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            auto stepBegan = Clock::now();
            step();
            worstStall = std::max(worstStall, seconds(Clock::now() - stepBegan));
        }
        ready += seconds(Clock::now() - began);
        work.stop();
        if (controller.rowCount() != static_cast<size_t>(kLaunchers * kDatabasesEach))
            state.SkipWithError("not every database was listed");
        peer += bareRequests();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["stall_ms"] = worstStall * 1e3;
    state.counters["ready_ms"] = ready / n * 1e3;
    state.counters["bare_requests_ms"] = peer / n * 1e3;
    state.counters["ratio"] = ready / peer;
}
BENCHMARK(ListLoadOffGuiThread)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
