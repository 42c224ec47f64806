// The application shell: the real launchers, servers and name servers, the
// host-password cache, the controller, its windows and the notification
// receiver, made in dependency order and torn down in reverse (the receiver
// thread first, so no datagram reaches a controller that is gone).
#pragma once

#include "manager/NotificationReceiver.h"
#include "manager/RealPorts.h"
#include "manager/qt/ManagerWindows.h"

#include <memory>

namespace qv {

class QuorvaleApp {
public:
    QuorvaleApp();
    ~QuorvaleApp();
    QuorvaleApp(const QuorvaleApp&) = delete;
    QuorvaleApp& operator=(const QuorvaleApp&) = delete;

    // Shows the windows, loads the list and starts the checks and the
    // receiver (on the notification port, QV_NOTIFY_PORT).
    void finishedLaunching();
    // A connected connection for the entry, through the login panel.
    Ref<QuorvaleAdvancedConnection> databaseFrom(DatabaseDescriptor& entry);

    // The administration window of the selected database (edit button and
    // menu item).
    void editSelectedDatabase();
    // The view action: a query builder for the selected running database.
    void viewSelectedDatabase();

    QuorvaleController& controller() { return *controller_; }
    QuorvaleDatabaseWindow& databaseWindow() { return *window_; }
    ConsoleWindow& console() { return *console_; }
    PasswordCache& passwordDictionary() { return passwords_; }

private:
    QvstarterOpener launchers_;
    NetServerLinks servers_;
    NetNameServers nameServers_;
    SteadyClock clock_;
    QtAlerts alerts_;
    QtPasswordPanel panel_;
    QtScheduler scheduler_;
    PasswordCache passwords_;
    ManagerServices services_;
    std::unique_ptr<QuorvaleDatabaseWindow> window_;
    std::unique_ptr<QuorvaleController> controller_;
    std::unique_ptr<ConsoleWindow> console_;
    std::unique_ptr<XQLoginObject> login_;
    NotificationReceiver receiver_;
    // The list loads' and connection checks' requests, off the GUI thread;
    // stopped before the controller goes.
    std::unique_ptr<ThreadedWork> work_;
};

} // namespace qv
