// Fixtures of the network tests: a temporary installation with ports of its
// own, programs started from the build tree and stopped by process id.
#pragma once

#include "support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qvtest {

// Waits until pred holds, checking every 20 ms; false after the time-out.
inline bool eventually(const std::function<bool()>& pred, double seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// A temporary installation directory with free ports, set in this process's
// environment (children inherit it). Notifications go to loopback only.
// Must be made before anything reads the installation directory.
class Installation {
public:
    Installation() {
        nameserverPort = freePort();
        starterPort = freePort();
        notifyPort = freePort();
        ::setenv("QV_ROOT", root.path().c_str(), 1);
        ::setenv("QV_NAMESERVER_PORT", std::to_string(nameserverPort).c_str(), 1);
        ::setenv("QV_STARTER_PORT", std::to_string(starterPort).c_str(), 1);
        ::setenv("QV_NOTIFY_PORT", std::to_string(notifyPort).c_str(), 1);
        ::setenv("QV_NOTIFY_ADDRESS", "127.0.0.1", 1);
        ::setenv("QV_NET_CONNECT_TIMEOUT", "10", 1);
        ::setenv("QV_NET_NAMESERVER_TIMEOUT", "20", 1);
        ::setenv("QV_NET_REQUEST_TIMEOUT", "60", 1);
    }
    TempDir root;
    int nameserverPort = 0;
    int starterPort = 0;
    int notifyPort = 0;
};

// The path of a program of the build tree: $QV_BUILD_DIR/bin, or, when the
// variable does not reach the test, the bin directory beside the tests'
// directory of this test program.
inline std::string programPath(const std::string& name) {
    const char* build = std::getenv("QV_BUILD_DIR");
    if (build && *build) return std::string(build) + "/bin/" + name;
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    for (int up = 0; up < 2; ++up) dir = dir.substr(0, dir.rfind('/'));
    return dir + "/bin/" + name;
}

// A child process whose standard output and error go to a file.
class Program {
public:
    Program(const std::string& path, const std::vector<std::string>& args, const std::string& outputFile,
            const std::vector<std::string>& extraEnv = {})
        : output_(outputFile) {
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        // extraEnv entries ("NAME=value") replace inherited ones of that name.
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& x : extraEnv) replaced = replaced || x.compare(0, name.size(), name) == 0;
            if (!replaced) env.push_back(entry);
        }
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() { kill(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return readFile(output_); }
    bool waitForOutput(const std::string& text, double seconds = 20) const {
        return eventually([&] { return output().find(text) != std::string::npos; }, seconds);
    }
    // Running, as far as waitpid tells.
    bool running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }
    // The exit status once it ended within the time, else -1.
    int waitExit(double seconds = 20) {
        if (!eventually([&] { return !running(); }, seconds)) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    void kill() {
        if (pid_ > 0 && running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exited_ = true;
        }
    }

private:
    std::string output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

} // namespace qvtest
