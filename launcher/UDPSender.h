// The notification broadcast: short texts, each with its terminating NUL, in
// UDP datagrams to the notification address (QV_NOTIFY_ADDRESS, by default
// the limited broadcast 255.255.255.255) at the notification port, where the
// administration applications listen. The texts are listed in
// docs/formats/notifications.md.
//
// Not locked: the owner sends from under its own request lock.
#pragma once

#include "core/QVObject.h"

#include <netinet/in.h>

namespace qv {

class UDPSender : public QVObject {
public:
    UDPSender() = default;
    ~UDPSender() override;

    // Keeps the port; makes the datagram socket and aims it at the
    // notification address and the port. The sender, or null when the socket
    // cannot be made (nothing is printed).
    UDPSender* openSocket(unsigned port);
    // Sends length + 1 bytes of packet (the text and its NUL) in one
    // datagram. packet must hold that many bytes. The sender, or null when
    // there is no socket or the send failed.
    UDPSender* sendPacket(int length, const char* packet);
    // Closes the socket; the port becomes all ones and later sends fail.
    void closeSocket();
    unsigned portNum() const { return portNum_; }

private:
    int sock_ = -1;
    sockaddr_in name_{};
    unsigned portNum_ = ~0u;
    QVObject* delegate_ = nullptr; // kept for the owner; the sender never calls it
};

} // namespace qv
