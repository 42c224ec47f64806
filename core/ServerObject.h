// The one server object of a database server process.
//
// Its class side, declared here, is the process's server-wide state that
// every part of the server reaches without a reference: the database name and
// the start-up flags, the distributed seed, the schema lock, the lists of
// open tables and of views, the per-database settings store, the blob
// deletion queue and the server-wide locks. All of it lives as long as the
// process. Locks and their order: core/README.md.
//
// Each group is implemented in a file of its own (ServerObject.cpp,
// SchemaLock.cpp, ServerLists.cpp); the instance side (start-up, requests,
// housekeeping) and the further services (messages, command log) add theirs.
//
// Memory zones are not emulated (docs/DESIGN.md): objects the server keeps
// in its table and garbage zones are made with the standard allocator, so no
// zone handle exists.
#pragma once

#include "core/QVObject.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

class ClientConn;
class QVList;
class QVStorage;
class XQDefaults;

class ServerObject : public QVObject {
public:
    ServerObject() = default;

    // --- The server-wide locks ------------------------------------------
    // They exist from the first use on, so no request can meet a lock that
    // is not there yet.
    static std::mutex& operationTickLock();
    static std::mutex& tableListLock();
    // Guards the schema counters, the executor pool, the running-statement
    // count, waiting clients, timers and the connection list.
    static std::mutex& controlLock();
    static std::mutex& viewLock();
    static std::mutex& logLock();
    static std::mutex& msgLock();
    static std::mutex& deleteBlobLock();
    // The message sender waits on msgSignal under msgLock; requests waiting
    // for an executor or for the start-up wait on controlSignal under
    // controlLock.
    static std::condition_variable& msgSignal();
    static std::condition_variable& controlSignal();

    // Makes the lists and texts of the start-up: the connection list, the
    // host name (currentHost) and the server identifier text. The start-up
    // runs it before the process registers its service name.
    void initAction();
    // This machine's host name, at most 39 characters; empty before
    // initAction.
    const char* currentHost() const noexcept { return currentHost_; }

    // --- Identity and start-up flags (ServerObject.cpp) -----------------
    // The one server object; the start-up sets it first thing.
    static ServerObject* globalObject();
    static void setGlobalObject(ServerObject* server);
    // The database name of the process (at most 51 characters); empty
    // before the start-up sets it.
    static const char* databaseName();
    static void setDatabaseName(const char* name);
    // "host_pid" of this process once initAction ran, else empty: the third
    // field of change notifications and the answer of "call_serverID".
    static const char* serverIdentifier();

    // Off during the start-up checks and command-log replay, on in service:
    // while off, no change notifications, blob deletions or journal writes.
    static bool isNormalOperation();
    static void setNormalOperation(bool on);

    // Whether searches create missing field indexes on matched fields.
    static void setTrainIndex(bool on);
    static bool trainIndex();

    // Reads the first byte of the marker file at path; when it is a letter
    // or digit it becomes the distributed seed, distributed row ids are
    // switched on and the server seed becomes minus the byte's position in
    // "a".."z", "0".."9", "A".."Z". true when that happened; a missing or
    // empty file, or any other first byte, changes nothing.
    static bool checkDistributedFile(const char* path);
    static bool isDistributed();
    static char distributedChar();
    // The server seed number.
    static void setServerID(int32_t id);
    static int32_t serverID();

    // The database's settings store, made and read on first use.
    static XQDefaults* defaultObject();

    // --- The message log (MessageLog.cpp) --------------------------------
    // Appends text as one line to "<root>/logs/<database>.xqlog", opened on
    // first use (owner-only) and flushed after each line; lines of different
    // threads never interleave. When the log cannot be opened the line is
    // dropped and the next call tries again. Answers whether it was written.
    static bool logMessage(const char* text);

    // --- The schema lock (SchemaLock.cpp) --------------------------------
    // Shared use by a statement: waits while a schema change is wanted or
    // running, then counts one more user. A thread that holds a shared use
    // never asks for the exclusive one (it would wait for itself).
    static void obtainSchema();
    // One shared user less; a release with no user counted is ignored.
    static void releaseSchema();
    // Exclusive use: returns at once when conn already holds it; else waits
    // until no other change is wanted, marks the change wanted (new shared
    // users now wait) and conn as its holder, then waits until the shared
    // users have ended. conn may be NULL (the server's own work).
    static void wantsToChangeSchema(ClientConn* conn);
    // Gives the exclusive use back and clears conn's mark; a conn that does
    // not hold it is ignored, NULL always clears the wish.
    static void releaseChangeSchema(ClientConn* conn);
    // Current counts, for the housekeeping and tests.
    static int threadsUsingSchema();
    static bool isSchemaChangeWanted();

    // --- Lists and the blob deletion queue (ServerLists.cpp) ------------
    // The open tables, made on first use. Statements walk it without its
    // lock: it changes only at start-up, under the exclusive schema lock, or
    // while no statement runs; whoever changes it holds lockTableList.
    static QVList* tableList();
    static void lockTableList();
    static void unlockTableList();
    // The view definitions, made on first use; read and changed under
    // lockViewList.
    static QVList* viewList();
    static void lockViewList();
    static void unlockViewList();
    // Marks the views changed, so that the next save writes the views file.
    static void setDirtyViewList();
    // Whether the views changed since the last call; clears the mark.
    static bool takeDirtyViewList();
    // The logged-in client connections in login order (not retained),
    // guarded by controlLock; made by initAction or on first use.
    static QVList* connectionList();

    // Queues an 8-character blob key for deletion at the next housekeeping
    // tick. Nothing for NULL, another length, or outside normal operation
    // (start-up and replay never delete blobs).
    static void markBlobForDelete(const char* key);
    // Takes the whole queue (20-byte zero-filled slots, one key each) and
    // leaves it empty; nullptr when nothing was ever queued.
    static Ref<QVStorage> takeBlobDeleteQueue();

private:
    char currentHost_[40] = "";
};

} // namespace qv
