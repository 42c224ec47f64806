// The launcher daemon of a host (program qvstarter): serves the launcher
// protocol (docs/formats/launcher.md) for the host's databases, starts their
// servers, keeps the host password, the autostart list and the host settings
// file, and announces the host to the name server.
//
// Locks: commLock serialises the protocol's operations; duplicating and
// moving a database release it around their long copies (the database and
// its new name are marked busy meanwhile, so every other operation on them
// answers "failed") and take it again before they touch the entry list. The
// notification sender is used only under commLock. pingRegent takes no lock.
#pragma once

#include "launcher/LauncherLists.h"
#include "launcher/UDPSender.h"
#include "net/NetConnection.h"
#include "net/ThreadLock.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class qvStarterController : public NetDelegate {
public:
    // The one controller: keycount 0, the notification sender opened on the
    // notification port (absent when its socket cannot be made).
    qvStarterController();
    ~qvStarterController() override;

    static qvStarterController* globalObject();

    // The start-up; never returns. A second launcher of the host prints
    // "qvstarter already running\n" and ends with status 0.
    [[noreturn]] void runConnection();
    // The address of a running name server, or nothing.
    std::optional<std::string> nameserverExists();
    // Announces this host to the name server ("qvstarterConnectHost").
    void pingRegent();
    // Starts the servers of the autostart list (commLock held).
    void doAutoStart();

    // ---------------------------------------------------- password
    // YES when password is the host password; every password passes on a
    // host without a password file.
    bool verifyPassword(const char* password);
    bool checkPassword(const char* password) { return verifyPassword(password); }
    // Stores the new password's digest (file "password", mode 0600, replaced
    // whole); NO for a wrong old password or when it cannot be written.
    bool setPasswordTo(const char* newPassword, const char* oldPassword);

    // ---------------------------------------------------- autostart
    // YES when the password passed.
    bool setAutoStart(int flag, const char* database, const char* password);
    const std::vector<std::string>& autostartArray();
    void loadAutoStart();
    void saveAutoStart();

    // ---------------------------------------------------- host settings
    // Writes "QvDefaults" whole; YES when it was written.
    bool setDatabasePreferences(const std::string& bytes);
    std::optional<std::string> getDatabasePreferences();

    // ---------------------------------------------------- servers
    // Starts "<installation>/bin/Quorvale <name>" in the installation
    // directory without waiting for it; YES when it was started.
    bool startDatabase(const char* name, const char* password, const char* callBack, const char* onHost);

    // ---------------------------------------------------- directories
    // The operations that change directories check the name (DatabaseName.h)
    // and the password first and answer NO (nothing) without any change.
    std::optional<std::string> newDatabase(const char* name, const char* password);
    bool duplicateDatabase(const char* name, const char* newName, const char* password);
    bool renameDatabase(const char* name, const char* newName, const char* password);
    bool moveDatabase(const char* name, const char* sourcePassword, const char* toHost, const char* destPassword);
    bool receiveNewDatabase(const char* name, const char* password, std::string_view archive);
    bool deleteDatabase(const char* name, const char* password);
    const std::vector<DatabaseEntry>& databaseListForHost();
    std::vector<DatabaseEntry> loadDatabasesFromDisk();
    bool localRemoveDatabase(const std::string& name);
    bool localRenameDatabase(const std::string& name, const std::string& to);

    // ---------------------------------------------------- delegate
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection* sender) override;
    // With commLock held.
    std::optional<Dictionary> deliverLockedCommunication(const Dictionary& request, NetConnection* sender);
    void startCommunication(NetConnection*) override {}
    void endCommunication(NetConnection*) override {}
    void cleanupAfterMessage() override {}
    bool lazyreconnect() override { return false; }
    bool reconnect() override { return false; }

private:
    DatabaseEntry newEntry(const std::string& name);
    void broadcast(const std::string& text);
    void broadcastRefresh();
    // A name that may be operated on now: valid, not busy.
    bool available(const char* name) const;
    // YES when a server of that database is registered on this host, or when
    // the name server cannot tell.
    bool serverRunning(const std::string& name);
    bool launchServer(const std::string& name);

    std::optional<std::vector<DatabaseEntry>> databaseArray_;
    std::optional<std::vector<std::string>> autostartArray_;
    int keycount_ = 0;
    ThreadLock commLock_;
    // Databases being duplicated or moved, and the names copies go to.
    std::set<std::string> busy_;
    Ref<UDPSender> udpSender_;
    std::string hostName_;
};

} // namespace qv
