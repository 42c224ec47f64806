// The application shell: the real launchers, servers and name servers, the
// host-password cache, the controller, its windows and the notification
// receiver, made in dependency order and torn down in reverse (the receiver
// thread first, so no datagram reaches a controller that is gone).
#pragma once

#include "manager/NotificationReceiver.h"
#include "manager/RealPorts.h"
#include "manager/qt/HostPanels.h"
#include "manager/qt/ManagerWindows.h"
#include "manager/qt/ViewList.h"
#include "manager/ScriptRunner.h"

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

    // The open editor windows, in opening order: each enters when it opens
    // and leaves when it is destroyed; the list owns none of them. Class
    // operations, so that windows made without the application object (the
    // tests) keep the same rules. GUI thread only.
    static void addToViewList(OpenView* view);
    // A view not listed is ignored.
    static void removeFromViewList(OpenView* view);
    static std::vector<OpenView*> viewList();
    // Frees the listed views of that database on that host, from the last to
    // the first (the connection to that server was lost).
    static void removeViewsUsing(const std::string& databaseName, const std::string& host);

    // The administration window of the selected database (edit button and
    // menu item).
    void editSelectedDatabase();
    // The view action: a query builder for the selected running database.
    void viewSelectedDatabase();
    // The start-up checks (version, launcher, first-run installation),
    // then finishedLaunching.
    void startUp();
    // Host preferences, the schema report, backup, restore and scripts of
    // the current entry (menu tags 9, 11, 14, 15, 16).
    void preferencesAction();
    void printSchemaAction();
    void backupAction();
    void restoreAction();
    void runScriptAction();
    PreferencesWindow& preferencesWindow();
    // The report of the entry: a new one, or the open one brought forward.
    PrintSchema* openSchemaReport(DatabaseDescriptor& entry);
    // Where the file operations write: the message console.
    ScriptIO fileOperationIO(FILE* out);

    QuorvaleController& controller() { return *controller_; }
    QuorvaleDatabaseWindow& databaseWindow() { return *window_; }
    ConsoleWindow& console() { return *console_; }
    PasswordCache& passwordDictionary() { return passwords_; }

private:
    void addFileMenus();
    // Runs a file operation with its output shown in the message console.
    bool withConsoleOutput(const std::function<bool(const ScriptIO&)>& operation);
    // A file operation on the current running entry: its login, the file
    // panel, the operation; a beep for each failure.
    void fileAction(const char* title, bool save,
                    const std::function<bool(const std::string&, QuorvaleAdvancedConnection&, const ScriptIO&)>&
                        operation);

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
    std::unique_ptr<PreferencesWindow> preferences_;
    std::vector<std::unique_ptr<PrintSchema>> reports_;
    std::unique_ptr<StartWindow> startWindow_;
    std::unique_ptr<InstallWizardWindow> installWindow_;
    std::unique_ptr<StartupChecks> startup_;
    NotificationReceiver receiver_;
    // The list loads' and connection checks' requests, off the GUI thread;
    // stopped before the controller goes.
    std::unique_ptr<ThreadedWork> work_;
    // Told by the client library when an editor's connection is lost: the
    // windows of that database close and the user may check again.
    class LostConnections;
    Ref<LostConnections> lostConnections_;
};

} // namespace qv
