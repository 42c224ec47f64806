// Benchmark installations of the launcher: a temporary installation with its
// own ports, the stand-in database server as its bin/Quorvale (or another
// program), and its launcher started from the build tree (the launcher starts
// its name server); stopped with its children and removed at the end.
#pragma once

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

inline std::string buildBin(const std::string& name) {
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    for (int up = 0; up < 2; ++up) dir = dir.substr(0, dir.rfind('/'));
    return dir + "/bin/" + name;
}

// A TCP socket bound to a free loopback port, listening when asked; its
// address in *at.
inline int loopbackSocket(sockaddr_in* at, bool listening) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    *at = sockaddr_in{};
    at->sin_family = AF_INET;
    at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *at;
    ::bind(fd, reinterpret_cast<sockaddr*>(at), sizeof *at);
    if (listening) ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(at), &len);
    return fd;
}

inline int freePort() {
    sockaddr_in a;
    ::close(loopbackSocket(&a, false));
    return ntohs(a.sin_port);
}

// Starts path with args, the given environment entries replacing inherited
// ones, in directory cwd (or here); its output goes to /dev/null.
inline pid_t spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& cwd = "") {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> all = env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : env) replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced) all.push_back(entry);
    }
    std::vector<char*> cenv;
    for (auto& e : all) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
}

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
        fs::create_symlink(buildBin("qv_testserver"), root + "/bin/Quorvale");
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
