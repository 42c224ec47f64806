// The end-to-end comparison: the same statements through our client library
// against the real Quorvale program (with its own name server, in a
// temporary installation on loopback) and through libpq against a
// PostgreSQL 15 cluster that scripts/bench.sh starts on loopback
// (QV_BENCH_PG holds its connection string; without it only our side runs).
//
// One table on both sides: an integer "num" with a unique index, an indexed
// integer "grp" and a 40-character text, 100,000 rows. Measured: the bulk
// load of those rows (INSERTs in one transaction on one connection), then
// point SELECT by num, UPDATE by num and single-row INSERT, each with 1, 8
// and 32 client threads (one connection each), for QV_BENCH_SECONDS seconds
// (3) per run. Both sides keep the whole table in their page buffers.
// Printed: statements per second of both and our throughput divided by
// PostgreSQL's.
#include "client/Quorvale.h"
#include "core/Dictionary.h"
#include "net/NetConnection.h"

#ifdef QV_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// QV_BENCH_ROWS changes it for a quick look.
int kRows = 100000;
constexpr const char* kDatabase = "bench";

using Clock = std::chrono::steady_clock;

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A program of the build tree (bin beside this benchmark's directory),
// output to a file, stopped by its process id.
class Child {
public:
    Child(const std::string& name, std::vector<std::string> args, const std::string& out) {
        char self[4096] = {};
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
        for (int up = 0; up < 2; ++up) dir = dir.substr(0, dir.rfind('/'));
        const std::string path = dir + "/bin/" + name;
        args.insert(args.begin(), path);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    void stop(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

bool waitFor(const std::function<bool()>& ready, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

std::string rowText(long i) {
    std::string text = "row " + std::to_string(i) + " of the benchmark table";
    text.resize(40, '.');
    return text;
}

std::string insertText(long num) {
    return "insert into bench (num, grp, txt) values (" + std::to_string(num) + ", " + std::to_string(num % 1000) +
           ", '" + rowText(num) + "')";
}

// One client connection of either side.
class Session {
public:
    virtual ~Session() = default;
    // Runs one statement and reads its whole result; false on failure.
    virtual bool run(const std::string& sql) = 0;
    virtual const char* error() = 0;
};

class OurSession final : public Session {
public:
    bool open() {
        int code = 0;
        return c_.connectToDatabase(kDatabase, "*", "", "", &code);
    }
    bool run(const std::string& sql) override {
        c_.clearCommands();
        c_.makeCommand(sql.c_str());
        if (!c_.executeCommand()) return false;
        while (c_.getRow() == 0) {
        }
        return true;
    }
    const char* error() override { return c_.serverMessage(); }

private:
    qv::QuorvaleAdvancedConnection c_;
};

#ifdef QV_HAVE_LIBPQ
class PgSession final : public Session {
public:
    explicit PgSession(const char* conninfo) : c_(PQconnectdb(conninfo)) {}
    ~PgSession() override { PQfinish(c_); }
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;
    bool ok() const { return PQstatus(c_) == CONNECTION_OK; }
    bool run(const std::string& sql) override {
        PGresult* r = PQexec(c_, sql.c_str());
        const ExecStatusType status = PQresultStatus(r);
        PQclear(r);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    const char* error() override { return PQerrorMessage(c_); }

private:
    PGconn* c_;
};
#endif

using Opener = std::function<std::unique_ptr<Session>()>;

// The table with its indexes and the bulk load; answers the seconds the
// load took, negative on failure.
double load(const Opener& open, const char* textType) {
    std::unique_ptr<Session> s = open();
    if (!s) return -1;
    const std::string create =
        std::string("create table bench (num int, grp int, txt ") + textType + ")";
    if (!s->run(create)) {
        std::fprintf(stderr, "%s: %s\n", create.c_str(), s->error());
        return -1;
    }
    const auto t0 = Clock::now();
    bool ok = s->run("START TRANSACTION");
    for (long i = 1; ok && i <= kRows; ++i) ok = s->run(insertText(i));
    ok = ok && s->run("COMMIT");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) {
        std::fprintf(stderr, "bulk load: %s\n", s->error());
        return -1;
    }
    return seconds;
}

// Statements per second of threads clients running make(thread, i) for
// the given time (after a short warm-up); negative when a statement failed.
double measure(const Opener& open, int threads, double seconds,
               const std::function<std::string(int thread, long i, std::mt19937& r)>& make) {
    std::vector<std::unique_ptr<Session>> sessions;
    for (int t = 0; t < threads; ++t) {
        sessions.push_back(open());
        if (!sessions.back()) return -1;
    }
    std::atomic<int> phase{0};  // 0 warm-up, 1 measured, 2 stop
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 r(static_cast<unsigned>(t) * 7919u + 1u);
            long counted = 0;
            for (long i = 0; phase.load() < 2; ++i) {
                if (!sessions[static_cast<size_t>(t)]->run(make(t, i, r))) {
                    if (!failed.exchange(true))
                        std::fprintf(stderr, "statement failed: %s\n", sessions[static_cast<size_t>(t)]->error());
                    break;
                }
                if (phase.load() == 1) ++counted;
            }
            done += counted;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    phase = 1;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    phase = 2;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    for (std::thread& w : workers) w.join();
    if (failed) return -1;
    return static_cast<double>(done.load()) / elapsed;
}

struct Workload {
    const char* name;
    std::function<std::string(int, long, std::mt19937&)> make;
};

void row(const char* name, int threads, double ours, double theirs, const char* unit) {
    char ratio[32] = "-";
    if (ours > 0 && theirs > 0) std::snprintf(ratio, sizeof ratio, "%.2f", ours / theirs);
    std::printf("%-16s %7d %14.0f %14.0f %8s  %s\n", name, threads, ours, theirs, ratio, unit);
    std::fflush(stdout);
}

} // namespace

int main() {
    const char* pg = std::getenv("QV_BENCH_PG");
    if (const char* rows = std::getenv("QV_BENCH_ROWS")) kRows = std::max(1, std::atoi(rows));
    const double seconds = std::getenv("QV_BENCH_SECONDS") ? std::atof(std::getenv("QV_BENCH_SECONDS")) : 3.0;

    // Our side: a temporary installation with ports of its own, its name
    // server and the server of the database "bench" with an executor for
    // every client of the largest run.
    const std::string root =
        std::filesystem::temp_directory_path().string() + "/qv-bench-endtoend-" + std::to_string(::getpid());
    std::filesystem::create_directories(root + "/logs");
    ::setenv("QV_ROOT", root.c_str(), 1);
    ::setenv("QV_NAMESERVER_PORT", std::to_string(freePort()).c_str(), 1);
    ::setenv("QV_STARTER_PORT", std::to_string(freePort()).c_str(), 1);
    ::setenv("QV_NOTIFY_PORT", std::to_string(freePort()).c_str(), 1);
    ::setenv("QV_NOTIFY_ADDRESS", "127.0.0.1", 1);
    {
        std::ofstream defaults(root + "/QvDefaults", std::ios::binary);
        defaults << qv::encode(qv::Dictionary{{"Executors", "32"}});
    }
    int status = 0;
    {
        Child nameserver("nameserver", {}, root + "/nameserver.out");
        if (!waitFor([] { return qv::NetConnection::nameserver() != nullptr; }, 30)) {
            std::fprintf(stderr, "the name server did not start\n");
            return 1;
        }
        Child server("Quorvale", {kDatabase}, root + "/server.out");
        const Opener ours = []() -> std::unique_ptr<Session> {
            auto s = std::make_unique<OurSession>();
            if (!waitFor([&] { return s->open(); }, 30)) return nullptr;
            return s;
        };
        Opener theirs;
#ifdef QV_HAVE_LIBPQ
        if (pg && *pg) {
            theirs = [pg]() -> std::unique_ptr<Session> {
                auto s = std::make_unique<PgSession>(pg);
                if (!s->ok()) {
                    std::fprintf(stderr, "PostgreSQL: %s\n", s->error());
                    return nullptr;
                }
                return s;
            };
            // A table of an earlier run goes.
            if (auto s = theirs()) s->run("drop table if exists bench");
        }
#else
        if (pg && *pg) std::fprintf(stderr, "built without libpq: PostgreSQL is not measured\n");
#endif
        std::printf("%-16s %7s %14s %14s %8s\n", "workload", "clients", "Quorvale", "PostgreSQL", "ratio");
        const double ourLoad = load(ours, "char(40)");
        double theirLoad = -1;
        if (theirs) {
            theirLoad = load(theirs, "varchar(40)");
            if (auto s = theirs()) {
                s->run("create unique index bench_num on bench (num)");
                s->run("create index bench_grp on bench (grp)");
                s->run("vacuum analyze bench");
            }
        }
        if (ourLoad < 0) {
            status = 1;
        } else {
            // Our indexes come after the load too, as PostgreSQL's.
            auto s = ours();
            if (!s || !s->run("create unique index bench num") || !s->run("create index bench grp")) status = 1;
            // PostgreSQL's buffer (128 MB by default) holds the whole table;
            // ours is given room for it too through the table's options
            // (its default is 40 pages). QV_BENCH_PAGES=0 keeps the default.
            const char* pages = std::getenv("QV_BENCH_PAGES");
            const std::string count = pages ? pages : "4096";
            if (s && count != "0" &&
                (!s->run("alter table bench set data_pages " + count) || !s->run("alter table bench set list_pages " + count)))
                status = 1;
        }
        row("bulk load", 1, ourLoad > 0 ? kRows / ourLoad : 0, theirLoad > 0 ? kRows / theirLoad : 0, "rows/s");

        const Workload workloads[] = {
            {"point select",
             [](int, long, std::mt19937& r) {
                 return "select num, grp, txt from bench where num = " + std::to_string(1 + r() % kRows);
             }},
            {"update by num",
             [](int, long, std::mt19937& r) {
                 return "update bench set grp = grp + 1 where num = " + std::to_string(1 + r() % kRows);
             }},
            {"insert", [](int t, long i, std::mt19937&) { return insertText(1000000L * (t + 1) + i); }},
        };
        // QV_BENCH_ONLY ("update", "32", "insert 8", ...) runs the
        // workloads whose name and client count contain each of its words,
        // for a profile of one of them.
        const std::string only = std::getenv("QV_BENCH_ONLY") ? std::getenv("QV_BENCH_ONLY") : "";
        const auto chosen = [&only](const std::string& label) {
            size_t begin = 0;
            while (begin < only.size()) {
                size_t end = only.find(' ', begin);
                if (end == std::string::npos) end = only.size();
                if (end > begin && label.find(only.substr(begin, end - begin)) == std::string::npos) return false;
                begin = end + 1;
            }
            return true;
        };
        for (const Workload& w : workloads) {
            for (int threads : {1, 8, 32}) {
                if (!chosen(std::string(w.name) + " " + std::to_string(threads))) continue;
                const double a = status == 0 ? measure(ours, threads, seconds, w.make) : -1;
                const double b = theirs ? measure(theirs, threads, seconds, w.make) : -1;
                row(w.name, threads, a, b, "statements/s");
                if (a < 0) status = 1;
                // The next insert run starts on fresh keys of both tables.
                if (std::string(w.name) == "insert") {
                    const std::string clear = "delete from bench where num > " + std::to_string(kRows);
                    if (auto s = ours()) s->run(clear);
                    if (theirs)
                        if (auto s = theirs()) s->run(clear);
                }
            }
        }
        server.stop(SIGTERM);
    }
    std::filesystem::remove_all(root);
    return status;
}
