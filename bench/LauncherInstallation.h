// Benchmark installations of the launcher: a temporary installation with its
// own ports, the database server program as its bin/Quorvale, and its
// launcher started from the build tree (the launcher starts its name
// server); stopped with its children and removed at the end.
#pragma once

#include "BenchPrograms.h"
#include "launcher/QvstarterComm.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qvbench {

namespace fs = std::filesystem;
using qv::QvstarterComm;
using qv::Ref;

inline std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    while (dirent* d = proc ? ::readdir(proc) : nullptr) {
        char* end = nullptr;
        long id = std::strtol(d->d_name, &end, 10);
        if (*end != '\0' || id <= 0) continue;
        std::ifstream in("/proc/" + std::string(d->d_name) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        char state = 0;
        long parent = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == pid)
            children.push_back(static_cast<pid_t>(id));
    }
    if (proc) ::closedir(proc);
    return children;
}

// A temporary installation with its launcher (which starts its name server).
struct Installation {
    Installation() {
        std::string base = fs::temp_directory_path().string() + "/qvbench.XXXXXX";
        root = ::mkdtemp(base.data());
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/Databases");
        fs::create_symlink(buildBin("Quorvale"), root + "/bin/Quorvale");
        env = {"QV_ROOT=" + root,
               "QV_NAMESERVER_PORT=" + std::to_string(freePort()),
               "QV_STARTER_PORT=" + std::to_string(starterPort = freePort()),
               "QV_NOTIFY_PORT=" + std::to_string(freePort()),
               "QV_NOTIFY_ADDRESS=127.0.0.1"};
        launcher = spawn(buildBin("qvstarter"), {}, env);
        address = "127.0.0.1:" + std::to_string(starterPort);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(comm = QvstarterComm::initForHost(address)) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A listening launcher has registered and runs its autostart list.
        while (comm && !comm->checkPassword("") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Installation() {
        comm = nullptr;
        for (pid_t child : childrenOf(launcher)) stop(child);
        stop(launcher);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // This process reaches services through this installation's name server.
    void becomeCurrent() const {
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
    }
    std::string root, address;
    int starterPort = 0;
    std::vector<std::string> env;
    pid_t launcher = -1;
    Ref<QvstarterComm> comm;
};

} // namespace qvbench
