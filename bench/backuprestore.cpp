// Backup and restore of one table of 1,000,000 rows (QV_BENCH_ROWS to
// change it) from the administration application (backupDatabase,
// restoreDatabase) against the same through the console's commands
// ("backup" and "restore" as qvsql runs them), in one run, on one database
// served in this process on loopback. Both go through the one shared
// implementation, so the ratios should stay near 1; the counters give the
// best round of each (QV_BENCH_ROUNDS rounds, alternated, and who goes
// first alternated too: 4 for the backup, 2 for the restore) and their ratio.
//
// The name server is the real program of the build tree, started in a
// temporary installation and stopped by its process id at the end.
#include "console/BulkFiles.h"
#include "core/Environment.h"
#include "manager/ScriptRunner.h"
#include "net/NetConnection.h"
#include "server/InProcessServer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace qv;

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    ::close(fd);
    return ntohs(at.sin_port);
}

long rowCount() {
    const char* n = std::getenv("QV_BENCH_ROWS");
    return n && std::atol(n) > 0 ? std::atol(n) : 1000000;
}

class Answers : public AlertSink {
public:
    int show(AlertId, const std::string&) override { return 0; }
};

// The installation, its name server, the served database "bench" with the
// table "items", and one client connection of each kind.
struct Rig {
    Rig() {
        dir = std::filesystem::temp_directory_path().string() + "/qv-bench-backup-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir + "/logs");
        std::filesystem::create_directories(dir + "/Databases");
        ::setenv("QV_ROOT", dir.c_str(), 1);
        ::setenv("QV_NAMESERVER_PORT", std::to_string(freePort()).c_str(), 1);
        ::setenv("QV_STARTER_PORT", std::to_string(freePort()).c_str(), 1);
        ::setenv("QV_NOTIFY_PORT", std::to_string(freePort()).c_str(), 1);
        ::setenv("QV_NOTIFY_ADDRESS", "127.0.0.1", 1);
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        const std::filesystem::path exe(std::string(self, n > 0 ? static_cast<size_t>(n) : 0));
        const std::string program = (exe.parent_path().parent_path() / "bin/nameserver").string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (::posix_spawn(&nameserver, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
        for (int i = 0; i < 300 && !NetConnection::nameserver(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!server.start("bench", 5, true)) std::abort();
        application = make<QuorvaleAdvancedConnection>();
        console = std::make_unique<qvsql::ConsoleConnection>();
        if (!application->connectToDatabase("bench", "*", "", "", nullptr)) std::abort();
        if (!console->connectToDatabase("bench", "*", "", "", nullptr)) std::abort();
        seed();
    }
    ~Rig() {
        application.reset();
        console.reset();
        ::kill(nameserver, SIGKILL);
        ::waitpid(nameserver, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
    // The table, filled inside the server (not the part measured).
    void seed() {
        int changed = 0;
        server.server()->localExecute("create table items (name char(40), amount int, price float)", &changed);
        for (long i = 0; i < rowCount(); ++i) {
            const std::string sql = "insert into items (name, amount, price) values ('item " + std::to_string(i) +
                                    " of the benchmark', " + std::to_string(i % 1000) + ", " +
                                    std::to_string(i) + ".25)";
            server.server()->localExecute(sql.c_str(), &changed);
        }
    }
    std::string file(const char* name) const { return dir + "/" + name; }

    std::string dir;
    pid_t nameserver = -1;
    server::InProcessServer server;
    Ref<QuorvaleAdvancedConnection> application;
    std::unique_ptr<qvsql::ConsoleConnection> console;
    Answers answers;
};

Rig& rig() {
    static Rig* r = new Rig;
    static const bool cleaned = [] {
        std::atexit([] { delete r; });
        return true;
    }();
    (void)cleaned;
    return *r;
}

FILE* quiet() {
    static FILE* sink = std::fopen("/dev/null", "w");
    return sink;
}

int rounds(int fallback) {
    const char* n = std::getenv("QV_BENCH_ROUNDS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}

template <class F>
double secondsOf(F&& run, benchmark::State& state) {
    const auto from = std::chrono::steady_clock::now();
    if (!run()) state.SkipWithError("the operation failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The application's and the console's way, alternated round by round so a
// change of the machine's load falls on both; the best round of each.
template <class App, class Console>
void compare(benchmark::State& state, int roundCount, App&& app, Console&& console) {
    double bestApp = 1e300, bestConsole = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < roundCount; ++round) {
            // Who goes first changes every round too.
            if (round % 2 == 0) {
                bestApp = std::min(bestApp, secondsOf(app, state));
                bestConsole = std::min(bestConsole, secondsOf(console, state));
            } else {
                bestConsole = std::min(bestConsole, secondsOf(console, state));
                bestApp = std::min(bestApp, secondsOf(app, state));
            }
        }
    }
    state.counters["rows"] = static_cast<double>(rowCount());
    state.counters["app_s"] = bestApp;
    state.counters["qvsql_s"] = bestConsole;
    state.counters["app/qvsql"] = bestApp / bestConsole;
}

qvsql::BulkContext consoleContext(Rig& r) {
    qvsql::BulkContext c;
    c.db = r.console.get();
    c.out = quiet();
    return c;
}

void BM_Backup(benchmark::State& state) {
    Rig& r = rig();
    ScriptIO io{quiet(), &r.answers};
    qvsql::BulkContext c = consoleContext(r);
    compare(
        state, rounds(4), [&] { return backupDatabase(r.file("app.bak"), true, true, *r.application, io); },
        [&] { return qvsql::backup(c, r.file("qvsql.bak"), true, true); });
    // The one implementation writes the same file both ways.
    if (std::filesystem::file_size(r.file("app.bak")) != std::filesystem::file_size(r.file("qvsql.bak")))
        state.SkipWithError("the two backups differ");
}

// Each restore drops the table and loads every row again, one INSERT a row.
void BM_Restore(benchmark::State& state) {
    Rig& r = rig();
    ScriptIO io{quiet(), &r.answers};
    qvsql::BulkContext c = consoleContext(r);
    // Run alone (--benchmark_filter=Restore), it makes its files first.
    if (!std::filesystem::exists(r.file("app.bak"))) backupDatabase(r.file("app.bak"), true, true, *r.application, io);
    if (!std::filesystem::exists(r.file("qvsql.bak"))) qvsql::backup(c, r.file("qvsql.bak"), true, true);
    compare(
        state, rounds(2), [&] { return restoreDatabase(r.file("app.bak"), *r.application, io); },
        [&] { return qvsql::restore(c, r.file("qvsql.bak"), [](const char*) { return true; }); });
}

BENCHMARK(BM_Backup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Restore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
