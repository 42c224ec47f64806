// The life of a database server process: the start-up that loads the
// database or recovers it from the master dump and the command log, the
// housekeeping loop (one tick every 5 seconds: idle saves, the timed
// checkpoint, blob removal, table rebuilds, memory clean-up, the end after a
// shutdown request) and the checkpoint itself. main.cpp is the program's
// command line around it; tests drive start() and tick() in process.
//
// Locks: the tick takes deleteBlobLock alone first, then controlLock for its
// checks and the idle save, and msgLock inside controlLock only. The
// checkpoint and the table rebuilds run with controlLock released, under the
// exclusive schema lock (statements wait for it), since the dump waits for
// table write intents and those waits take controlLock themselves.
#pragma once

#include "server/DatabaseFiles.h"
#include "server/QuorvaleComm.h"
#include "server/ServerObject.h"
#include "storage/DocumentServer.h"

#include <atomic>
#include <string>

namespace qv::server {

class ServerProcess {
public:
    // What a start-up that cannot go on reports; the program ends with a
    // non-zero status after the abort message.
    struct StartFailure {
        std::string text;
    };

    // Whether name may be a database name: not empty, not "." or "..", no
    // "/", no blank or control character, no leading "-".
    static bool isValidDatabaseName(const std::string& name);

    // Makes the server object and its locks; registers the database name as
    // service when registerService (false: the name is taken).
    bool connect(const std::string& database, bool registerService = true, const std::string& feedbackPort = {},
                 const std::string& feedbackHost = {});
    // The start-up sequence; false after an abort message (failure()).
    bool start();
    const std::string& failure() const noexcept { return failure_; }

    // One housekeeping tick; false when the process should end now.
    bool tick();
    // The start of the loop (lastOperation, serverHasInitialized); then
    // tick() every 5 seconds until it answers false.
    void beginLoop();
    void runLoop();

    // The shutdown request ("call_terminate").
    void terminate();
    // SIGTERM's handler: the same request, taken up by the loop (the way
    // the launcher and scripts stop a server by its process id).
    static void onStopSignal(int);
    static bool stopSignalled();
    // The checkpoint: a new master dump with safety copies and an empty
    // command log. takeIntents false: the caller holds every table's write
    // intent (the "cleanup" statement). false when the dump could not be
    // written (the command log is kept) or the log not reopened.
    static bool resetLog(bool takeIntents = true);
    // Rebuilds the tables with more than 10000 deleted rows.
    static void cleanupTables();
    // Removes the queued blobs.
    void deleteBlobs();

    ServerObject* server() noexcept { return server_.get(); }
    bool recovered() const noexcept { return recovered_; }

private:
    bool abort(const std::string& text);
    bool loadWithLog();
    int replayCommandLog(const std::string& path);

    std::string database_;
    DatabasePaths paths_;
    Ref<ServerObject> server_;
    Ref<QuorvaleComm> comm_;
    Ref<DocumentServer> documents_;
    std::string failure_;
    bool recovered_ = false;
    bool cleanupOnExit_ = false;
    std::atomic<bool> terminate_{false};
    int tableCleanupTimer_ = 300;
};

} // namespace qv::server
