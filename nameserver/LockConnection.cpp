/*
 * Makes a listening Unix socket serve as a lock: binding the name takes it, connecting to it tests
 * it, and one line of question and answer passes over the connection. hold leaves the bound socket
 * to a detached thread running answer, and askAddress talks to that thread from another process or
 * the same one.
 */
#include "nameserver/LockConnection.h"

#include "core/Paths.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qv {

namespace {

constexpr const char* kQuestion = "nameServerIPAddress\n";

// Returns the length of the used part only, because an abstract name is all the bytes the length
// covers, and trailing NULs would make a different name. A 36-character lock name gives 2 + 1 + 36
// = 39 on Linux.
socklen_t addressOf(const std::string& name, sockaddr_un& a) {
    a = {};
    a.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file, gone with its holder.
    size_t n = std::min(name.size(), sizeof a.sun_path - 1);
    std::memcpy(a.sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

int connectTo(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a;
    socklen_t len = addressOf(name, a);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to a newline, at most n-1 bytes, waiting at most a second.
std::string readLine(int fd, size_t n) {
    std::string line;
    char c;
    while (line.size() + 1 < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0 || ::recv(fd, &c, 1, 0) != 1) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

void answer(int listener, std::function<std::string()> address) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // out of descriptors: never spin
            continue;
        }
        // A connection that sends anything else, or closes at once as exists does, gets no reply.
        if (readLine(fd, 64) == kQuestion) {
            std::string reply = address() + "\n";
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
}

} // namespace

std::string LockConnection::lockName() {
    // FNV-1a of the installation directory: a short, stable name however
    // long the path.
    uint64_t h = 1469598103934665603ull;
    for (const char* p = QV_databasePath(); *p; ++p) {
        h ^= static_cast<unsigned char>(*p);
        h *= 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "quorvale.nameserver.%016llx", static_cast<unsigned long long>(h));
    return name;
}

bool LockConnection::exists(const std::string& name) {
    int fd = connectTo(name);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool LockConnection::hold(const std::string& name, std::function<std::string()> address) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a;
    socklen_t len = addressOf(name, a);
    // The kernel lets one socket bind a name, so a failed bind is how a held lock shows.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    // The thread keeps the socket open for good, and address runs on it, so it must be fit to be
    // called from another thread.
    std::thread(answer, fd, std::move(address)).detach();
    return true;
}

std::string LockConnection::askAddress(const std::string& name) {
    int fd = connectTo(name);
    if (fd < 0) return {};
    ::send(fd, kQuestion, std::strlen(kQuestion), MSG_NOSIGNAL);
    std::string line = readLine(fd, 300);
    ::close(fd);
    // Without its newline the reply was cut short or timed out, so it counts as none.
    if (line.empty() || line.back() != '\n') return {};
    line.pop_back();
    return line;
}

} // namespace qv
