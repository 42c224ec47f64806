// Request round trips through NetConnection against a plain TCP socket
// ping-pong of the same byte counts on loopback, paired step by step in the
// same run: the socket is the physical limit, the ratio is the framework's
// cost. And a thousand concurrent clients against the framework's server
// and against a minimal epoll server, in the same run.
//
//   Paired_SmallRoundTrip  a small request and its small reply
//   Paired_1MB/transfer    1 MB of data to the server, a small acknowledgement back
//   Paired_1MB/echo        1 MB each way
//   Concurrent1000         1,000 clients doing small round trips
#include "net/NetConnection.h"
#include "net/Wire.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unordered_map>
#include <vector>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace qv;

namespace {

constexpr size_t kMegabyte = 1 << 20;

// ---------------------------------------------------------------- the framework's side

class Echo : public NetDelegate {
public:
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        const std::string action = request.textOr("action");
        if (action == "echo") return request;
        return Dictionary{{"result", "succeed"}};
    }
};

int listenLoopback(int* port) {
    int fd = NetConnection::createServerSocketForPort(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int netPort() {
    static int port = [] {
        int p = 0;
        int fd = listenLoopback(&p);
        std::thread([fd] { NetConnection::runServerForSocket(fd, make<Echo>()); }).detach();
        return p;
    }();
    return port;
}

Ref<NetConnection> netClient() {
    auto c = make<NetConnection>();
    if (!c->connectToPort(netPort(), "127.0.0.1")) std::abort();
    return c;
}

size_t frameSize(const Dictionary& d) {
    net::EncodedPayload e;
    net::encodePayload(d, e);
    return net::kHeaderSize + e.size();
}

const Dictionary& smallRequest() {
    static const Dictionary d{{"action", "ping"}, {"SQLCommand", "select * from t where a = 1"}};
    return d;
}
const Dictionary& smallReply() {
    static const Dictionary d{{"result", "succeed"}};
    return d;
}
const Dictionary& bigRequest(const char* action) {
    static const std::string data(kMegabyte, 'x');
    static const Dictionary transfer{{"action", "store"}, {"data", Value::bytes(data)}};
    static const Dictionary echo{{"action", "echo"}, {"data", Value::bytes(data)}};
    return std::strcmp(action, "echo") == 0 ? echo : transfer;
}

// ---------------------------------------------------------------- the plain socket's side

bool readAll(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Each exchange: an 8-byte header (bytes in, bytes back), then the bytes in;
// the server answers with that many bytes back.
void rawServe(int fd) {
    std::vector<char> buffer(2 * kMegabyte);
    for (;;) {
        uint32_t sizes[2];
        if (!readAll(fd, reinterpret_cast<char*>(sizes), sizeof sizes)) break;
        if (!readAll(fd, buffer.data(), sizes[0]) || !writeAll(fd, buffer.data(), sizes[1])) break;
    }
    ::close(fd);
}

int rawClient() {
    static int port = [] {
        int p = 0;
        int fd = listenLoopback(&p);
        std::thread([fd] {
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                int on = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::thread(rawServe, c).detach();
            }
        }).detach();
        return p;
    }();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// ---------------------------------------------------------------- paired round trips
//
// Each iteration takes one round trip over the plain socket and one through
// the framework, one after the other, so both see the same machine at the
// same moment; the counters give each one's mean and their ratio.

void paired(benchmark::State& state, const Dictionary& request, bool echo) {
    int fd = rawClient();
    auto c = netClient();
    const size_t in = frameSize(request);
    const size_t back = echo ? in : frameSize(smallReply());
    std::vector<char> out(in + 8), reply(back);
    uint32_t sizes[2] = {static_cast<uint32_t>(in - 8), static_cast<uint32_t>(back)};
    std::memcpy(out.data(), sizes, sizeof sizes);
    using Clock = std::chrono::steady_clock;
    Clock::duration rawTime{}, netTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!writeAll(fd, out.data(), in) || !readAll(fd, reply.data(), back)) state.SkipWithError("socket");
        const auto t1 = Clock::now();
        std::optional<Dictionary> r = c->sendDictionary(request);
        const auto t2 = Clock::now();
        if (!r) state.SkipWithError("no reply");
        rawTime += t1 - t0;
        netTime += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["socket_us"] = std::chrono::duration<double, std::micro>(rawTime).count() / n;
    state.counters["net_us"] = std::chrono::duration<double, std::micro>(netTime).count() / n;
    state.counters["ratio"] =
        std::chrono::duration<double>(netTime).count() / std::chrono::duration<double>(rawTime).count();
    ::close(fd);
}

void BM_Paired_SmallRoundTrip(benchmark::State& state) { paired(state, smallRequest(), false); }
void BM_Paired_1MB(benchmark::State& state, const char* action) {
    paired(state, bigRequest(action), std::strcmp(action, "echo") == 0);
}

// ---------------------------------------------------------------- many clients
//
// A thousand clients, each its own NetConnection on its own thread, doing
// small round trips for a while: once against the framework's server, once
// against a minimal epoll server in one thread that turns each request
// frame straight round as its reply (and the greeting as the greeting). The
// clients are the same; the ratio is the framework server's throughput.

class EpollEcho {
public:
    EpollEcho() {
        listen_ = listenLoopback(&port_);
        std::thread([this] { run(); }).detach();
    }
    int port() const { return port_; }

private:
    struct Conn {
        std::vector<char> in;
        std::string out;
    };
    void run() {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        ::fcntl(listen_, F_SETFL, O_NONBLOCK);
        epoll_event ev{EPOLLIN, {.fd = listen_}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_, &ev);
        std::vector<epoll_event> events(1024);
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd == listen_) {
                    for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        int on = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                        conns_[c];
                        epoll_event add{EPOLLIN, {.fd = c}};
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &add);
                    }
                    continue;
                }
                Conn& conn = conns_[fd];
                bool gone = false;
                for (;;) {
                    ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
                    if (r > 0) {
                        conn.in.insert(conn.in.end(), chunk.data(), chunk.data() + r);
                        continue;
                    }
                    gone = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
                size_t at = 0;
                while (conn.in.size() - at >= net::kHeaderSize) {
                    uint32_t length;
                    std::memcpy(&length, conn.in.data() + at, 4);
                    if (conn.in.size() - at < net::kHeaderSize + length) break;
                    const size_t start = conn.out.size();
                    conn.out.append(conn.in.data() + at, net::kHeaderSize + length);
                    if (conn.out[start + 4] == static_cast<char>(net::FrameKind::Request))
                        conn.out[start + 4] = static_cast<char>(net::FrameKind::Reply);
                    at += net::kHeaderSize + length;
                }
                conn.in.erase(conn.in.begin(), conn.in.begin() + static_cast<std::ptrdiff_t>(at));
                while (!conn.out.empty()) {
                    ssize_t w = ::send(fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
                    if (w <= 0) break; // the clients read every reply before they send again
                    conn.out.erase(0, static_cast<size_t>(w));
                }
                if (gone) {
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    conns_.erase(fd);
                }
            }
        }
    }
    int listen_ = -1;
    int port_ = 0;
    std::unordered_map<int, Conn> conns_;
};

// Round trips per second of that many clients on port for the time given.
double throughput(int port, int clients, double seconds) {
    const Dictionary request{{"action", "echo"}, {"SQLCommand", "select * from t where a = 1"}};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            auto c = make<NetConnection>();
            const bool connected = c->connectToPort(port, "127.0.0.1");
            ++ready;
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            long mine = 0;
            while (connected && !stop) {
                if (!c->sendDictionary(request)) break;
                ++mine;
            }
            done += mine;
            c->invalidate();
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(done.load()) / took;
}

void BM_Concurrent1000_SmallRoundTrips(benchmark::State& state) {
    // Two ends of a thousand connections to each server live in this process.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    static EpollEcho* echo = new EpollEcho();
    const int clients = 1000;
    double epollRate = 0, netRate = 0;
    for (auto _ : state) {
        // Alternating, so that neither meets a warmer or cooler machine.
        for (int round = 0; round < 2; ++round) {
            epollRate += throughput(echo->port(), clients, 1.5);
            netRate += throughput(netPort(), clients, 1.5);
        }
    }
    state.counters["epoll_rps"] = epollRate / 2 / static_cast<double>(state.iterations());
    state.counters["net_rps"] = netRate / 2 / static_cast<double>(state.iterations());
    state.counters["ratio"] = netRate / epollRate;
}

} // namespace

BENCHMARK(BM_Paired_SmallRoundTrip)->UseRealTime();
BENCHMARK_CAPTURE(BM_Paired_1MB, transfer, "store")->UseRealTime();
BENCHMARK_CAPTURE(BM_Paired_1MB, echo, "echo")->UseRealTime();
BENCHMARK(BM_Concurrent1000_SmallRoundTrips)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
