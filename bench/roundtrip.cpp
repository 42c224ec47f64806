// The latency of one statement, end to end, one after the other on one
// connection, against its floor and its peer in the same run:
//
//   Statement    a point SELECT of a small table through the client library
//                against the Quorvale program on loopback (its own name
//                server, a temporary installation), every row read;
//   Insert       a single-row INSERT the same way;
//   RawSocket    the same count of request/answer round trips of 64 bytes
//                over a plain TCP socket on loopback (an echo thread): what
//                no protocol can beat;
//   Libpq        the same point SELECT through libpq against a throw-away
//                PostgreSQL 15 cluster (skipped without it).
//
// The time per iteration is the latency of one statement; the ratios to
// compare are Statement/RawSocket and Statement/Libpq.
#include "BenchPostgres.h"
#include "BenchPrograms.h"
#include "client/Quorvale.h"
#include "core/Dictionary.h"
#include "net/NetConnection.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <netinet/tcp.h>
#include <thread>

#ifdef QV_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace fs = std::filesystem;
using namespace qv;
using namespace qvbench;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRows = 100;

// The Quorvale program serving "bench" in a temporary installation, with a
// table "t" of kRows rows, and a logged-in client.
struct Served {
    Served() {
        std::string base = fs::temp_directory_path().string() + "/qvroundtrip.XXXXXX";
        root = ::mkdtemp(base.data());
        fs::create_directories(root + "/home");
        const int nameserverPort = freePort();
        for (const std::string& e : std::vector<std::string>{"QV_ROOT=" + root, "QV_NAMESERVER_PORT=" + std::to_string(nameserverPort),
                                     "QV_STARTER_PORT=" + std::to_string(freePort()),
                                     "QV_NOTIFY_PORT=" + std::to_string(freePort()),
                                     std::string("QV_NOTIFY_ADDRESS=127.0.0.1"), "HOME=" + root + "/home"}) {
            size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        nameserver = spawn(buildBin("nameserver"), {}, {}, "", "/dev/null", root + "/nameserver.out");
        // The server registers with the name server as it starts.
        auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until && !make<NetConnection>()->connectToPort(nameserverPort, "127.0.0.1"))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server = spawn(buildBin("Quorvale"), {"bench"}, {}, "", "/dev/null", root + "/server.out");
        while (Clock::now() < until && !client.connectToDatabase("bench", "*", "admin", "", nullptr))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ok = run("create table t (n int, v char(40))");
        for (int i = 0; ok && i < kRows; ++i)
            ok = run("insert into t (n, v) values (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')");
        if (!ok) std::fprintf(stderr, "roundtrip: the table was not made: %s\n", client.serverMessage());
    }
    ~Served() {
        client.invalidate();
        for (pid_t pid : {server, nameserver}) stop(pid);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Runs sql and reads every row; false when it failed.
    bool run(const std::string& sql) {
        client.clearCommands();
        client.makeCommand(sql.c_str());
        if (!client.executeCommand()) return false;
        while (client.getRow() == 0) {
        }
        return true;
    }
    QuorvaleAdvancedConnection client;
    std::string root;
    pid_t nameserver = -1, server = -1;
    bool ok = false;
};

Served& served() {
    static Served s; // the programs are stopped at exit
    return s;
}

void BM_Statement(benchmark::State& state) {
    Served& s = served();
    if (!s.ok) return state.SkipWithError("no Quorvale server or no table");
    int i = 0;
    for (auto _ : state) {
        if (!s.run("select v from t where n = " + std::to_string(i++ % kRows))) return state.SkipWithError("failed");
    }
}
BENCHMARK(BM_Statement)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_Insert(benchmark::State& state) {
    Served& s = served();
    if (!s.ok) return state.SkipWithError("no Quorvale server or no table");
    int i = kRows;
    for (auto _ : state) {
        if (!s.run("insert into t (n, v) values (" + std::to_string(i++) + ", 'inserted')"))
            return state.SkipWithError("failed");
    }
}
BENCHMARK(BM_Insert)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Reads exactly n bytes; false at the end of the stream.
bool readFull(int fd, char* into, size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, into, n);
        if (r <= 0) return false;
        into += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void BM_RawSocket(benchmark::State& state) {
    sockaddr_in at;
    int listener = loopbackSocket(&at, true);
    std::thread echo([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char buffer[64];
        while (readFull(fd, buffer, sizeof buffer) && ::write(fd, buffer, sizeof buffer) == sizeof buffer) {
        }
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char buffer[64] = "select v from t where n = 1";
    for (auto _ : state) {
        if (::write(fd, buffer, sizeof buffer) != sizeof buffer || !readFull(fd, buffer, sizeof buffer))
            return state.SkipWithError("socket failed");
    }
    ::close(fd);
    echo.join();
    ::close(listener);
}
BENCHMARK(BM_RawSocket)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

#ifdef QV_HAVE_LIBPQ
// The same table in a throw-away cluster (commits not waited for, as
// neither side syncs a commit), and a connection to it.
struct Pg {
    Pg() : cluster({"synchronous_commit=off"}) {
        if (!cluster.started) return;
        const std::string info =
            "host=127.0.0.1 port=" + std::to_string(cluster.port) + " user=bench dbname=postgres";
        conn = PQconnectdb(info.c_str());
        if (PQstatus(conn) != CONNECTION_OK) return;
        ok = exec("create table t (n int, v char(40))");
        for (int i = 0; ok && i < kRows; ++i)
            ok = exec("insert into t (n, v) values (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')");
    }
    ~Pg() {
        if (conn) PQfinish(conn);
    }
    bool exec(const std::string& sql) {
        PGresult* r = PQexec(conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(r);
        PQclear(r);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    Postgres cluster; // stopped after the connection is closed
    PGconn* conn = nullptr;
    bool ok = false;
};

void BM_Libpq(benchmark::State& state) {
    static Pg pg; // the cluster is stopped at exit
    Pg* p = &pg;
    if (!p->ok) return state.SkipWithError("no PostgreSQL 15");
    int i = 0;
    for (auto _ : state) {
        if (!p->exec("select v from t where n = " + std::to_string(i++ % kRows)))
            return state.SkipWithError("failed");
    }
}
BENCHMARK(BM_Libpq)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
#endif

} // namespace
