// The receiver of the notification datagrams (docs/formats/notifications.md)
// on a thread of its own: each datagram is parsed and handed over with the
// sender's address, so that the controller can take only those of hosts it
// knows. The thread waits at most 200 ms per read, so stop() returns soon.
#pragma once

#include "manager/MainWindowRules.h"

#include <atomic>
#include <functional>
#include <thread>

namespace qv {

class NotificationReceiver {
public:
    using Handler = std::function<void(const ParsedDatagram&, const std::string& fromAddress)>;
    NotificationReceiver() = default;
    ~NotificationReceiver() { stop(); }
    NotificationReceiver(const NotificationReceiver&) = delete;
    NotificationReceiver& operator=(const NotificationReceiver&) = delete;

    // Binds the UDP port (every local address) and starts the thread; false
    // when the port cannot be bound (no notifications then).
    bool start(int port, Handler handler);
    void stop();

private:
    void run();
    int sock_ = -1;
    std::atomic<bool> running_{false};
    Handler handler_;
    std::thread thread_;
};

} // namespace qv
