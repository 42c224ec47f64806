/*
 * Sends real loopback datagrams to a UDPReceiver and checks how it cuts, terminates and refuses.
 * Each test binds a free port first, because reading and stopping depend on a bound port. Calls
 * without one return null and print a line, which the second test captures.
 */
#include "nameserver/UDPReceiver.h"

#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qv;

namespace {

void sendTo(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

} // namespace

TEST(UDPReceiver, ReadsAtMost300BytesOfADatagram) {
    UDPReceiver r;
    int port = qvtest::freePort();
    ASSERT_TRUE(r.listenToPort(port));
    // Of these 400 bytes 300 are read and 100 dropped: the next read must give the next datagram,
    // not the rest of this one.
    sendTo(port, std::string(400, 'x'));
    sendTo(port, std::string(":refreshhost:127.0.0.2\0junk", 23));
    char buffer[UDPReceiver::kMaxPacket + 1];
    // The filler makes a missing terminator show as z's after the text.
    std::memset(buffer, 'z', sizeof buffer);
    ASSERT_EQ(r.readPacket(buffer), buffer);
    EXPECT_EQ(std::string(buffer), std::string(300, 'x'));
    ASSERT_EQ(r.readPacket(buffer), buffer);
    EXPECT_STREQ(buffer, ":refreshhost:127.0.0.2");
}

TEST(UDPReceiver, StoppingAndReadingWithoutAPort) {
    UDPReceiver r;
    int port = qvtest::freePort();
    ASSERT_TRUE(r.listenToPort(port));
    UDPReceiver taken;
    EXPECT_FALSE(taken.listenToPort(port)) << "the port is bound already";
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.stopListening(), &r);
    EXPECT_EQ(r.stopListening(), nullptr);
    char buffer[UDPReceiver::kMaxPacket + 1];
    EXPECT_EQ(r.readPacket(buffer), nullptr);
    // The first stop prints nothing; the lines come from the second stop and then the read.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "no port to close\nport not active\n");
    EXPECT_TRUE(r.listenToPort(port)) << "free again after stopping";
}
