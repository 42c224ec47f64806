// Fixtures of the launcher tests: a host is a temporary installation with
// ports of its own, the database server program of the build tree installed
// as its bin/Quorvale, and its launcher started from the build tree. The launcher starts the name
// server and the servers; they are its children, and a host stops them by
// process id before it stops the launcher.
#pragma once

#include "launcher/QvstarterComm.h"
#include "net/NetConnection.h"
#include "net/NetTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <filesystem>
#include <sys/socket.h>

namespace qvtest {

// The process ids whose parent is pid.
inline std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (dirent* d = ::readdir(proc)) {
        char* end = nullptr;
        long id = std::strtol(d->d_name, &end, 10);
        if (*end != '\0' || id <= 0) continue;
        std::string stat = readFile("/proc/" + std::string(d->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == pid)
            children.push_back(static_cast<pid_t>(id));
    }
    ::closedir(proc);
    return children;
}

// Loopback datagrams at a free port, read with a time-out.
class Notifications {
public:
    Notifications() {
        port = freePort();
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<uint16_t>(port));
        ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    ~Notifications() { ::close(fd_); }
    // The next launcher datagram's text (its NUL checked and cut), or
    // "(nothing)" after the time-out. The name server's ":addhost:" texts
    // are passed over.
    std::string next(double seconds = 5) {
        timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>((seconds - long(seconds)) * 1e6)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (;;) {
            char buf[2048];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "(nothing)";
            if (buf[n - 1] != '\0') return "(no NUL)";
            std::string text(buf, static_cast<size_t>(n - 1));
            if (text.rfind(":addhost:", 0) != 0) return text;
        }
    }
    // Forgets what arrived so far.
    void drain() {
        while (next(0.05) != "(nothing)") {
        }
    }
    int port = 0;

private:
    int fd_ = -1;
};

class Host {
public:
    explicit Host(Notifications* notifications = nullptr)
        : nameserverPort(freePort()), starterPort(freePort()),
          notifyPort(notifications ? notifications->port : freePort()) {
        std::filesystem::create_directories(root.file("bin"));
        std::filesystem::create_directories(root.file("Databases"));
        std::filesystem::create_symlink(programPath("Quorvale"), root.file("bin/Quorvale"));
    }
    ~Host() { stop(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // This installation's environment, as its programs get it.
    std::vector<std::string> environment() const {
        return {"QV_ROOT=" + root.path(),
                "QV_NAMESERVER_PORT=" + std::to_string(nameserverPort),
                "QV_STARTER_PORT=" + std::to_string(starterPort),
                "QV_NOTIFY_PORT=" + std::to_string(notifyPort),
                "QV_NOTIFY_ADDRESS=127.0.0.1",
                "QV_NET_CONNECT_TIMEOUT=10",
                "QV_NET_NAMESERVER_TIMEOUT=20",
                "QV_NET_REQUEST_TIMEOUT=60"};
    }
    // Makes this test process a program of this installation (for requests
    // that go through its name server).
    void becomeCurrent() const {
        for (const std::string& e : environment()) {
            size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
    }

    // Starts the launcher and waits until it serves.
    std::unique_ptr<Program> startLauncher(const std::vector<std::string>& extraEnv = {}) {
        // extraEnv entries replace this installation's of the same name.
        std::vector<std::string> env = extraEnv;
        for (const std::string& e : environment()) {
            const std::string name = e.substr(0, e.find('=') + 1);
            bool replaced = false;
            for (const std::string& x : extraEnv) replaced = replaced || x.compare(0, name.size(), name) == 0;
            if (!replaced) env.push_back(e);
        }
        auto p = std::make_unique<Program>(programPath("qvstarter"), std::vector<std::string>{},
                                           root.file("starter." + std::to_string(++started_) + ".out"), env);
        return p;
    }
    bool start(const std::vector<std::string>& extraEnv = {}) {
        launcher = startLauncher(extraEnv);
        return eventually([&] { return serving(); }, 30);
    }
    // Starts the launchers of several hosts at once and waits until all serve.
    static bool startAll(std::initializer_list<Host*> hosts) {
        for (Host* h : hosts) h->launcher = h->startLauncher();
        for (Host* h : hosts) {
            if (!eventually([&] { return h->serving(); }, 30)) return false;
        }
        return true;
    }
    bool serving() {
        auto c = qv::make<qv::NetConnection>();
        if (!c->connectToPort(starterPort, "127.0.0.1")) return false;
        return c->sendDictionary({{"action", "none"}}).has_value();
    }
    // The launcher's children (name server, servers) first, then the launcher.
    void stop() {
        if (!launcher) return;
        for (pid_t child : childrenOf(launcher->pid())) ::kill(child, SIGKILL);
        launcher->kill();
        launcher.reset();
    }

    // "127.0.0.1:<launcher port>", the address of this host's launcher.
    std::string address() const { return "127.0.0.1:" + std::to_string(starterPort); }
    qv::Ref<qv::QvstarterComm> comm() const { return qv::QvstarterComm::initForHost(address()); }
    // One request on a fresh connection to the launcher.
    std::optional<qv::Dictionary> send(const qv::Dictionary& request) const {
        auto c = qv::make<qv::NetConnection>();
        if (!c->connectToPort(starterPort, "127.0.0.1")) return std::nullopt;
        std::optional<qv::Dictionary> reply = c->sendDictionary(request);
        c->invalidate();
        return reply;
    }
    std::string databases(const std::string& rest = "") const { return root.file("Databases") + rest; }

    TempDir root;
    int nameserverPort, starterPort, notifyPort;
    std::unique_ptr<Program> launcher;

private:
    int started_ = 0;
};

// The names of the entries of a list, in order.
inline std::vector<std::string> names(const std::vector<qv::DatabaseEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.databaseName);
    return out;
}

// A server of the current installation answers "isReady" with "succeed".
inline bool serverReady(const std::string& name) {
    auto c = qv::make<qv::NetConnection>();
    if (!c->connectToServer(name, "*")) return false;
    std::optional<qv::Dictionary> r = c->sendDictionary({{"action", "isReady"}});
    c->invalidate();
    return r && r->textOr("result") == "succeed";
}

} // namespace qvtest
