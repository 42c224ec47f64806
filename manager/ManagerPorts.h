// What the administration application's rules reach outside themselves: a
// host's launcher, a database server, a name server, the host-password panel,
// the clock and the timers. The program gives the real ones (RealPorts.h);
// the tests give small stand-ins.
#pragma once

#include "launcher/LauncherLists.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// One connection to one host's launcher, made for one operation.
class LauncherLink {
public:
    virtual ~LauncherLink() = default;
    virtual bool startDatabase(const std::string& name, const std::string& password, const std::string& callBack,
                               const std::string& onHost) = 0;
    virtual bool duplicateDatabase(const std::string& name, const std::string& newName,
                                   const std::string& password) = 0;
    virtual bool renameDatabase(const std::string& name, const std::string& newName,
                                const std::string& password) = 0;
    virtual bool moveDatabase(const std::string& name, const std::string& sourcePassword, const std::string& toHost,
                              const std::string& destPassword) = 0;
    virtual bool deleteDatabase(const std::string& name, const std::string& password) = 0;
    virtual std::optional<std::string> newDatabase(const std::string& name, const std::string& password) = 0;
    virtual std::optional<std::vector<DatabaseEntry>> databaseListForHost() = 0;
    virtual std::optional<std::vector<std::string>> autostartArray() = 0;
    virtual bool checkPassword(const std::string& password) = 0;
    virtual bool setPasswordTo(const std::string& newPassword, const std::string& oldPassword) = 0;
    virtual bool setAutoStart(bool flag, const std::string& name, const std::string& password) = 0;
};

class LauncherOpener {
public:
    virtual ~LauncherOpener() = default;
    // Null when the launcher of that address cannot be reached.
    virtual std::unique_ptr<LauncherLink> open(const std::string& address) = 0;
};

// What a server connection reports back, on the network's threads.
class ServerEvents {
public:
    virtual ~ServerEvents() = default;
    virtual void serverMessage(const std::string& text) = 0;
    virtual void serverClosed() = 0;
};

// The connection of one entry to its database server.
class ServerLink {
public:
    virtual ~ServerLink() = default;
    // Connects (closing a previous connection). events outlives the link.
    virtual bool connect(const std::string& database, const std::string& address, ServerEvents* events) = 0;
    // The "result" of "isReady", waiting at most seconds; nothing without a
    // reply. Once ready the link logs in (login, password) and registers for
    // the server's messages, which only an "admin" login is given.
    virtual std::optional<std::string> isReady(double seconds, const std::string& login,
                                               const std::string& password) = 0;
    virtual void terminate() = 0;
    virtual void invalidate() = 0;
};

class ServerLinkFactory {
public:
    virtual ~ServerLinkFactory() = default;
    virtual std::unique_ptr<ServerLink> make() = 0;
};

// One name-server connection of the host list.
class NameServerLink {
public:
    virtual ~NameServerLink() = default;
    // The "result" of "hostList" / "didPortsChange"; nothing without one.
    virtual std::optional<std::string> hostList() = 0;
    virtual std::optional<std::string> didPortsChange() = 0;
    // The name server's address (datagrams from it are taken).
    virtual std::string peerAddress() = 0;
};

class NameServerOpener {
public:
    virtual ~NameServerOpener() = default;
    // Connects to the name server of host ("*": any) and asks it to watch
    // port changes; null when none answers.
    virtual std::unique_ptr<NameServerLink> open(const std::string& host) = 0;
};

// The host-password panel: the typed password, nothing when cancelled.
class HostPasswordPanel {
public:
    virtual ~HostPasswordPanel() = default;
    virtual std::optional<std::string> ask(const std::string& host) = 0;
};

// Read by the entries' threads too: thread-safe.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() = 0;  // seconds
};

// Named one-shot timers on the main thread: scheduling a name cancels its
// pending run.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void schedule(const std::string& name, double seconds, std::function<void()> action) = 0;
};

} // namespace qv
