// A row lock: one row of one stored table marked as locked by one client
// connection, either on request (LOCK RECORD, not for update) or for the
// rows a SELECT ... FOR UPDATE found (for update). Row locks are advisory:
// they refuse other locks, not UPDATE or DELETE.
//
// The table indexes its locks by record key (staticTable::findLock) and
// holds a reference; the connection lists its own (ClientConn::addLock).
// Invariant: a lock is in its table's lock table exactly while it is in its
// connection's list, and a table holds at most one lock per record key.
//
// Locks, in order: the process-wide row-lock mutex (lockControl) around
// every creation, lookup and removal of row locks, then the table's
// controlLock around its lock table.
#pragma once

#include "storage/RowLock.h"

#include <cstdint>

namespace qv {

class ClientConn;
class staticTable;

// The joined rows of a search, as far as row locks need them: the record
// key of each row in one table slot (-1 for an empty slot).
class JoinedRowKeys {
public:
    virtual ~JoinedRowKeys() = default;
    virtual int32_t count() const = 0;
    virtual int32_t recordLocation(int32_t row, int32_t slot) const = 0;
};

class RecordLock final : public RowLock {
public:
    // Takes and releases the process-wide row-lock mutex.
    static void lockControl();
    static void unlockControl();
    // Kept for callers that make the mutex explicitly; it exists from the
    // first use on.
    static void initRecordLock();

    // Makes a lock and registers it with the table and the connection; the
    // caller holds lockControl and has checked that the row has no lock.
    // The connection's list holds the lock's first reference.
    static RecordLock* newLock(int32_t recordKey, staticTable* table, ClientConn* conn, bool forUpdate);
    static RecordLock* newLock(int32_t recordKey, staticTable* table, ClientConn* conn);

    // Removes every lock on the row (the row is deleted: a record key handed
    // out again is never born locked). Takes lockControl itself.
    static void removeLocksOfRow(staticTable* table, int32_t recordKey);

    int32_t recordLocation() const override { return recordLocation_; }
    staticTable* tablePointer() const noexcept { return tablePointer_; }
    ClientConn* clientConn() const noexcept { return clientConn_; }
    bool releaseAfterUpdate() const noexcept { return forUpdate_; }

    // Takes the lock out of its table and its connection's list, under
    // lockControl held by the caller, who then releases the lock.
    void removeLock();
    void forgetTable() override;

private:
    RecordLock(int32_t recordKey, staticTable* table, ClientConn* conn, bool forUpdate)
        : recordLocation_(recordKey), tablePointer_(table), clientConn_(conn), forUpdate_(forUpdate) {}

    int32_t recordLocation_;
    staticTable* tablePointer_;  // not retained
    ClientConn* clientConn_;     // not retained
    bool forUpdate_;
};

} // namespace qv
