// One logged-in client of a database server: its identity, its client
// message, its result-chunk limit, and its share of the storage engine's
// concurrency control (the row locks it holds, its open transaction, the
// executor bound to it while that transaction is open, its write-intent
// requests, which go through the transaction when there is one).
//
// The identity, the message and the life cycle are core's (ClientConn.cpp).
// The row-lock, write-intent and transaction operations are the storage
// engine's and are defined there (storage/ClientConnLocks.cpp); only
// programs that link the storage engine call them.
//
// Locks: isActive and delayedFree change under the connection's own
// activeLock, so a free that finds the connection active is always
// completed by the end of its statement. The lock list changes only under
// the row-lock mutex (RecordLock::lockControl). Statements of one client run
// one at a time, so the identity, the message, the transaction and the bound
// executor are written by one statement thread at a time.
//
// The password digest is kept for the login check only: nothing logs it or
// sends it in a notification.
#pragma once

#include "core/QVList.h"
#include "core/QVObject.h"

#include <cstdint>
#include <mutex>

namespace qv {

class InterTransaction;
class JoinedRowKeys;
class NetConnection;
class RecordLock;
class Table;
class XQList;
class staticTable;

class ClientConn : public QVObject {
public:
    static constexpr size_t kIdentitySize = 50;  // login, unix login, group, password
    static constexpr size_t kHostSize = 30;      // host name, process id
    static constexpr size_t kMessageSize = 150;  // 149 characters kept
    static constexpr size_t kLockMessageSize = 256;
    static constexpr uint32_t kUnlimitedBuffer = 2147483647;

    ClientConn() = default;
    // Completes a free that dealloc did not (a connection never handed to
    // the network, such as the server's own).
    ~ClientConn() override;

    // --- Identity. Each setter copies its text, cut to its field less one
    // byte; NULL reads as the empty text.
    void setLogin(const char* text);
    const char* login() const noexcept { return login_; }
    void setUnixLogin(const char* text);
    const char* unixLogin() const noexcept { return unixLogin_; }
    void setGroup(const char* text);
    const char* group() const noexcept { return group_; }
    void setPassword(const char* digest);
    const char* password() const noexcept { return password_; }
    void setHost(const char* text);
    const char* hostname() const noexcept { return hostname_; }
    void setProcessID(const char* text);
    const char* processID() const noexcept { return processID_; }

    // The client message: the last message for this client, its first 149
    // characters kept. NULL reads as the empty text.
    void setMessage(const char* text);
    const char* message() const noexcept { return message_; }

    // The result chunk limit in bytes; 0 (never set) reads as 2147483647.
    void setMaxBufferSize(uint32_t bytes) noexcept { maxBufferSize_ = bytes; }
    uint32_t maxBufferSize() const noexcept { return maxBufferSize_ ? maxBufferSize_ : kUnlimitedBuffer; }

    // The client's network connection (not retained); nullptr for the
    // server's own connections.
    void setNetConnection(NetConnection* connection) noexcept { netConnection_ = connection; }
    NetConnection* netConnection() const noexcept { return netConnection_; }

    // Whether this connection holds the exclusive schema lock. Only the
    // schema lock sets it; it is read and written by the one thread that
    // runs this client's statement.
    void setChangeSchema(bool changing) noexcept { isChangingSchema_ = changing; }
    bool isChangingSchema() const noexcept { return isChangingSchema_; }

    // The executor bound while a transaction is open (not owned: it goes
    // back to the server's pool with ServerObject::freeExecutor).
    void setExecutorObj(QVObject* executor) noexcept { executorObj_ = executor; }
    QVObject* executorObj() const noexcept { return executorObj_; }

    // --- Life cycle
    // A statement of this client runs (true) or ended (false). Ending one
    // on a connection whose free was delayed completes the free.
    void setActive(bool active);
    bool isActive();
    bool isDelayedFree();
    // The end of the client (its network connection ended): leaves the
    // server's connection list, then, unless a statement runs, gives the
    // bound executor back, removes every row lock, rolls the transaction
    // back and forgets the network connection. While a statement runs all
    // of that waits for its end (setActive false). The object itself goes
    // with its last reference. A second call does nothing.
    void dealloc();

    // --- Row locks (storage engine). None of them waits: a row locked by
    // anyone is refused at once.
    // Locks the row for this client (not for update): true and "Successfully
    // locked record."; false and "Record already locked by <login>" when it
    // has a lock, this client's own included. message holds
    // kLockMessageSize bytes.
    bool tryToLockRecord(int32_t recordKey, staticTable* table, char* message);
    // Removes this client's lock on the row: true; false when the row has no
    // lock or another client's (which stays).
    bool unlockRecord(int32_t recordKey, staticTable* table);
    // All or nothing: when every joined row has a record key in slot
    // location (not -1) and none of them is locked, each gets a lock for
    // update and the answer is true; else no lock is taken.
    bool tryToLockTempRecords(const JoinedRowKeys& rows, int32_t location, staticTable* table);
    // The same over a list of record keys.
    bool tryToLockRecords(XQList* keys, staticTable* table);
    // Removes every lock taken for update (the statement's SELECT ... FOR
    // UPDATE locks, at the client's next UPDATE outside a transaction).
    bool removeUpdateLocks();
    // Removes every lock of this client.
    bool removeAllLocks();
    // The number of row locks held.
    uint32_t lockCount();
    // Sent by the lock itself, under the row-lock mutex.
    void addLock(RecordLock* lock);
    void removeLock(RecordLock* lock);

    // --- Write intent and write lock (storage engine)
    // Takes the table's write intent: through the open transaction (which
    // keeps it to its end; nothing more when it holds the table already),
    // else straight on the table, waiting in arrival order. false at once
    // when the wait would be a deadlock: a statement error naming the table
    // goes to this client, and the transaction is left as it was.
    bool wantsToWriteLockFor(Table* table);
    // Gives the intent back, unless the transaction keeps it.
    void cancelWantsToWriteFor(Table* table);
    bool obtainWriteLockFor(Table* table);
    void releaseWriteLockFor(Table* table);

    // --- Transaction (storage engine)
    // Rolls back an open transaction and opens a new one.
    InterTransaction* createTransaction();
    // The open transaction (owned), or nullptr. setTransaction does not
    // release the old one: a transaction clears itself when it ends.
    void setTransaction(InterTransaction* transaction) noexcept { interTransaction_ = transaction; }
    InterTransaction* interTransaction() const noexcept { return interTransaction_; }

    // What the storage engine does for a connection that goes: removes its
    // row locks and rolls its transaction back. Installed by the engine
    // when it first gives a connection a lock or a transaction.
    using EngineRelease = void (*)(ClientConn* conn);
    static void setEngineRelease(EngineRelease release);

private:
    void completeFree();

    char unixLogin_[kIdentitySize] = "";
    char login_[kIdentitySize] = "";
    char group_[kIdentitySize] = "";
    char password_[kIdentitySize] = "";
    char processID_[kHostSize] = "";
    char hostname_[kHostSize] = "";
    char message_[kMessageSize] = "";
    std::mutex activeLock_;
    bool isActive_ = false;
    bool delayedFree_ = false;
    bool freed_ = false;
    bool deallocated_ = false;
    QVList lockList_;  // RecordLock, under the row-lock mutex
    InterTransaction* interTransaction_ = nullptr;
    QVObject* executorObj_ = nullptr;
    NetConnection* netConnection_ = nullptr;
    bool isChangingSchema_ = false;
    uint32_t maxBufferSize_ = 0;
};

} // namespace qv
