// Receives the notification broadcast (launcher/UDPSender.h): one datagram
// at a time, at most 300 bytes of it. Belongs to the thread that reads from
// it; readPacket blocks that thread until a datagram arrives.
#pragma once

#include "core/QVObject.h"

#include <netinet/in.h>

namespace qv {

class UDPReceiver : public QVObject {
public:
    static constexpr int kMaxPacket = 300;

    UDPReceiver() = default;
    ~UDPReceiver() override;

    // Binds a datagram socket to every local address at port; YES when
    // listening.
    bool listenToPort(int port);
    // Waits for one datagram and puts at most 300 bytes of it, then a NUL,
    // into buffer (at least 301 bytes), which it empties first. Answers the
    // buffer, or null when not listening ("port not active" is printed). A
    // failed read prints " error reading datagram packet" and leaves the
    // buffer empty.
    char* readPacket(char* buffer);
    // Stops listening; null (and "no port to close" printed) when it was not.
    UDPReceiver* stopListening();

private:
    int sock_ = -1;
    sockaddr_in name_{};
    int activePort_ = 0;
};

} // namespace qv
