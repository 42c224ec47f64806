/*
 * Keeps a row lock's two registrations in step: newLock enters it in its table and its
 * connection's list, removeLock takes it out of both. The process-wide mutex they rely on belongs
 * to RowLock.
 */
#include "storage/RecordLock.h"

#include "core/ClientConn.h"
#include "storage/StaticTable.h"

namespace qv {

void RecordLock::lockControl() { RowLock::lockControl().lock(); }
void RecordLock::unlockControl() { RowLock::lockControl().unlock(); }
void RecordLock::initRecordLock() { (void)RowLock::lockControl(); }

RecordLock* RecordLock::newLock(int32_t recordKey, staticTable* table, ClientConn* conn, bool forUpdate) {
    auto* lock = new RecordLock(recordKey, table, conn, forUpdate);
    table->addLock(lock);
    conn->addLock(lock);
    return lock;
}

RecordLock* RecordLock::newLock(int32_t recordKey, staticTable* table, ClientConn* conn) {
    return newLock(recordKey, table, conn, false);
}

void RecordLock::removeLock() {
    tablePointer_->removeLock(this);
    clientConn_->removeLock(this);
}

// Leaves the table's entry alone and drops only the connection's, then the reference.
void RecordLock::forgetTable() {
    clientConn_->removeLock(this);
    release();
}

void RecordLock::removeLocksOfRow(staticTable* table, int32_t recordKey) {
    if (!table || recordKey < 0) return;
    std::lock_guard guard(RowLock::lockControl());
    if (auto* lock = static_cast<RecordLock*>(table->findLock(recordKey))) {
        // Unregistering comes first because removeLock still reads the object's table and
        // connection.
        lock->removeLock();
        lock->release();
    }
}

} // namespace qv
