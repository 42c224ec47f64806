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
// SchemaLock.cpp, ServerLists.cpp, MessageLog.cpp, ServerMessages.cpp,
// CommandLog.cpp, OperationCounter.cpp, Scrambler.cpp); the instance side
// (start-up, requests, housekeeping) adds its own.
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
struct HostSettings;
class NotificationPort;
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
    // first use (owner-only) and flushed after each line; the text is written
    // with the command log's line escape ("\" and newline as "\\" and
    // "\n"), so it can never make two lines; lines of different
    // threads never interleave. When the log cannot be opened the line is
    // dropped and the next call tries again. Answers whether it was written.
    static bool logMessage(const char* text);

    // --- Server messages (ServerMessages.cpp) ----------------------------
    // Every message is cut to 2047 characters, its prefix included. Forms
    // and where each kind goes: docs/formats/server-messages.md.
    //
    // Plain message "&<database>: " + text: message log, system log and the
    // notification queue; the sender is woken at once.
    static void messageNotify(const char* text);
    // The same without the message log (the checkpoint's two messages).
    static void messageNotifyNoLock(const char* text);
    // Typed message "&<database>:<type> - " + text: message log and the
    // queue (sent at the next wake-up of the sender); then conn's client
    // message becomes type + " - " + text (149 characters kept). conn may be
    // NULL.
    static void messageNotify(const char* text, const char* type, ClientConn* conn);
    // Abort "&ABORT - <database>: " + text: message log, then straight to
    // every notification client (a bounded wait each), then a pause of 10
    // seconds so the consoles can show it; the caller ends the process.
    static void messageAbort(const char* text);
    // Change notification: action, table, serverIdentifier(), row id, field
    // and value joined by tabs, at most 499 characters, queued. Nothing
    // outside normal operation or while change notifications are disabled.
    static void changeAction(const char* action, const char* table, const char* vid, const char* field,
                             const char* value);
    // Whether a change notification would reach anyone now: a notification
    // client is registered. The row-change hooks ask first, so a change
    // nobody hears costs no line, no queueing under msgLock and no sender
    // wake-up; a console hears the changes made after it registered.
    static bool changesHeard();
    // Queues a text for the notification clients: appended to the current
    // batch, or to a new one when it does not fit; 11 or more waiting
    // batches wake the sender.
    static void outgoingMessage(const char* text);
    // Wakes the sender thread, which then delivers every waiting batch (the
    // housekeeping loop calls it on each tick).
    static void wakeMessageSender();
    // Starts the one sender thread on the first call; later calls do nothing.
    static void startMessageThread();
    // The start-up's call: starts the sender thread and, when network
    // services are disabled, says so with a plain message. The arguments are
    // not used.
    static void Notify(int port, const char* host, const char* feedbackHost);
    // The body of the sender thread; never returns.
    static void sendMessagesThread();
    // Under msgLock: whether the sender is delivering a list it took, and how
    // many batches wait (the idle clean-up waits until both are nothing).
    static bool isSendingMessages();
    static int queuedMessageBatches();
    // The most batches that wait for the sender. Past it the oldest batch is
    // dropped; the sender's next delivery starts with one line
    // "&<database>: <n> messages dropped" (also in the message log).
    static constexpr uint32_t kMaxQueuedBatches = 1024;

    // Makes port a notification client, for the requester of
    // "call_notificationPort". Only a logged-in client of the "admin" group
    // may register: requesterGroup is its group, NULL when the requester is
    // not logged in. true when a client was made. The request dispatcher
    // makes the port from the requester's callback connection with
    // NotificationComm::portFor (NotificationComm.h).
    static bool call_notificationPort(NotificationPort* port, const char* requesterGroup);

    // The start-up's use of the host settings (StartUpSettings.cpp): the
    // collation lists, with "Using customized sort order." when they are the
    // host's; "DisableEar", with "Notification disabled."; "DisableNet"; and
    // with "LogSQL" the external SQL log, opened after "Opening external log
    // file: <path>", or "Could not open log file -- log aborted." when it
    // cannot be (the server runs on without it). Each text is a plain message.
    static void applyHostSettings(const HostSettings& settings);

    // The host settings "DisableEar" (no change notifications) and
    // "DisableNet", as the start-up read them.
    static void setEarDisabled(bool disabled);
    static bool isEarDisabled();
    static void setNetDisabled(bool disabled);
    static bool isNetDisabled();

    // --- The command log and the external SQL log (CommandLog.cpp) ------
    // Line format, the transaction bracket and the external log:
    // docs/formats/command-log.md. Both logs are created readable by their
    // owner only. Every write is handed to the system at once; a failed write
    // is cut back off the file, so the log never ends in a torn line.
    //
    // Opens the command log for appending (empty: emptied first), closing a
    // log that was open; false when it cannot be opened (the log is then
    // closed). Waits for a transaction bracket that holds the log.
    static bool openCommandLog(const char* path, bool empty);
    static void closeCommandLog();
    static bool isCommandLogOpen();
    // Opens the external SQL log at path for appending; false when it
    // cannot be opened. resetExternalLog empties the open log's file (the
    // checkpoint with backup); false when it is not open or cannot be
    // reopened (it is then closed).
    static bool openExternalLog(const char* path);
    static bool resetExternalLog();
    static void closeExternalLog();
    static bool isExternalLogOpen();

    // What logging one statement did: the line is in the log, no command log
    // is open (nothing logged or counted), or the line or the tick could not
    // be written (the change is then not safely logged, and an abort message
    // says so).
    enum class LogResult { Logged, NotLogging, Failed };
    // Logs one statement as one line: ticks the operation counter, then
    // writes the scrambled line (and the plain entry to the external log).
    static LogResult doCmdLog(const char* statement);
    // The same for a statement and its row-id text on one line.
    static LogResult doCmdLog(const char* statement, const char* rowId);
    // doCmdLog in two steps, so that many statements' lines go out in one
    // write: queueCmdLog ticks the counter and queues the line (rowId may
    // be nullptr) in the order of the calls, which is the order of the
    // lines in the log; awaitCmdLog returns once the line reached the
    // system (writing it, with every line queued before it, when no other
    // thread already did) and answers what doCmdLog would have. Every
    // ticket is awaited, without holding logLock, before its change is
    // acknowledged.
    struct LogTicket {
        uint64_t line = 0;  // 0: nothing queued, result is final
        LogResult result = LogResult::NotLogging;
    };
    static LogTicket queueCmdLog(const char* statement, const char* rowId);
    static LogResult awaitCmdLog(LogTicket ticket);
    // The transaction bracket, all on the committing thread: doCmdLogLock
    // takes logLock (true) unless the command log is closed (false, and the
    // two others then do nothing); doCmdLogNoFlush adds one line without
    // ticking; doLogFlush writes whatever is still held, releases logLock and
    // ticks the counter. The bracket's lines stand together: no other line
    // can fall between them. doLogFlush answers false (and posts an abort
    // message) when the bracket could not be written whole; nothing of it
    // then stays in the log.
    static bool doCmdLogLock();
    static bool doCmdLogNoFlush(const char* statement);
    static bool doLogFlush();
    // Whether a transaction's bracket holds the log.
    static bool isTransactionLogging();

    // --- The operation counter and the index-dirty flag
    // (OperationCounter.cpp) ----------------------------------------------
    // The operation file: docs/formats/operation-file.md. Without a path the
    // counter moves in memory only.
    static void setOperationFilePath(const char* path);
    // Writes operationNumber to the operation file; false (and an abort
    // message) when it could not be written.
    static bool initTickOperation();
    // Marks the database changed since the last save: when operationNumber
    // equals lastOperation, moves it on by one and rewrites the operation
    // file; otherwise nothing. false (and an abort message) when the file
    // could not be written; the counter then stays, and the next tick tries
    // again. Never call it while holding logLock.
    static bool tickOperation();
    static int32_t operationNumber();
    static void setOperationNumber(int32_t number);
    // operationNumber widened with its sign: the stamp of changed rows.
    static int64_t timeStamp();
    // operationNumber at the last save of the housekeeping loop; 0 at
    // process start, -1 from the loop's start to its first save.
    static int32_t lastOperation();
    static void setLastOperation(int32_t number);

    // An index changed since the indexes were last stored; true also ticks
    // the counter (its answer is the tick's).
    static bool setIndexesDirty(bool dirty);
    // true when the flag is set and the field-index layer does not report
    // every index stored since its last change.
    static bool indexesAreDirty();
    // Installed by the field-index layer: whether every index was stored
    // since the last index change. Until one is installed the flag decides.
    using IndexesSavedProbe = bool (*)();
    static void setIndexesSavedProbe(IndexesSavedProbe probe);

    // --- The scrambler (Scrambler.h) --------------------------------------
    // The maps are fixed at build time; initEncription is kept for callers
    // that prepare them explicitly and does nothing more.
    static void initEncription();
    // Map a NUL-terminated text byte for byte into size bytes at buffer
    // (which may be text itself), NUL included. false, buffer untouched,
    // when strlen(text) + 1 bytes do not fit.
    static bool encript(const char* text, char* buffer, size_t size);
    static bool decript(const char* text, char* buffer, size_t size);

    // --- The schema lock (SchemaLock.cpp) --------------------------------
    // Shared use by a statement: waits while a schema change is wanted or
    // running, then counts one more user. A thread that holds a shared use
    // never asks for the exclusive one (it would wait for itself).
    static void obtainSchema();
    // Shared use by a statement of a connection with an open transaction:
    // waits only while a change runs, not while one is merely wanted. The
    // transaction holds write intents that the wanted change may wait for
    // once it runs, so waiting behind the wish could close a cycle; a
    // change that needs intents takes them before it asks for the lock.
    static void obtainSchemaInTransaction();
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

    // Takes conn out of the connection list (under controlLock); nothing
    // when it is not listed. Every connection calls it when it goes.
    static void willFreeClientConnection(ClientConn* conn);
    // Gives an executor that a connection had bound back to the pool that
    // the server process installs (setExecutorReturn); without one there is
    // no pool and nothing happens.
    using ExecutorReturn = void (*)(QVObject* executor);
    static void setExecutorReturn(ExecutorReturn giveBack);
    static void freeExecutor(QVObject* executor);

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
