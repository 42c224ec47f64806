// Request round trips through NetConnection against a plain TCP socket
// ping-pong of the same byte counts on loopback, in the same run: the
// socket is the physical limit, the ratio is the framework's cost.
//
//   small        a small request and its small reply
//   1MB/transfer 1 MB of data to the server, a small acknowledgement back
//   1MB/echo     1 MB each way
#include "net/NetConnection.h"
#include "net/Wire.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstring>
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

void rawExchange(benchmark::State& state, size_t in, size_t back) {
    int fd = rawClient();
    std::vector<char> out(in + 8), reply(back);
    uint32_t sizes[2] = {static_cast<uint32_t>(in - 8), static_cast<uint32_t>(back)};
    std::memcpy(out.data(), sizes, sizeof sizes);
    for (auto _ : state) {
        if (!writeAll(fd, out.data(), in) || !readAll(fd, reply.data(), back)) state.SkipWithError("socket");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (in + back)));
    ::close(fd);
}

// ---------------------------------------------------------------- the benchmarks

void BM_SmallRoundTrip_Socket(benchmark::State& state) {
    rawExchange(state, frameSize(smallRequest()), frameSize(smallReply()));
}

void BM_SmallRoundTrip_NetConnection(benchmark::State& state) {
    auto c = netClient();
    for (auto _ : state) {
        std::optional<Dictionary> r = c->sendDictionary(smallRequest());
        if (!r) state.SkipWithError("no reply");
    }
    state.SetBytesProcessed(
        static_cast<int64_t>(state.iterations() * (frameSize(smallRequest()) + frameSize(smallReply()))));
}

void BM_1MB_Socket(benchmark::State& state, const char* action) {
    const Dictionary& request = bigRequest(action);
    size_t back = std::strcmp(action, "echo") == 0 ? frameSize(request) : frameSize(smallReply());
    rawExchange(state, frameSize(request), back);
}

void BM_1MB_NetConnection(benchmark::State& state, const char* action) {
    auto c = netClient();
    const Dictionary& request = bigRequest(action);
    size_t back = std::strcmp(action, "echo") == 0 ? frameSize(request) : frameSize(smallReply());
    for (auto _ : state) {
        std::optional<Dictionary> r = c->sendDictionary(request);
        if (!r) state.SkipWithError("no reply");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (frameSize(request) + back)));
}

} // namespace

BENCHMARK(BM_SmallRoundTrip_Socket)->UseRealTime();
BENCHMARK(BM_SmallRoundTrip_NetConnection)->UseRealTime();
BENCHMARK_CAPTURE(BM_1MB_Socket, transfer, "store")->UseRealTime();
BENCHMARK_CAPTURE(BM_1MB_NetConnection, transfer, "store")->UseRealTime();
BENCHMARK_CAPTURE(BM_1MB_Socket, echo, "echo")->UseRealTime();
BENCHMARK_CAPTURE(BM_1MB_NetConnection, echo, "echo")->UseRealTime();
