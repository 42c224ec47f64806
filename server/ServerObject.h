// The request side of a database server process: the instance operations
// of the one server object that the request dispatcher (QuorvaleComm.h)
// calls, and the class side they share: the executor pool, the waiting
// clients, the running-statement count and the housekeeping timers.
//
// Files: ExecutorPool.cpp (the pool and the statement run), Login.cpp (the
// login and the user lookup), Requests.cpp (blobs, host name, identifier,
// client message, shutdown request), SystemTables.cpp (a new database's
// system tables).
//
// Locks: controlLock (core) guards the pool's marks, the waiting list, the
// counters, the timers, the started flag and the connection list. It is
// never held while a statement runs, while the command log is written or
// while anything goes to the network. Threads wait on controlSignal with it
// released; controlSignal is broadcast when an executor comes free, when the
// start-up ends and at every housekeeping tick.
#pragma once

#include "core/ClientConn.h"
#include "core/Dictionary.h"
#include "core/ServerObject.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv {
class executor;
class DocumentServer;
}

namespace qv::server {

class ServerObject : public qv::ServerObject {
public:
    static constexpr int kMaxExecutors = 100;
    static constexpr int kTimerOff = -1000;
    static constexpr int kMemoryTimer = 600;
    // The login return codes.
    static constexpr int kLoginStarted = -1;
    static constexpr int kLoginOK = 0;
    static constexpr int kLoginNoUser = 6;

    ServerObject();
    ~ServerObject() override;

    // --- The executor pool (class operations; callers hold controlLock,
    // except the start-up's own statements before requests are served).
    // The pool's size, from the "Executors" setting: above 100 taken as 100,
    // 0 or less as 1.
    static void setMaxExecutor(int count);
    static int maxExecutor();
    // A taken executor, or nullptr when none is free. The pool grows by one
    // (up to 100) only when every executor is held by an open transaction.
    static executor* getFreeExecutor();
    // Clears the executor's taken and held-by-transaction marks; takes
    // controlLock itself.
    static void freeExecutor(executor* ex);
    // The idle memory clean-up of the pool (no statement may run).
    static void cleanupExecutors();
    static void* findConnection() { return nullptr; }
    // Statements running now, and clients waiting for an executor.
    static int taskCount();
    static int waitingCount();

    // --- Timers of the housekeeping loop (-1000: off), under controlLock.
    struct Timers {
        int resetLog = kTimerOff;      // TIME_resetLog
        int resetMemory = kTimerOff;   // TIME_resetMemory
        int sinceLastCmd = 1;          // TIME_sinceLastCmd, the idle-tick flag
        int resetTime = kTimerOff;     // RESET_TIME, the "CleanupTime" setting
    };
    static Timers timers();
    static void setResetTime(int seconds);

    // --- The start-up gate
    // Waits until the housekeeping loop has started (setServerStarted).
    static void blockIfServerNotInitialized();
    static void setServerStarted(bool started);
    static bool isServerStarted();

    // --- Statements
    // Runs one client statement and answers its reply dictionary ("action"
    // "done" with "parameter" and "data", or "error"), or nothing without
    // returnResult. *returnResult receives the rows affected.
    std::optional<Dictionary> localExecute(const char* sql, ClientConn* conn, int* returnResult);
    std::optional<Dictionary> call_executeSQL(const char* sql, int* worked, ClientConn* conn) {
        return localExecute(sql, conn, worked);
    }
    // The same without a client: the result bytes, or nothing when there
    // are none; *returnResult receives the rows affected, -1 when the
    // statement failed without result bytes.
    std::optional<std::string> localExecute(const char* sql, int* returnResult);

    // --- Login
    // The new logged-in client connection, or nullptr; *returnCode gets 0,
    // or 6 when no single user matches.
    Ref<ClientConn> call_register(const char* login, const char* password, const char* userlogin, const char* host,
                                  const char* database, const char* processId, int* returnCode);
    // Whether exactly one row of _SYS_USERS has this login and digest; its
    // group then goes into group.
    bool findUserExecute(const char* login, const char* digest, std::string& group);
    // The password digest (core/Digest.h) and its character weights.
    static std::string makePW(const char* password);
    static int map(char c);
    // A connection for the server's own statements: login and group
    // "admin", no password, no network connection.
    static Ref<ClientConn> internalConnection();

    // --- Blobs and small requests
    // The blob store (set by the start-up).
    void setDocumentServer(DocumentServer* store) { documentServer_ = store; }
    DocumentServer* getDocumentServer() const noexcept { return documentServer_; }
    Dictionary call_getFile(const char* key);
    bool call_removeFile(const char* key);
    // Stores under key, or under a new key when key is NULL; the key, or
    // nothing when the store refused.
    std::optional<std::string> call_insertFile(const char* key, const void* contents, size_t size);
    std::string call_hostName() const { return currentHost(); }
    std::string call_serverID() const { return serverIdentifier(); }
    std::string call_message(ClientConn* conn) const { return conn ? conn->message() : ""; }
    // The shutdown request: calls the handler the program installed.
    void call_terminate();
    void setTerminateHandler(std::function<void()> handler) { terminate_ = std::move(handler); }

    // --- The remote proxy service. No request reaches it; it is kept so
    // that a proxy of a later version finds every operation it calls.
    int connectRemoteServer(const char* server, const char* host, const char* senderPort);
    void proxyRemoteServerName(const char*) {}
    // Both only take and release controlLock.
    void removeProxy(const char* name);
    void proxyDeliveredMessage(const char* message);
    // Only switches the memory timer off and back to 600 seconds.
    void proxyInsertFile(const char* key, const void* contents, size_t size, const char* keyValue);
    // Runs the statement without a client connection; the result bytes.
    std::optional<std::string> proxyExecuteSQL(const char* sql, const char* proxy);

    // --- System tables
    // Creates the four system tables, their rights and the first user in
    // a new database, each statement logged before it runs. false when no
    // executor was free.
    bool createSystemTables();
    // Remakes _SYS_TABLES and _SYS_RELATIONSHIP (the relationships are lost)
    // and refills _SYS_TABLES with the rows of every column of every table
    // in the table list, in list and column order, the system tables
    // included; after a master dump of an older form was loaded. Nothing of
    // it goes to the command log. false when no executor was free.
    bool rebuildSystemTables();
    bool updateBackupProcedure() { return true; }

    // The statements createSystemTables runs, in order.
    static const std::vector<std::string>& systemTableStatements();
    // The statements rebuildSystemTables runs before it refills _SYS_TABLES.
    static const std::vector<std::string>& systemTableRemakeStatements();

private:
    DocumentServer* documentServer_ = nullptr;
    std::function<void()> terminate_;
};

} // namespace qv::server
