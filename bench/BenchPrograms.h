// What the benchmarks that run the system's programs share: the programs of
// the build tree, free loopback ports, starting and stopping processes.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qvbench {

// A program of the build tree: bin/ beside the benchmarks' directory.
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
// ones, in directory cwd (or here), standard input from input and output and
// error to output; -1 when it could not be started.
inline pid_t spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& cwd = "", const std::string& input = "/dev/null",
                   const std::string& output = "/dev/null") {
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
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status of a child, -1 when it did not exit by itself.
inline int waitFor(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a child at once and reaps it.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    waitFor(pid);
}

} // namespace qvbench
