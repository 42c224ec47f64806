// The storage engine's side of a client connection (core/ClientConn.h): its
// row locks, its write-intent requests and its transaction.
#include "core/ClientConn.h"

#include "core/Locks.h"
#include "core/ServerObject.h"
#include "storage/InterTransaction.h"
#include "storage/RecordLock.h"
#include "storage/StaticTable.h"
#include "storage/XQList.h"

#include <cstdio>
#include <vector>

namespace qv {

namespace {
// The end of a connection, as far as the engine is concerned.
void releaseEngineState(ClientConn* conn) {
    conn->removeAllLocks();
    if (InterTransaction* transaction = conn->interTransaction()) transaction->release();
}

// Called before a row lock or a transaction is made here, so the release hook is in place before a
// connection has anything to let go of. The once flag makes repeated calls harmless.
void installEngineRelease() {
    static std::once_flag installed;
    std::call_once(installed, [] { ClientConn::setEngineRelease(&releaseEngineState); });
}

// All or nothing over a set of record keys, under the row-lock mutex.
bool lockAll(ClientConn* conn, const std::vector<int32_t>& keys, staticTable* table) {
    if (!table) return false;
    std::lock_guard guard(RowLock::lockControl());
    // The first pass only checks, so a refusal leaves nothing to undo, and the mutex held over
    // both passes keeps another client from taking a key in between. A key of -1 or a row already
    // locked, even by this client, refuses the whole set; an empty set succeeds.
    for (int32_t key : keys) {
        if (key == -1 || table->findLock(key)) return false;
    }
    installEngineRelease();
    // Keys 7, 9, 7 with no row locked give two locks: the second 7 finds the one just made.
    for (int32_t key : keys) {
        // A key may repeat in a join; one lock covers it.
        if (!table->findLock(key)) RecordLock::newLock(key, table, conn, true);
    }
    return true;
}
} // namespace

// Neither this nor removeLock takes the mutex; the list is read under RowLock::lockControl, so
// callers must hold that.
void ClientConn::addLock(RecordLock* lock) { lockList_.addObject(lock); }
void ClientConn::removeLock(RecordLock* lock) { lockList_.removeListObject(lock); }

uint32_t ClientConn::lockCount() {
    std::lock_guard guard(RowLock::lockControl());
    return lockList_.count();
}

// A row this client already holds is refused as well, with its own login in the message. The
// buffer must have room for kLockMessageSize bytes; it is written on both outcomes, except when an
// argument is null.
bool ClientConn::tryToLockRecord(int32_t recordKey, staticTable* table, char* message) {
    if (!table || !message) return false;
    std::lock_guard guard(RowLock::lockControl());
    if (auto* held = static_cast<RecordLock*>(table->findLock(recordKey))) {
        std::snprintf(message, kLockMessageSize, "Record already locked by %s", held->clientConn()->login());
        return false;
    }
    installEngineRelease();
    RecordLock::newLock(recordKey, table, this);
    std::snprintf(message, kLockMessageSize, "Successfully locked record.");
    return true;
}

bool ClientConn::unlockRecord(int32_t recordKey, staticTable* table) {
    if (!table) return false;
    std::lock_guard guard(RowLock::lockControl());
    auto* held = static_cast<RecordLock*>(table->findLock(recordKey));
    // Only the client's own lock: another client's lock stays.
    if (!held || held->clientConn() != this) return false;
    held->removeLock();
    held->release();
    return true;
}

// The location is the slot of the joined row whose keys are wanted. One row with that slot empty
// gives -1, and then nothing is locked.
bool ClientConn::tryToLockTempRecords(const JoinedRowKeys& rows, int32_t location, staticTable* table) {
    std::vector<int32_t> keys;
    keys.reserve(static_cast<size_t>(rows.count()));
    for (int32_t i = 0; i < rows.count(); ++i) keys.push_back(rows.recordLocation(i, location));
    return lockAll(this, keys, table);
}

bool ClientConn::tryToLockRecords(XQList* list, staticTable* table) {
    if (!list) return false;
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < list->count(); ++i) keys.push_back(list->locationAt(i));
    return lockAll(this, keys, table);
}

bool ClientConn::removeUpdateLocks() {
    std::lock_guard guard(RowLock::lockControl());
    // Locks not meant to end with an update are stepped over. With keep, drop, drop in the list, i
    // moves to 1, the second lock leaves, the third slides to 1 and leaves too, and the walk ends
    // at count 1.
    for (uint32_t i = 0; i < lockList_.count();) {
        auto* lock = static_cast<RecordLock*>(lockList_.objectAt(i));
        if (!lock->releaseAfterUpdate()) {
            ++i;
            continue;
        }
        lock->removeLock();  // leaves the list: the walk goes on at i
        lock->release();
    }
    return true;
}

bool ClientConn::removeAllLocks() {
    std::lock_guard guard(RowLock::lockControl());
    // Ends only because removeLock shortens the list each round; release comes after it, since the
    // lock is still used until then.
    while (lockList_.count() > 0) {
        auto* lock = static_cast<RecordLock*>(lockList_.objectAt(lockList_.count() - 1));
        lock->removeLock();
        lock->release();
    }
    return true;
}

bool ClientConn::wantsToWriteLockFor(Table* table) {
    if (!table) return false;
    InterTransaction* transaction = interTransaction_;
    // A false answer counts as success, and the table is not asked again.
    if (transaction && !transaction->addWantsToWriteTable(table)) return true;
    if (table->fwantsToWrite(this)) return true;
    // The table was noted before its intent was asked for, so a refusal takes the note back and
    // the transaction does not list an intent it never got.
    if (transaction) transaction->forgetWantsToWriteTable(table);
    char text[200];
    std::snprintf(text, sizeof text,
                  "Deadlock: the write intent of table '%s' is held by a client that waits for this one.",
                  table->getTableName());
    ServerObject::messageNotify(text, "SQL ERROR", this);
    return false;
}

void ClientConn::cancelWantsToWriteFor(Table* table) {
    if (!table) return;
    // Inside a transaction, its false answer leaves the table's intent standing; without one, the
    // intent is cancelled at once.
    if (interTransaction_ && !interTransaction_->cancelWriteLock(table)) return;
    table->cancelWantsToWrite();
}

bool ClientConn::obtainWriteLockFor(Table* table) { return table && table->fobtainWriteLock(); }
void ClientConn::releaseWriteLockFor(Table* table) {
    if (table) table->releaseWriteLock();
}

InterTransaction* ClientConn::createTransaction() {
    // A connection keeps one transaction at a time, so the former one is released before its
    // pointer is overwritten. The pointer returned is the one stored here, and a later call
    // releases it in turn.
    if (interTransaction_) interTransaction_->release();
    installEngineRelease();
    auto* transaction = new InterTransaction;
    transaction->setClientConn(this);
    interTransaction_ = transaction;
    return transaction;
}

} // namespace qv
