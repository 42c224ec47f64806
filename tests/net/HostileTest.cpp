// The serving side under hostile and heavy load: a server in this process,
// attacked over raw loopback sockets. Deadlines are shortened so each case
// takes a few seconds.
#include "net/NetTestSupport.h"

#include "core/Dictionary.h"
#include "net/NetConnection.h"
#include "net/Wire.h"
#include "net/WorkerPool.h"

#include <atomic>
#include <fstream>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own count (their allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace qv;
using namespace qvtest;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes the process's allocator has handed out and not taken back.
size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // The C library counts large blocks it maps separately in hblkhd. Without that term a buffer
    // sized from a huge announced frame could go unnoticed.
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Takes the number from the kernel's status text: for a line "Threads:" followed by a tab and 7,
// stoi skips the tab and gives 7. The result is -1 when there is no such line.
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// Echoes each request's action and counts what the server tells it. The counters are atomic
// because server threads raise them while the test's thread reads them. A nonzero replyBytes pads
// each reply, so that small requests can call up large answers.
class Counting : public NetDelegate {
public:
    explicit Counting(uint32_t limit, size_t replyBytes = 0) : limit_(limit), replyBytes_(replyBytes) {}
    void startCommunication(NetConnection*) override { ++starts; }
    void endCommunication(NetConnection*) override { ++ends; }
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        ++requests;
        Dictionary reply{{"echo", request.textOr("action")}};
        if (replyBytes_) reply["data"] = Value::bytes(std::string(replyBytes_, 'r'));
        return reply;
    }
    // The largest payload this service accepts; a header announcing more ends the connection.
    uint32_t frameLimit() override { return limit_; }
    std::atomic<int> starts{0}, ends{0}, requests{0};

private:
    uint32_t limit_;
    size_t replyBytes_;
};

// Builds a whole frame as it goes over the wire. The length in the header is that of the encoded
// body alone, without the header's own bytes.
std::string frame(net::FrameKind kind, uint32_t id, const Dictionary& body) {
    std::string payload = encode(body);
    std::string out(net::kHeaderSize, '\0');
    net::writeHeader(out.data(), {static_cast<uint32_t>(payload.size()), kind, net::Channel::Main, id});
    return out + payload;
}

class Hostile : public ::testing::Test {
protected:
    // One-second deadlines, set before serve() starts a server, are what the time limits in the
    // tests are measured against.
    void SetUp() override {
        ::setenv("QV_NET_IO_TIMEOUT", "1", 1);
        ::setenv("QV_NET_CONNECT_TIMEOUT", "1", 1);
    }
    void TearDown() override { ::unsetenv("QV_NET_IO_TIMEOUT"); }

    // The socket is made on the test's thread, so a failure is asserted here and the port is taken
    // before serve() returns. The detached thread holds its own reference to the delegate, since
    // it may outlast the fixture.
    void serve(Ref<Counting> d) {
        delegate = d;
        port = freePort();
        int socket = NetConnection::createServerSocketForPort(port);
        ASSERT_GE(socket, 0);
        Ref<NetDelegate> served = d;
        std::thread([socket, served] { NetConnection::runServerForSocket(socket, served); }).detach();
    }
    // A raw connection; greeted when asked.
    int raw(bool greet) {
        // A plain socket instead of a NetConnection lets a test stop at any byte, stay silent or
        // leave replies unread.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        if (greet) {
            std::string hello = frame(net::FrameKind::Hello, 0, {{"protocol", "1"}, {"callback", "no"}});
            EXPECT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
        }
        return fd;
    }
    // A greeted raw connection that has begun a frame announcing the wire's
    // cap with the bytes of part.
    int hugeFrameBegun(const std::string& part) {
        int fd = raw(true);
        char header[net::kHeaderSize];
        net::writeHeader(header, {net::kMaxPayload, net::FrameKind::Request, net::Channel::Main, 1});
        EXPECT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
        size_t sent = 0;
        // One send may take only part of a 2 MiB block, so the loop goes on from where the last
        // one ended.
        while (sent < part.size()) {
            ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
            EXPECT_GT(n, 0);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        return fd;
    }
    // Seconds from start until the server closes fd (reads and drops what
    // comes); -1 when it stays open that long.
    static double closedWithin(int fd, double seconds, Clock::time_point start = Clock::now()) {
        // The limit counts from start, not from the call. Several sockets can thus be checked one
        // after another against the moment they all began.
        const auto until = start + std::chrono::duration<double>(seconds);
        char sink[65536];
        while (Clock::now() < until) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 50) > 0) {
                ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
                // Zero bytes is an orderly close, and an error such as a reset counts as closed
                // too. EAGAIN only means there is nothing to read yet.
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    return std::chrono::duration<double>(Clock::now() - start).count();
                }
            }
        }
        return -1;
    }
    // A full round trip on a new connection. It also adds one to the delegate's starts, ends and
    // requests, which the tests that check those counts must allow for.
    bool served() {
        auto c = make<NetConnection>();
        if (!c->connectToPort(port, "127.0.0.1")) return false;
        std::optional<Dictionary> r = c->sendDictionary({{"action", "ping"}});
        return r && r->textOr("echo") == "ping";
    }

    Installation install;
    Ref<Counting> delegate;
    int port = 0;
};

} // namespace

TEST_F(Hostile, AHugeAnnouncedFrameCostsNothingBeforeItArrives) {
    serve(make<Counting>(net::kMaxPayload));
    // One served request before the baseline gets first-use allocations out of the way, so they
    // are not counted against the frames.
    ASSERT_TRUE(served());
    const size_t before = allocatedBytes();
    std::vector<int> fds;
    const auto start = Clock::now();
    for (int i = 0; i < 4; ++i) fds.push_back(hugeFrameBegun("\x81"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t after = allocatedBytes();
    // The four headers announce 4 GiB together, so a buffer reserved for even one of them would
    // far exceed the 16 MiB allowed.
    EXPECT_LT(after, before + (16u << 20)) << "announced 4 GiB, sent 52 bytes";
    // And each such frame, never completed, closes its connection.
    for (int fd : fds) {
        EXPECT_GT(closedWithin(fd, 6, start), 0);
        ::close(fd);
    }
}

// Resident bytes of this process (what it holds of the machine's memory).
size_t residentBytes() {
    // The kernel gives the figure in kB, so 2048 becomes 2097152 bytes. Unlike allocatedBytes(),
    // this leaves out memory that is reserved but was never touched.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A large frame is received into a block sized from its header: what it
// holds of the machine's memory must still be what has arrived, not what
// was announced, and it goes when the connection does.
TEST_F(Hostile, AHugeFrameHoldsOnlyTheMemoryOfWhatArrived) {
    serve(make<Counting>(net::kMaxPayload));
    ASSERT_TRUE(served());
    // Made before the baseline, so the test's own copy of the data is not counted as growth.
    const std::string part(2u << 20, '\x81');
    const size_t before = residentBytes();
    std::vector<int> fds;
    const auto start = Clock::now();
    for (int i = 0; i < 4; ++i) fds.push_back(hugeFrameBegun(part));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Room for the sanitizers' shadow of what arrived (ThreadSanitizer's is
    // several times the bytes).
    EXPECT_LT(residentBytes(), before + (128u << 20)) << "announced 4 GiB, sent 8 MiB";
    for (int fd : fds) {
        EXPECT_GT(closedWithin(fd, 8, start), 0);
        ::close(fd);
    }
#if !defined(__SANITIZE_THREAD__) // whose shadow stays after an unmap
    // The blocks are let go with their connections.
    const auto until = Clock::now() + std::chrono::seconds(3);
    // The client can see the close before the server has let go of the block, so the figure is
    // polled. Four frames brought 8 MiB; the limit of 6 cannot be met while all of it is still
    // held.
    while (residentBytes() > before + (6u << 20) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(residentBytes(), before + (6u << 20));
#endif
}

TEST_F(Hostile, AFrameOverTheServicesCapClosesAtOnce) {
    serve(make<Counting>(64 * 1024));
    int fd = raw(true);
    char header[net::kHeaderSize];
    // The header announces 1 MiB to a service that takes 64 KiB, and no payload follows: the
    // refusal must rest on the header alone.
    net::writeHeader(header, {1u << 20, net::FrameKind::Request, net::Channel::Main, 1});
    ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
    const double closed = closedWithin(fd, 5);
    // closedWithin() gives -1 for a connection still open, which would pass the upper bound below
    // by itself.
    EXPECT_GE(closed, 0);
    // The bound lies under the one-second deadline, so a close by timeout does not pass for a
    // refusal.
    EXPECT_LT(closed, 0.9) << "before any deadline";
    ::close(fd);
    EXPECT_TRUE(served()) << "others are served on";
}

TEST_F(Hostile, HalfFramesAndSilentClientsAreClosedAtTheirDeadlines) {
    serve(make<Counting>(64 * 1024));
    const auto start = Clock::now();
    // Three places to stall: before the greeting, three bytes into a header, and two bytes short
    // of a complete payload.
    int silent = raw(false);
    int halfHeader = raw(true);
    ASSERT_EQ(::send(halfHeader, "\x10\x00\x00", 3, MSG_NOSIGNAL), 3);
    int halfPayload = raw(true);
    std::string request = frame(net::FrameKind::Request, 1, {{"action", "ping"}});
    ASSERT_EQ(::send(halfPayload, request.data(), request.size() - 2, MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size() - 2));
    for (int fd : {silent, halfHeader, halfPayload}) {
        const double closed = closedWithin(fd, 6, start);
        EXPECT_GE(closed, 0.5) << "not before the deadline";
        EXPECT_LE(closed, 4) << "about a second after it began";
        ::close(fd);
    }
    // Checked before served(), whose own ping would raise the count to one.
    EXPECT_EQ(delegate->requests.load(), 0);
    EXPECT_TRUE(served());
}

TEST_F(Hostile, AClientThatNeverReadsItsRepliesIsDroppedWithoutNewThreads) {
    // Each small request asks for a 256 KiB reply. As the client never reads, the socket buffers
    // soon fill and the server's writes stall.
    serve(make<Counting>(64 * 1024, 256 * 1024));
    ASSERT_TRUE(served());
    const int threadsBefore = threadCount();
    int fd = raw(true);
    std::string request = frame(net::FrameKind::Request, 1, {{"action", "flood"}});
    int most = threadsBefore;
    const auto until = Clock::now() + std::chrono::seconds(6);
    bool dropped = false;
    while (Clock::now() < until && !dropped) {
        // Once the server stops reading, a blocking send would hang the test. With MSG_DONTWAIT a
        // full buffer gives EAGAIN and the loop goes on watching.
        ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) dropped = true;
        pollfd p{fd, POLLRDHUP, 0};
        // The hang-up flags show the server's close without reading a reply, which would free
        // buffer space and spoil the case.
        if (::poll(&p, 1, 5) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) dropped = true;
        most = std::max(most, threadCount());
    }
    EXPECT_TRUE(dropped) << "the write deadline closes it";
    EXPECT_TRUE(eventually([&] { return delegate->ends.load() == 2; }, 5)) << "served() and the flooder";
    EXPECT_LE(most - threadsBefore, 8) << "a few pool threads at most, whatever the client does";
    ::close(fd);
    EXPECT_TRUE(served());
}

TEST_F(Hostile, ThousandsOfIdleConnectionsCostNoThreadsAndANewClientIsServedAtOnce) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Client and server share this process, so 2000 connections take 4000 descriptors; the rest is
    // room for everything else.
    const rlim_t wanted = 4400;
    if (limit.rlim_cur < wanted) {
        // The soft limit can be raised only up to the hard one, so a machine with a lower hard
        // limit skips the test.
        if (limit.rlim_max < wanted) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    serve(make<Counting>(64 * 1024));
    ASSERT_TRUE(served());
    const int threadsBefore = threadCount();
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) idle.push_back(raw(i % 2 == 0)); // greeted or silent
    // 1001 is the one connection from served() plus the 1000 greeted ones, those with an even i.
    ASSERT_TRUE(eventually([&] { return delegate->starts.load() >= 1001; }, 10));
    const auto start = Clock::now();
    EXPECT_TRUE(served());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // A burst of greetings may wake the whole pool, never a thread each.
    EXPECT_LE(threadCount() - threadsBefore, static_cast<int>(net::WorkerPool::kMaxThreads));
    for (int fd : idle) ::close(fd);
}
