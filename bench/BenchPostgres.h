// The throw-away PostgreSQL cluster of the benchmarks that compare against
// PostgreSQL 15.
#pragma once

#include "BenchPrograms.h"

#include <filesystem>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvbench {

inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// A throw-away PostgreSQL 15 cluster on 127.0.0.1 with its own socket
// directory, the server settings given ("name=value") on top of the
// defaults; run as root, it runs as the "postgres" user. started is false
// without PostgreSQL 15.
struct Postgres {
    explicit Postgres(const std::vector<std::string>& settings = {}) {
        if (::access((std::string(kPgBin) + "/initdb").c_str(), X_OK) != 0) return;
        std::string base = std::filesystem::temp_directory_path().string() + "/qvpg.XXXXXX";
        dir = ::mkdtemp(base.data());
        port = freePort();
        if (::geteuid() == 0) {
            // initdb refuses root: the cluster runs as "postgres".
            const passwd* pw = ::getpwnam("postgres");
            if (!pw) return;
            ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
            as = {"/usr/sbin/runuser", "-u", "postgres", "--"};
        }
        ::chmod(dir.c_str(), 0755);
        if (run("initdb", {"-D", dir + "/data", "-A", "trust", "-U", "bench", "--no-sync"}) != 0) return;
        std::string options = "-k " + dir + " -p " + std::to_string(port) + " -c listen_addresses=127.0.0.1";
        for (const std::string& s : settings) options += " -c " + s;
        if (run("pg_ctl", {"-D", dir + "/data", "-l", dir + "/server.log", "-w", "-o", options, "start"}) != 0)
            return;
        started = true;
    }
    ~Postgres() {
        if (started) run("pg_ctl", {"-D", dir + "/data", "-m", "immediate", "-w", "stop"});
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    // A program of PostgreSQL as the cluster's user; its exit status.
    int run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "/dev/null",
            const std::string& output = "") const {
        std::vector<std::string> argv = as;
        argv.push_back(std::string(kPgBin) + "/" + program);
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string first = argv.front();
        argv.erase(argv.begin());
        return waitFor(spawn(first, argv, {}, "", input, output.empty() ? dir + "/" + program + ".out" : output));
    }
    // psql on the database "postgres" over TCP, reading input.
    int psql(const std::string& input) const {
        return run("psql", {"-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", std::to_string(port), "-U",
                            "bench", "-d", "postgres", "-f", input});
    }
    std::string dir;
    int port = 0;
    bool started = false;
    std::vector<std::string> as;
};

} // namespace qvbench
