/*
 * Listens on a UDP socket from a thread of its own and passes each recognised datagram to the
 * handler, which therefore runs on that thread. start() and stop() share the socket and the
 * running flag with run().
 */
#include "manager/NotificationReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

bool NotificationReceiver::start(int port, Handler handler) {
    // Ends an earlier run first, since assigning to a thread that is still joinable terminates the
    // program.
    stop();
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) return false;
    int on = 1;
    setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_port = htons(static_cast<uint16_t>(port));
    name.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock_, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0) {
        close(sock_);
        sock_ = -1;
        return false;
    }
    handler_ = std::move(handler);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void NotificationReceiver::stop() {
    running_.store(false);
    // Joined before the socket closes, so run() never polls a closed descriptor; the handler
    // itself must not call stop().
    if (thread_.joinable()) thread_.join();
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
}

void NotificationReceiver::run() {
    char buffer[301];
    while (running_.load()) {
        pollfd p{sock_, POLLIN, 0};
        // A timeout or error leads back to the running_ test.
        if (poll(&p, 1, 200) <= 0) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(sock_, buffer, 300, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        ParsedDatagram d = parseDatagram(buffer, static_cast<size_t>(n));
        if (d.kind != Datagram::None) handler_(d, address);
    }
}

} // namespace qv
