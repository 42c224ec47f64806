/*
 * Receives datagrams on one UDP socket: listenToPort opens it, readPacket reads from it and
 * stopListening closes it. activePort_ tells the three, and the destructor, whether sock_ is open,
 * so a stopped receiver can listen again.
 */
#include "nameserver/UDPReceiver.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

UDPReceiver::~UDPReceiver() {
    if (activePort_) ::close(sock_);
}

bool UDPReceiver::listenToPort(int port) {
    if (activePort_ || port < 0 || port > 65535) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof name_;
    // With port 0 the system picks the port, and getsockname puts the one it chose into name_.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&name_), &len) != 0) {
        ::close(fd);
        return false;
    }
    sock_ = fd;
    activePort_ = 1;
    return true;
}

char* UDPReceiver::readPacket(char* buffer) {
    if (!activePort_) {
        std::printf("port not active\n");
        std::fflush(stdout);
        return nullptr;
    }
    std::memset(buffer, 0, kMaxPacket + 1);
    // A longer datagram is cut to what fits; the rest of it is discarded.
    ssize_t n = ::recv(sock_, buffer, kMaxPacket, 0);
    if (n < 0) {
        std::printf(" error reading datagram packet\n");
        std::fflush(stdout);
    }
    // At most 300 bytes were read, so the NUL lands on index 300 at the latest. A failed read and
    // an empty datagram both leave an empty string.
    buffer[n < 0 ? 0 : n] = '\0';
    return buffer;
}

UDPReceiver* UDPReceiver::stopListening() {
    if (!activePort_) {
        std::printf("no port to close\n");
        std::fflush(stdout);
        return nullptr;
    }
    activePort_ = 0;
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
    sock_ = -1;
    return this;
}

} // namespace qv
