/*
 * Sends real datagrams over loopback to check the text on the wire and the sender's state after
 * opening, closing and a failed open. The destination comes from QV_NOTIFY_ADDRESS, which belongs
 * to the whole process, so each test sets it before it calls openSocket.
 */
#include "launcher/UDPSender.h"

#include "core/Environment.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qv;

namespace {

// A loopback datagram socket on a free port, with a read time-out.
struct Listener {
    // Binding in the constructor lets the kernel queue a datagram sent before next() is called, so
    // one thread can send and then read.
    Listener() {
        port = qvtest::freePort();
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<uint16_t>(port));
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Listener() { ::close(fd); }
    std::string next() {
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Building the string from the received length keeps a trailing NUL in the result. A
        // time-out makes recv return -1, which becomes "(nothing)".
        return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
    }
    int port = 0;
    int fd = -1;
};

} // namespace

TEST(UDPSender, SendsTheTextAndItsNul) {
    ::setenv("QV_NOTIFY_ADDRESS", "127.0.0.1", 1);
    Listener l;
    UDPSender s;
    ASSERT_EQ(s.openSocket(static_cast<unsigned>(l.port)), &s);
    EXPECT_EQ(s.portNum(), static_cast<unsigned>(l.port));
    const char* text = ":refreshhost:hostA";
    ASSERT_EQ(s.sendPacket(static_cast<int>(std::strlen(text)), text), &s);
    std::string got = l.next();
    // The length passed is 18, without the NUL; 19 bytes arrive.
    ASSERT_EQ(got.size(), 19u);
    EXPECT_EQ(got, std::string(":refreshhost:hostA\0", 19));
    s.closeSocket();
    EXPECT_EQ(s.portNum(), ~0u);
    EXPECT_EQ(s.sendPacket(static_cast<int>(std::strlen(text)), text), nullptr);
}

TEST(UDPSender, DestinationIsASetting) {
    ::unsetenv("QV_NOTIFY_ADDRESS");
    EXPECT_EQ(env::notifyAddress(), "255.255.255.255");
    ::setenv("QV_NOTIFY_ADDRESS", "not an address", 1);
    UDPSender s;
    EXPECT_EQ(s.openSocket(20026), nullptr) << "a destination that is no address opens nothing";
    EXPECT_EQ(s.sendPacket(1, "x"), nullptr);
}
