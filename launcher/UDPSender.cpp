/*
 * Owns one datagram socket and a fixed target address: openSocket() sets both, and sendPacket()
 * uses them until closeSocket() or the destructor ends them.
 */
#include "launcher/UDPSender.h"

#include "core/Environment.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

UDPSender::~UDPSender() {
    if (sock_ >= 0) ::close(sock_);
}

UDPSender* UDPSender::openSocket(unsigned port) {
    portNum_ = port;
    // A second call replaces the socket, so the old descriptor must be closed first or it would
    // leak.
    if (sock_ >= 0) ::close(sock_);
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) return nullptr;
    name_ = {};
    name_.sin_family = AF_INET;
    name_.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes only a dotted IPv4 address, not a host name.
    if (port > 65535 || ::inet_pton(AF_INET, env::notifyAddress().c_str(), &name_.sin_addr) != 1) {
        ::close(sock_);
        sock_ = -1;
        return nullptr;
    }
    // A broadcast address is refused without this; any other is unaffected.
    int on = 1;
    ::setsockopt(sock_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    return this;
}

UDPSender* UDPSender::sendPacket(int length, const char* packet) {
    if (sock_ < 0 || length < 0 || !packet) return nullptr;
    // The extra byte is the terminating NUL.
    ssize_t sent = ::sendto(sock_, packet, static_cast<size_t>(length) + 1, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&name_), sizeof name_);
    return sent == static_cast<ssize_t>(length) + 1 ? this : nullptr;
}

void UDPSender::closeSocket() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
    portNum_ = ~0u;
}

} // namespace qv
