// Socket helpers of the network layer: IPv4 TCP connects with a deadline,
// listening sockets, address texts. Every descriptor made here is
// close-on-exec; sends use MSG_NOSIGNAL, so a peer that is gone never raises
// SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <vector>

namespace qv::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The deadline that lies that many seconds from now.
Deadline deadlineIn(double seconds);
// Milliseconds left until the deadline, for poll(): -1 for none, 0 when past.
int pollTimeout(Deadline deadline);

// The IPv4 address text of host: an address text is answered as it is, ""
// means this host (its name's address), a name is resolved; "" when it
// cannot be.
std::string resolveAddress(const std::string& host);
// As resolveAddress, but a name is given at most `seconds` to resolve: ""
// when it does not resolve by then. The look-up runs on a thread of its
// own, which finishes on its own after the deadline; while a few such
// look-ups are left running, further names answer "" at once.
std::string resolveAddressWithin(const std::string& host, double seconds);
// The IPv4 address texts of this host's interfaces (loopback included).
std::vector<std::string> interfaceAddresses();
// YES when the address is one of this host's own (an interface address or
// an address of this host's name).
bool isLocalAddress(const std::string& address);

// A connected TCP socket to host (as resolveAddress reads it; "" is
// 127.0.0.1) and port, or -1 when the connect failed or the deadline passed.
int connectTcp(const std::string& host, int port, Deadline deadline);
// A socket listening on every local address at port (0: any free port), or
// -1. SO_REUSEADDR lets a restarted server take its port back at once, yet a
// port somebody listens on stays refused.
int listenTcp(int port);
// Makes an accepted or connected socket fit for request traffic (no Nagle
// delay, keep-alive probes, sends bounded by sendTimeout seconds).
void tuneSocket(int fd, double sendTimeout);

// The TCP port a decimal text names (1..65535), 0 when it names none.
int portNumber(std::string_view text);

// The peer's address text, "" when unknown.
std::string peerAddress(int fd);
// The local port of a bound socket, 0 when unknown.
int localPort(int fd);

// Writes all of the pieces; false on any failure (the send time-out included).
bool writeAll(int fd, iovec* iov, size_t count);

} // namespace qv::net
