// The executor pool and the run of one statement.
//
// Waiting clients are served first come, first served: only the client at
// the head of the waiting list may take an executor that comes free. The
// pool grows only when open transactions hold every executor, so that a
// client outside them can still run; it never shrinks.
#include "server/ServerObject.h"

#include "core/Locks.h"
#include "core/ReplicationChannel.h"
#include "executor/executor.h"
#include "net/NetConnection.h"
#include "server/ServerState.h"

#include <algorithm>
#include <cstring>

namespace qv::server {

namespace {

PoolState& pool() {
    static PoolState* state = new PoolState;  // never destroyed: threads may outlive main
    return *state;
}

executor* slot(int i) {
    PoolState& p = pool();
    if (!p.executors[i]) {
        p.executors[i] = make<executor>();
        p.executors[i]->init();
    }
    return p.executors[i].get();
}

} // namespace

PoolState& poolState() { return pool(); }

executor* waitForFreeExecutor(std::unique_lock<std::mutex>& lock) {
    executor* ex = nullptr;
    ServerObject::controlSignal().wait(lock, [&] {
        ex = ServerObject::getFreeExecutor();
        return ex != nullptr;
    });
    return ex;
}

ServerObject::ServerObject() {
    // A client connection that goes with an executor still bound (its
    // transaction was open) gives it back here.
    qv::ServerObject::setExecutorReturn([](QVObject* ex) { freeExecutor(static_cast<executor*>(ex)); });
    // The schema statements' handlers, before the system tables are made;
    // the row and query statements are the executor's own.
    executor::installSchemaStatements();
}

ServerObject::~ServerObject() = default;

void ServerObject::setMaxExecutor(int count) {
    std::lock_guard guard(controlLock());
    pool().maxExecutor = std::clamp(count, 1, kMaxExecutors);
}

int ServerObject::maxExecutor() {
    std::lock_guard guard(controlLock());
    return pool().maxExecutor;
}

executor* ServerObject::getFreeExecutor() {
    PoolState& p = pool();
    executor* answer = nullptr;
    bool allHeldByTransactions = true;
    for (int i = 0; i < p.maxExecutor; ++i) {
        executor* ex = slot(i);
        if (!ex->isLocked()) {
            answer = ex;
            break;
        }
        if (!ex->isTransactionEnabled()) allHeldByTransactions = false;
    }
    if (!answer && allHeldByTransactions && p.maxExecutor < kMaxExecutors) {
        answer = slot(p.maxExecutor);
        ++p.maxExecutor;
    }
    if (answer) {
        answer->execLock();
        answer->transactionEnabled(false);
    }
    return answer;
}

void ServerObject::freeExecutor(executor* ex) {
    if (!ex) return;
    {
        std::lock_guard guard(controlLock());
        ex->execUnlock();
        ex->transactionEnabled(false);
    }
    controlSignal().notify_all();
}

void ServerObject::cleanupExecutors() {
    PoolState& p = pool();
    for (auto& ex : p.executors)
        if (ex) ex->freeBuffer();
    executor::cleanup();
    for (auto& ex : p.executors)
        if (ex) ex->resetBuffer();
}

int ServerObject::taskCount() {
    std::lock_guard guard(controlLock());
    return pool().taskCount;
}

int ServerObject::waitingCount() {
    std::lock_guard guard(controlLock());
    return static_cast<int>(pool().taskList.size());
}

ServerObject::Timers ServerObject::timers() {
    std::lock_guard guard(controlLock());
    return pool().timers;
}

void ServerObject::setResetTime(int seconds) {
    std::lock_guard guard(controlLock());
    pool().timers.resetTime = seconds;
}

void ServerObject::blockIfServerNotInitialized() {
    // Once started, a request passes without the pool's mutex; one that
    // finds it not started (yet, or no longer) waits as before.
    if (pool().started.load(std::memory_order_acquire)) return;
    std::unique_lock lock(controlLock());
    controlSignal().wait(lock, [] { return pool().started.load(); });
}

void ServerObject::setServerStarted(bool started) {
    {
        std::lock_guard guard(controlLock());
        pool().started = started;
    }
    controlSignal().notify_all();
}

bool ServerObject::isServerStarted() { return pool().started.load(); }

namespace {

// Counts the statement in and switches the checkpoint and memory timers off
// (under controlLock).
void statementStarts(PoolState& p) {
    ++p.taskCount;
    p.timers.resetLog = ServerObject::kTimerOff;
    p.timers.resetMemory = ServerObject::kTimerOff;
}

// Counts the statement out and restarts the timers (under controlLock).
void statementEnds(PoolState& p) {
    --p.taskCount;
    p.timers.sinceLastCmd = 0;
    p.timers.resetMemory = ServerObject::kMemoryTimer;
    p.timers.resetLog = p.taskCount == 0 ? p.timers.resetTime : ServerObject::kTimerOff;
}

// The command log and the replication peer get a statement that changed
// data; a failed statement reaches neither. A write statement logged itself
// while it held the table's write lock (the log then has the applied
// order); it is not logged again. The peer is called here, after every lock
// is given back: its answer is waited for over the network.
void logStatement(executor& ex, const char* sql, ClientConn* conn) {
    if (!ex.shouldlog()) return;
    const char* rowId = ex.rowidString();
    const bool logged = ex.loggedApplied();
    if (rowId && *rowId) {
        if (!logged) ServerObject::doCmdLog(sql, rowId);
        ReplicationChannel::replicator()->executeSQL(sql, rowId, conn);
    } else {
        if (!logged) ServerObject::doCmdLog(sql);
        ReplicationChannel::replicator()->executeSQL(sql, conn);
    }
}

// The messages a statement queued (change notifications) go out now. With
// none queued the sender would wake only to sleep again: a thread switch
// per statement for nothing.
void wakeSenderForQueuedMessages() {
    if (qv::ServerObject::queuedMessageBatches() > 0) qv::ServerObject::wakeMessageSender();
}

// The result stream of a statement run for a client over the network. The
// header is not waited for (the client says nothing in its answer): it is
// held by the connection and written in one system call with the first
// chunk or the statement's reply, so a short result costs the server one
// write and the client one wake-up. A header still unanswered when the
// statement ends is given up; its answer, which the client sends with its
// next frame, is dropped. Chunks wait for their answers, as they decide
// whether the query goes on.
class ClientResultChannel final : public ResultChannel {
public:
    explicit ClientResultChannel(NetConnection* connection) noexcept : connection_(connection) {}
    ~ClientResultChannel() override { header_.cancel(); }
    ClientResultChannel(const ClientResultChannel&) = delete;
    ClientResultChannel& operator=(const ClientResultChannel&) = delete;

    void sendHeader(const Dictionary& header) override {
        header_.cancel();
        header_ = connection_->sendAhead(header);
    }
    std::optional<Dictionary> sendChunk(const void* bytes, size_t length) override {
        return connection_->sendData(bytes, length, "more");
    }

private:
    NetConnection* connection_;
    NetConnection::PendingRequest header_;
};

} // namespace

std::optional<Dictionary> ServerObject::localExecute(const char* sql, ClientConn* conn, int* returnResult) {
    if (!sql) sql = "";
    PoolState& p = pool();
    executor* ex = nullptr;
    // Active first: a connection freed from now on keeps its bound executor,
    // row locks and transaction until the mark is cleared below.
    if (conn) conn->setActive(true);
    {
        XQ_lock_mutex(controlLock());
        std::unique_lock lock(controlLock(), std::adopt_lock);
        if (conn) conn->setMessage("");
        ex = conn ? static_cast<executor*>(conn->executorObj()) : nullptr;
        if (!ex) ex = getFreeExecutor();
        if (!ex) {
            const void* ticket = &ex;
            p.taskList.push_back(ticket);
            controlSignal().wait(lock, [&] {
                if (p.taskList.front() != ticket) return false;
                ex = getFreeExecutor();
                return ex != nullptr;
            });
            p.taskList.pop_front();
        }
        statementStarts(p);
    }
    // The next waiting client may find an executor free now.
    controlSignal().notify_all();

    int32_t done = 0;
    if (NetConnection* net = conn ? conn->netConnection() : nullptr) {
        ClientResultChannel channel(net);
        ex->setResultChannel(&channel);
        struct Unset {
            executor* ex;
            ~Unset() { ex->setResultChannel(nullptr); }
        } unset{ex};
        done = ex->execSQL(sql, conn);
    } else {
        done = ex->execSQL(sql, conn);
    }
    if (done == 1) logStatement(*ex, sql, conn);

    std::optional<Dictionary> reply;
    if (returnResult) {
        *returnResult = ex->rowsChanged();
        int32_t length = 0;
        const char* bytes = ex->getBuffer(&length);
        Dictionary d{{"action", "done"}};
        if (bytes && length > 0) {
            d["parameter"] = std::to_string(ex->rowsChanged());
            d["data"] = Value::bytes(std::string(bytes, static_cast<size_t>(length)));
            // A failed statement that still left rows says why it failed.
            if (done != 1) d["error"] = conn ? conn->message() : "";
        } else if (done != 1) {
            d["error"] = conn ? conn->message() : "";
        } else {
            d["parameter"] = std::to_string(ex->rowsChanged());
        }
        reply = std::move(d);
    }

    // An open transaction keeps its executor bound to the client.
    const bool bound = conn && conn->executorObj() == ex;
    {
        MutexHold guard(controlLock());
        if (bound) ex->transactionEnabled(true);
        else {
            ex->execUnlock();
            ex->transactionEnabled(false);
        }
        statementEnds(p);
    }
    if (conn) conn->setActive(false);
    controlSignal().notify_all();
    wakeSenderForQueuedMessages();
    return reply;
}

std::optional<std::string> ServerObject::localExecute(const char* sql, int* returnResult) {
    if (!sql) sql = "";
    PoolState& p = pool();
    executor* ex = nullptr;
    {
        std::unique_lock lock(controlLock());
        ex = waitForFreeExecutor(lock);
        statementStarts(p);
    }
    const int32_t done = ex->execSQL(sql, nullptr);
    if (done == 1) logStatement(*ex, sql, nullptr);
    int32_t length = 0;
    const char* bytes = ex->getBuffer(&length);
    std::optional<std::string> result;
    if (bytes && length > 0) result = std::string(bytes, static_cast<size_t>(length));
    if (returnResult) *returnResult = (done != 1 && !result) ? -1 : ex->rowsChanged();
    {
        std::lock_guard guard(controlLock());
        ex->execUnlock();
        ex->transactionEnabled(false);
        statementEnds(p);
    }
    controlSignal().notify_all();
    wakeSenderForQueuedMessages();
    return result;
}

} // namespace qv::server
