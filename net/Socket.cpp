/*
 * Turns host names into IPv4 addresses, addresses into connected or listening descriptors, and
 * pushes scattered buffers through them. Reported failures come back as -1, 0, false or an empty
 * value. Name look-ups share resolve, which may block in the system resolver; resolveAddressWithin
 * therefore runs it on a detached thread and bounds only its own wait. The one piece of state
 * shared between calls is the count of those threads.
 */
#include "net/Socket.h"

#include "core/Process.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::net {

Deadline deadlineIn(double seconds) {
    auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Deadline now = Clock::now();
    // Comparing with the room left before kNoDeadline keeps the addition from overflowing; a span
    // that would reach it means no deadline.
    return span >= kNoDeadline - now ? kNoDeadline : now + span;
}

int pollTimeout(Deadline deadline) {
    if (deadline == kNoDeadline) return -1;
    // Rounded up: 0.4 ms left gives 1, where 0 would make poll return at once before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

namespace {

bool parseAddress(const std::string& text, in_addr& out) { return ::inet_pton(AF_INET, text.c_str(), &out) == 1; }

std::string addressText(const in_addr& a) {
    char buf[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

bool resolve(const std::string& host, in_addr& out) {
    if (parseAddress(host, out)) return true;
    // An IPv6 address text names no IPv4 host; asking the resolver about it
    // could only go out to the network.
    if (host.empty() || host.find(':') != std::string::npos) return false;
    addrinfo hints{};
    // Restricting the answers to IPv4 is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    // The first address is the one used, copied out before the list is freed.
    out = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return true;
}

} // namespace

std::string resolveAddress(const std::string& host) {
    in_addr a{};
    return resolve(host.empty() ? QV_hostName() : host, a) ? addressText(a) : std::string();
}

namespace {

// Look-ups that outlived their askers' deadlines still run on their own
// threads; no more than this many at a time, so a dead resolver cannot make
// the process grow threads.
constexpr int kMaxLookups = 4;
std::atomic<int> lookups{0};

struct Lookup {
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    std::string address;
};

} // namespace

std::string resolveAddressWithin(const std::string& host, double seconds) {
    in_addr a{};
    const std::string name = host.empty() ? QV_hostName() : host;
    if (parseAddress(name, a)) return addressText(a);
    if (name.empty() || name.find(':') != std::string::npos) return {};
    // The slot is taken before the test, so two callers cannot both get the last one. With four
    // running, fetch_add returns 4 and the addition is undone.
    if (lookups.fetch_add(1) >= kMaxLookups) {
        lookups.fetch_sub(1);
        return {};
    }
    // Shared with the thread, which may finish after this caller has given up and returned.
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, name] {
            in_addr found{};
            std::string text = resolve(name, found) ? addressText(found) : std::string();
            {
                // Set under the mutex, so the waiter cannot miss the change between testing
                // finished and going to sleep.
                std::lock_guard lock(lookup->m);
                lookup->address = std::move(text);
                lookup->finished = true;
            }
            lookup->done.notify_all();
            // The thread gives the slot back, not the waiter, so an abandoned look-up still counts
            // while it runs.
            lookups.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // No thread started, so nothing else would give the slot back.
        lookups.fetch_sub(1);
        return {};
    }
    std::unique_lock lock(lookup->m);
    lookup->done.wait_until(lock, deadlineIn(seconds), [&] { return lookup->finished; });
    return lookup->finished ? lookup->address : std::string();
}

std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr.
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            out.push_back(addressText(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr));
    }
    ::freeifaddrs(list);
    return out;
}

bool isLocalAddress(const std::string& address) {
    in_addr wanted{};
    if (!resolve(address, wanted)) return false;
    ifaddrs* list = nullptr;
    bool found = false;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
            if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
                reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == wanted.s_addr)
                found = true;
        }
        ::freeifaddrs(list);
    }
    if (found) return true;
    // Covers a host whose name resolves to an address that none of its interfaces carries.
    in_addr own{};
    return resolve(QV_hostName(), own) && own.s_addr == wanted.s_addr;
}

int connectTcp(const std::string& host, int port, Deadline deadline) {
    in_addr address{};
    if (port < 1 || port > 65535) return -1;
    if (host.empty()) {
        address.s_addr = htonl(INADDR_LOOPBACK);
    } else if (!resolve(host, address)) {
        return -1;
    }
    // Non-blocking, so connect returns with EINPROGRESS and poll can bound the wait by the
    // deadline.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(static_cast<uint16_t>(port));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        for (;;) {
            // The time-out is worked out anew each round, so interrupting signals do not lengthen
            // the wait.
            int n = ::poll(&p, 1, pollTimeout(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
            // Otherwise rc stays -1 and the descriptor is closed below.
            int error = 0;
            socklen_t len = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) rc = 0;
            break;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    // Callers get a blocking descriptor; writeAll counts on that when it takes EAGAIN for the send
    // time-out.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int listenTcp(int port) {
    if (port < 0 || port > 65535) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(static_cast<uint16_t>(port));
    // Port 0 lets the system choose at bind; localPort then tells which port it was.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void tuneSocket(int fd, double sendTimeout) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // A peer whose host is gone is noticed within about a minute: probes
    // after 30 s of silence, every 10 s, three unanswered end it.
    int idle = 30, interval = 10, probes = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    // Splits the seconds: 2.5 becomes 2 s and 500000 µs. A time-out of zero would mean no limit on
    // sends.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(sendTimeout);
    tv.tv_usec = static_cast<suseconds_t>((sendTimeout - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int portNumber(std::string_view text) {
    // Five digits at most keep n within 99999, so it cannot overflow. "00080" gives 80; "65536"
    // and "+80" give 0.
    if (text.empty() || text.size() > 5) return 0;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n <= 65535 ? n : 0;
}

std::string peerAddress(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return {};
    return addressText(a.sin_addr);
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

// Uses the caller's iov array as its cursor: entries are changed as bytes go out, so the array
// cannot be reused for a second send.
bool writeAll(int fd, iovec* iov, size_t count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        // sendmsg refuses more than IOV_MAX pieces at once; the rest go in later rounds.
        msg.msg_iovlen = count > IOV_MAX ? IOV_MAX : count;
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false; // EAGAIN here is the send time-out
        }
        auto left = static_cast<size_t>(n);
        // Steps over the pieces sent whole, empty ones included. With pieces of 12 and 100 bytes
        // and 50 sent, the first is passed, left becomes 38, and the second goes on from byte 38
        // with 62 to send.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

} // namespace qv::net
