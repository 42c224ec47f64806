// The console's backup and restore against PostgreSQL's, in the same run, on
// the same 1,000,000 rows (QV_BENCH_ROWS to change it; an int, a text of up to 30 characters, an amount
// with cents, a text of up to 60 characters):
//
//   Restore  "restore <file>" typed into qvsql (the table dropped and made
//            again, every row inserted), against psql running the plain
//            dump pg_dump wrote of the same table (CREATE TABLE and COPY),
//            and beside it a dump of one INSERT per row (pg_dump --inserts),
//            the shape of work our restore file gives.
//   Backup   "backup <file>" typed into qvsql (create statements and every
//            row), against pg_dump writing the table as a plain dump, each
//            timed after one untimed dump of its own. Run alone
//            (--benchmark_filter=Backup), it restores the rows first,
//            untimed.
//
// QV_BENCH_INSERTS=0 leaves out the restore's second peer (psql running one
// INSERT per row, minutes for a million rows).
//
// Both sides are programs talking to their server over loopback: qvsql to a
// Quorvale server of a temporary installation (with its own name server),
// psql and pg_dump to a throw-away PostgreSQL 15 cluster made with initdb in
// a temporary directory, listening on 127.0.0.1 and a socket directory of
// its own, stopped and removed at the end. Run as root, the cluster runs as
// the "postgres" user. Without PostgreSQL 15 the benchmarks are skipped.
#include "BenchPostgres.h"
#include "BenchPrograms.h"
#include "core/Dictionary.h"
#include "net/NetConnection.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>


namespace fs = std::filesystem;
using namespace qv;
using namespace qvbench;

namespace {

using Clock = std::chrono::steady_clock;
int rowCount() {
    const char* n = std::getenv("QV_BENCH_ROWS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 1000000;
}
const int kRows = rowCount();

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rows, the same on both sides.
struct RowText {
    std::string name, amount, note;
};
RowText row(int i) {
    char amount[32];
    std::snprintf(amount, sizeof amount, "%d.%02d", (i * 37) % 100000, i % 100);
    return {"name " + std::to_string(i), amount, "a note about row " + std::to_string(i) + " with some text"};
}

// A Quorvale installation serving the database "bench", and a console run
// against it with typed lines.
struct Quorvale {
    Quorvale() {
        std::string base = fs::temp_directory_path().string() + "/qvconsole.XXXXXX";
        root = ::mkdtemp(base.data());
        fs::create_directories(root + "/home");
        ::mkdir((root + "/run").c_str(), 0700);
        env = {"QV_ROOT=" + root,
               "QV_NAMESERVER_PORT=" + std::to_string(freePort()),
               "QV_STARTER_PORT=" + std::to_string(freePort()),
               "QV_NOTIFY_PORT=" + std::to_string(freePort()),
               "QV_NOTIFY_ADDRESS=127.0.0.1",
               "HOME=" + root + "/home",
               "XDG_RUNTIME_DIR=" + root + "/run",
               "TERM=xterm"};
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        nameserver = spawn(buildBin("nameserver"), {}, {}, "", "/dev/null", root + "/nameserver.out");
        server = spawn(buildBin("Quorvale"), {"bench"}, {}, "", "/dev/null", root + "/server.out");
        auto until = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < until && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~Quorvale() {
        for (pid_t pid : {server, nameserver}) stop(pid);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    bool ready() const {
        auto c = make<NetConnection>();
        if (!c->connectToServer("bench", "*")) return false;
        std::optional<Dictionary> r = c->sendDictionary({{"action", "isReady"}});
        c->invalidate();
        return r && r->textOr("result") == "succeed";
    }
    // qvsql logged into "bench" through its hand-over file, the lines typed;
    // its screen.
    std::string console(const std::string& lines) const {
        {
            std::ofstream(root + "/run/isql.tmp") << "bench\n\n\n";
            ::chmod((root + "/run/isql.tmp").c_str(), 0600);
            std::ofstream(root + "/input") << lines << "quit\n";
        }
        waitFor(spawn(buildBin("qvsql"), {}, {}, "", root + "/input", root + "/console.out"));
        return readAll(root + "/console.out");
    }
    std::string root;
    std::vector<std::string> env;
    pid_t nameserver = -1, server = -1;
};

// Both sides with the rows loaded once: Quorvale from a backup file written
// here, PostgreSQL through COPY of the same rows.
struct Peers {
    Peers() {
        if (!pg.started || !qv.ready()) return;
        const std::string file = qv.root + "/rows.bak";
        {
            std::ofstream out(file);
            out << "create table items (\nnum int ,\nname char(30) ,\namount money ,\nnote char(60) )\ngo\n"
                << "TABLE items\nnum, name, amount, note\n";
            for (int i = 1; i <= kRows; ++i) {
                RowText r = row(i);
                out << "'" << i << "' , '" << r.name << "' , '" << r.amount << "' , '" << r.note << "' \n";
            }
        }
        source = file;
        const std::string sql = pg.dir + "/rows.sql";
        {
            std::ofstream out(sql);
            out << "create table items (num int, name varchar(30), amount numeric(12,2), note varchar(60));\n"
                << "copy items from stdin;\n";
            for (int i = 1; i <= kRows; ++i) {
                RowText r = row(i);
                out << i << '\t' << r.name << '\t' << r.amount << '\t' << r.note << '\n';
            }
            out << "\\.\n";
        }
        ::chmod(pg.dir.c_str(), 0777);
        ::chmod(sql.c_str(), 0644);
        if (pg.psql(sql) != 0) return;
        ok = true;
    }
    Postgres pg;
    Quorvale qv;
    std::string source;
    bool ok = false;
    bool loaded = false; // the Quorvale side holds the rows
};

// Made on first use; the servers stop and the directories go at exit.
Peers& peers() {
    static Peers p;
    return p;
}

void report(benchmark::State& state, double ours, double theirs, const char* peer) {
    const double n = static_cast<double>(state.iterations());
    state.counters["qvsql_s"] = ours / n;
    state.counters[std::string(peer) + "_s"] = theirs / n;
    state.counters["ratio"] = ours / theirs;
    state.counters["qvsql_rows_per_s"] = kRows * n / ours;
}

void Restore(benchmark::State& state) {
    Peers& p = peers();
    if (!p.ok) return state.SkipWithError("PostgreSQL 15 or the Quorvale server did not start");
    // The plain dump psql restores, written by pg_dump of the loaded table.
    const std::string dump = p.pg.dir + "/dump.sql";
    if (p.pg.run("pg_dump", {"-h", "127.0.0.1", "-p", std::to_string(p.pg.port), "-U", "bench", "-d", "postgres",
                             "-t", "items", "-f", dump}) != 0)
        return state.SkipWithError("pg_dump failed");
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        Clock::time_point a = Clock::now();
        const std::string screen = p.qv.console("restore " + p.source + "\ny\n");
        Clock::time_point b = Clock::now();
        if (screen.find(std::to_string(kRows) + " rows loaded") == std::string::npos)
            return state.SkipWithError(("restore failed: " + screen.substr(0, 2000)).c_str());
        p.loaded = true;
        const std::string drop = p.pg.dir + "/drop.sql";
        std::ofstream(drop) << "drop table items;\n";
        ::chmod(drop.c_str(), 0644);
        if (p.pg.psql(drop) != 0) return state.SkipWithError("drop failed");
        Clock::time_point c = Clock::now();
        if (p.pg.psql(dump) != 0) return state.SkipWithError("psql restore failed");
        Clock::time_point d = Clock::now();
        ours += seconds(b - a);
        theirs += seconds(d - c);
    }
    report(state, ours, theirs, "psql");
    if (const char* e = std::getenv("QV_BENCH_INSERTS"); e && std::string(e) == "0") return;
    // The same shape of work as our restore: psql running a dump of one
    // INSERT statement per row (pg_dump --inserts), each answered before the
    // next is sent. A second peer beside the COPY dump above.
    const std::string inserts = p.pg.dir + "/inserts.sql";
    if (p.pg.run("pg_dump", {"-h", "127.0.0.1", "-p", std::to_string(p.pg.port), "-U", "bench", "-d", "postgres",
                             "-t", "items", "--inserts", "-f", inserts}) != 0)
        return state.SkipWithError("pg_dump --inserts failed");
    // Each INSERT commits on its own, as ours does, without waiting for its
    // flush (our server does not sync a commit either).
    const std::string run = p.pg.dir + "/inserts-run.sql";
    {
        std::ofstream out(run);
        out << "set synchronous_commit = off;\n" << std::ifstream(inserts).rdbuf();
    }
    ::chmod(run.c_str(), 0644);
    const std::string drop = p.pg.dir + "/drop.sql";
    if (p.pg.psql(drop) != 0) return state.SkipWithError("drop failed");
    Clock::time_point c = Clock::now();
    if (p.pg.psql(run) != 0) return state.SkipWithError("psql restore of the inserts failed");
    const double rowByRow = seconds(Clock::now() - c);
    state.counters["psql_inserts_s"] = rowByRow;
    state.counters["ratio_inserts"] = ours / static_cast<double>(state.iterations()) / rowByRow;
}
BENCHMARK(Restore)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Backup(benchmark::State& state) {
    Peers& p = peers();
    if (!p.ok) return state.SkipWithError("PostgreSQL 15 or the Quorvale server did not start");
    if (!p.loaded) {
        const std::string screen = p.qv.console("restore " + p.source + "\ny\n");
        if (screen.find(std::to_string(kRows) + " rows loaded") == std::string::npos)
            return state.SkipWithError(("restore failed: " + screen.substr(0, 2000)).c_str());
        p.loaded = true;
    }
    // One untimed dump of each side first: both are then timed in their
    // steady state (PostgreSQL's first read of freshly loaded rows also
    // writes their hint bits, up to twice its later dumps' time).
    p.qv.console("backup " + p.qv.root + "/warm.bak\n");
    p.pg.run("pg_dump", {"-h", "127.0.0.1", "-p", std::to_string(p.pg.port), "-U", "bench", "-d", "postgres", "-t",
                         "items", "-f", p.pg.dir + "/warm.sql"});
    double ours = 0, theirs = 0, start = 0;
    for (auto _ : state) {
        const std::string file = p.qv.root + "/backup.bak";
        Clock::time_point a = Clock::now();
        const std::string screen = p.qv.console("backup " + file + "\n");
        Clock::time_point b = Clock::now();
        if (screen.find("items... " + std::to_string(kRows) + " rows saved") == std::string::npos)
            return state.SkipWithError(("backup failed: " + screen.substr(0, 2000)).c_str());
        Clock::time_point c = Clock::now();
        if (p.pg.run("pg_dump", {"-h", "127.0.0.1", "-p", std::to_string(p.pg.port), "-U", "bench", "-d", "postgres",
                                 "-t", "items", "-f", p.pg.dir + "/backup.sql"}) != 0)
            return state.SkipWithError("pg_dump failed");
        Clock::time_point d = Clock::now();
        ours += seconds(b - a);
        theirs += seconds(d - c);
        // The part of ours that is no backup: the console starting, logging
        // in and quitting.
        Clock::time_point e = Clock::now();
        p.qv.console("");
        start += seconds(Clock::now() - e);
    }
    report(state, ours, theirs, "pg_dump");
    state.counters["qvsql_start_s"] = start / static_cast<double>(state.iterations());
}
BENCHMARK(Backup)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
