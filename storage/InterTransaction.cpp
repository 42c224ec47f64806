/*
 * Collects a client's changes in a queue and carries them out together at commit. A change made by
 * newWithRecords goes through addCommitObject, which strips rows that are already to be deleted,
 * runs checkChange and appends it to commitList_. commit() then walks that list three times in the
 * same order: for the command log, for the replication channel and, under the write locks, for the
 * tables. Nested levels are only remembered lengths of the list. The destructor does the cleaning
 * up for a rollback and for a finished commit alike.
 */
#include "storage/InterTransaction.h"

#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/ReplicationChannel.h"
#include "core/ServerObject.h"
#include "storage/FieldIndex.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qv {

namespace {
// The mutex is never destroyed, so a transaction that ends while static objects are being torn
// down can still lock it.
std::mutex& transCountLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// Atomic because activeTransaction and transactionCount read it without taking the mutex.
std::atomic<int32_t> transactionCounter{0};

// The rows of an update as the unique check needs them.
class KeyRows final : public UpdatedRows {
public:
    explicit KeyRows(const std::vector<int32_t>& keys) : keys_(keys) {}
    int32_t count() const override { return static_cast<int32_t>(keys_.size()); }
    // An update can have no rows left when earlier queued deletes removed them all; -1 then stands
    // for no location.
    int32_t firstRecordLocation() const override { return keys_.empty() ? -1 : keys_.front(); }

private:
    // Borrowed, not copied: the change that owns the list must outlive this object, as it does in
    // checkChange.
    const std::vector<int32_t>& keys_;
};
} // namespace

// --- InterTransChange -------------------------------------------------

InterTransChange::InterTransChange(std::vector<int32_t> records, int32_t changeType, std::unique_ptr<ValueList> info,
                                   const char* sql, staticTable* table, const char* rowidString)
    : recordList_(std::move(records)), changeInfo_(std::move(info)), insertTable_(table), changeType_(changeType),
      sql_(sql ? sql : ""), rowId_(rowidString ? rowidString : "") {}

// The queue holds the only reference, so the returned pointer is borrowed from the transaction. On
// a refusal addCommitObject has already released the change, which is why nullptr is returned and
// not the dead pointer.
InterTransChange* InterTransChange::newWithRecords(std::vector<int32_t> records, InterTransaction* transaction,
                                                   int32_t changeType, std::unique_ptr<ValueList> info, const char* sql,
                                                   staticTable* table, const char* rowidString) {
    auto* change = new InterTransChange(std::move(records), changeType, std::move(info), sql, table, rowidString);
    return transaction->addCommitObject(change) ? change : nullptr;
}

// The remaining keys keep their order, and keys that are not in the list are passed over: 4, 7, 9
// without 7 and 8 leaves 4, 9.
void InterTransChange::dropRows(const std::vector<int32_t>& deleted) {
    for (int32_t key : deleted) {
        auto it = std::find(recordList_.begin(), recordList_.end(), key);
        if (it != recordList_.end()) recordList_.erase(it);
    }
}

bool InterTransChange::commitToLog() const { return ServerObject::doCmdLogNoFlush(sqlstatement().c_str()); }

bool InterTransChange::commitChanges() {
    ServerObject::tickOperation();
    staticTable* table = insertTable_;
    if (!table || !table->getElementList()) return false;
    ValueList* values = changeInfo_.get();
    bool ok = true;
    switch (changeType_) {
    case kUpdate:
    case kDelete:
        // A missing or failing row makes the result false but does not stop the loop. A list
        // emptied by dropRows changes nothing and counts as success.
        for (int32_t key : recordList_) {
            staticRecord* row = table->getElementList()->findRecord(key);
            if (!row) {
                ok = false;
                continue;
            }
            if (changeType_ == kUpdate) {
                // The call stands left of && so that it still runs after an earlier row has
                // failed.
                ok = row->updateUsing(values) != nullptr && ok;
                row->unlock();
            } else {
                ok = row->deleteRecord(values) != nullptr && ok;
            }
        }
        break;
    case kInsert:
        ok = table->addRecord(values) != nullptr;
        break;
    default:
        break;  // an unknown kind changes nothing
    }
    return ok;
}

// --- InterTransaction ------------------------------------------------

void InterTransaction::incrementTransaction() {
    std::lock_guard guard(transCountLock());
    transactionCounter.fetch_add(1);
}

void InterTransaction::decrementTransaction() {
    std::lock_guard guard(transCountLock());
    // The test and the subtraction share one lock, so two callers that both see 1 cannot take the
    // count below zero.
    if (transactionCounter.load() > 0) transactionCounter.fetch_sub(1);
}

bool InterTransaction::activeTransaction() { return transactionCounter.load() != 0; }
int32_t InterTransaction::transactionCount() { return transactionCounter.load(); }

InterTransaction::InterTransaction() { incrementTransaction(); }

InterTransaction::~InterTransaction() {
    // The connection is cleared only while it still points here, so that a different transaction
    // set on it stays in place.
    if (clientConn_ && clientConn_->interTransaction() == this) clientConn_->setTransaction(nullptr);
    // This gives back the intents of a rollback, and also those of a commit that had nothing
    // queued or could not write its log, since commit() skips releaseWriteLocks then.
    if (wantsToWriteLocks_.count() > 0) releaseWriteLocks();
    FreeLock::lock();
    commitList_.freeObjects();
    FreeLock::unlock();
    decrementTransaction();
}

InterTransChange* InterTransaction::changeAt(uint32_t i) const {
    return static_cast<InterTransChange*>(commitList_.objectAt(i));
}

// Deletes pass at once, as they set no values. For the others the order runs from the table's own
// checks through the record size to the keys still waiting in the queue. The change must not be in
// commitList_ yet, or an insert would collide with its own key.
bool InterTransaction::checkChange(InterTransChange* change) {
    staticTable* table = change->operationtable();
    ValueList* values = change->changeInfo();
    int32_t type = change->changeType();
    if (type != InterTransChange::kUpdate && type != InterTransChange::kInsert) return true;
    if (!table || !values) return false;
    values->setTableHook(table);
    bool insert = type == InterTransChange::kInsert;
    KeyRows rows(change->recordList());
    if (!table->checkValues(values, insert, insert ? nullptr : &rows, clientConn_)) return false;
    if (insert) {
        if (!staticRecord::fitsPage(table, values, nullptr)) return false;
    } else {
        for (int32_t key : change->recordList()) {
            staticRecord* row = table->getElementList() ? table->getElementList()->findRecord(key) : nullptr;
            if (!row) continue;
            // The answer is kept in a variable so that the row is unlocked before a refusal
            // returns.
            bool fits = staticRecord::fitsPage(table, values, row);
            row->unlock();
            if (!fits) return false;
        }
    }
    // A unique key is also checked against the keys this transaction has
    // queued for the table: the index does not hold them yet.
    for (int32_t i = 1; i < table->numFields(); ++i) {
        FieldDescriptor* column = table->getFieldObject(i);
        auto* unique = dynamic_cast<UniqueFieldIndex*>(column->fieldIndex());
        const unsigned char* v = values->getAdjField(i);
        // Columns the statement does not set are skipped, and so are those without a unique index.
        if (!v || column->indexType() != 1 || !unique) continue;
        char key[FieldIndex::kKeySize];
        unique->getStringValueOf(v, key);
        // If a queued insert already carries key A, a second insert of A is refused here. If row 5
        // was queued to become A, setting row 5 to A again passes, but setting row 6 to A does
        // not. Reading element 0 of both lists is allowed because both counts were first found to
        // be 1.
        for (uint32_t c = 0; c < commitList_.count(); ++c) {
            InterTransChange* earlier = changeAt(c);
            if (earlier->operationtable() != table || !earlier->changeInfo()) continue;
            if (earlier->changeType() != InterTransChange::kUpdate && earlier->changeType() != InterTransChange::kInsert)
                continue;
            // The same one row set again keeps its own key.
            if (!insert && earlier->changeType() == InterTransChange::kUpdate && earlier->rowsChanged() == 1 &&
                change->rowsChanged() == 1 && earlier->recordList()[0] == change->recordList()[0])
                continue;
            const unsigned char* other = earlier->changeInfo()->getAdjField(i);
            if (!other) continue;
            char otherKey[FieldIndex::kKeySize];
            unique->getStringValueOf(other, otherKey);
            if (std::strcmp(key, otherKey) != 0) continue;
            char text[200];
            std::snprintf(text, sizeof text, "Value for column '%s' is not unique.", column->fieldName());
            ServerObject::messageNotify(text, "ERROR", clientConn_);
            return false;
        }
    }
    return true;
}

bool InterTransaction::addCommitObject(InterTransChange* change) {
    if (!change) return false;
    int32_t type = change->changeType();
    if (type == InterTransChange::kUpdate || type == InterTransChange::kDelete) {
        // A row an earlier queued delete removes is neither updated nor
        // deleted again.
        for (uint32_t c = commitList_.count(); c-- > 0;) {
            // This runs before checkChange, so the new values are not measured against rows that
            // will be gone by the time the change is applied.
            InterTransChange* earlier = changeAt(c);
            if (earlier->changeType() == InterTransChange::kDelete &&
                earlier->operationtable() == change->operationtable()) {
                change->dropRows(earlier->recordList());
            }
        }
    }
    if (!checkChange(change)) {
        // The caller's reference was handed over with the call, so it is given up here on a
        // refusal as well.
        change->release();
        return false;
    }
    commitList_.addObject(change);
    // An intent claimed before a queued change is kept to the end.
    lastTableLocked_ = nullptr;
    return true;
}

bool InterTransaction::holdsTable(Table* table) const { return wantsToWriteLocks_.indexOf(table) >= 0; }

bool InterTransaction::addWantsToWriteTable(Table* table) {
    if (!table || holdsTable(table)) return false;
    // Appending keeps the claim order, which obtainWriteLocks follows when it takes the locks.
    wantsToWriteLocks_.addObject(table);
    lastTableLocked_ = table;
    return true;
}

void InterTransaction::forgetWantsToWriteTable(Table* table) {
    wantsToWriteLocks_.removeListObject(table);
    if (lastTableLocked_ == table) lastTableLocked_ = nullptr;
}

// Only the latest claim can go back, and only once: addCommitObject clears lastTableLocked_, and
// so does a successful cancel, after which the table claimed before it cannot be cancelled either.
bool InterTransaction::cancelWriteLock(Table* table) {
    if (!table || table != lastTableLocked_) return false;
    wantsToWriteLocks_.removeListObject(table);
    lastTableLocked_ = nullptr;
    return true;
}

bool InterTransaction::addLevelMarker() {
    if (currentLevelMarker_ >= kMaxLevels) {
        char text[120];
        std::snprintf(text, sizeof text, "Too many nested transactions: at most %d levels can be open.", kMaxLevels);
        ServerObject::messageNotify(text, "SQL ERROR", clientConn_);
        return false;
    }
    // The marker is the queue length at this moment. With 3 changes queued it stores 3; after two
    // more, a rollback of the level removes the last two and leaves 3.
    levelMarkers_[currentLevelMarker_++] = static_cast<int32_t>(commitList_.count());
    return true;
}

// Only the marker is forgotten. The changes now belong to the enclosing level, whose rollback
// would still drop them.
bool InterTransaction::commitLevelMarker() {
    if (currentLevelMarker_ == 0) return false;
    --currentLevelMarker_;
    return true;
}

bool InterTransaction::rollbackLevelMarker() {
    if (currentLevelMarker_ == 0) return false;
    // Only queued changes are taken back; tables claimed inside the level stay in
    // wantsToWriteLocks_ until the transaction ends.
    auto mark = static_cast<uint32_t>(levelMarkers_[--currentLevelMarker_]);
    FreeLock::lock();
    while (commitList_.count() > mark) commitList_.removeLastObject()->release();
    FreeLock::unlock();
    return true;
}

void InterTransaction::obtainWriteLocks() {
    if (locksObtained_) return;
    for (uint32_t i = 0; i < wantsToWriteLocks_.count(); ++i) {
        auto* table = static_cast<Table*>(wantsToWriteLocks_.objectAt(i));
        if (clientConn_) clientConn_->obtainWriteLockFor(table);
        else table->fobtainWriteLock();
    }
    // Makes a second call do nothing, and tells releaseWriteLocks to release locks instead of
    // cancelling intents.
    locksObtained_ = true;
}

void InterTransaction::releaseWriteLocks() {
    for (uint32_t i = 0; i < wantsToWriteLocks_.count(); ++i) {
        auto* table = static_cast<Table*>(wantsToWriteLocks_.objectAt(i));
        if (locksObtained_) table->releaseWriteLock();
        else table->cancelWantsToWrite();
    }
    locksObtained_ = false;
    wantsToWriteLocks_.empty();
    lastTableLocked_ = nullptr;
}

bool InterTransaction::commit() {
    bool ok = true;
    if (commitList_.count() > 0) {
        ServerObject::tickOperation();
        // The block stands whole in the command log before any table
        // changes, and no other statement's line falls inside it.
        if (ServerObject::doCmdLogLock()) {
            ServerObject::doCmdLogNoFlush("START TRANSACTION ");
            for (uint32_t i = 0; i < commitList_.count(); ++i) changeAt(i)->commitToLog();
            ServerObject::doCmdLogNoFlush("COMMIT ");
            // The flush decides the outcome: if it fails, neither the peer nor any table has seen
            // the changes, and the release below ends the transaction as a rollback.
            ok = ServerObject::doLogFlush();
        }
        if (ok) {
            // The peer gets the committed run in command-log order.
            ReplicationChannel* channel = ReplicationChannel::replicator();
            for (uint32_t i = 0; i < commitList_.count(); ++i) {
                InterTransChange* change = changeAt(i);
                if (change->rowId().empty()) channel->executeSQL(change->sql().c_str(), clientConn_);
                else channel->executeSQL(change->sql().c_str(), change->rowId().c_str(), clientConn_);
            }
            obtainWriteLocks();
            bool applied = true;
            // commitChanges stands left of && so that the later changes are still applied after
            // one has failed.
            for (uint32_t i = 0; i < commitList_.count(); ++i) applied = changeAt(i)->commitChanges() && applied;
            releaseWriteLocks();
            if (!applied) {
                // Every check was made when the changes were queued, so the
                // tables and the logged block now differ by a fault: the
                // next start must recover from the command log.
                ServerObject::messageAbort("A committed transaction could not be applied as logged.");
            }
        }
    }
    // This can destroy the object, so no member may be touched afterwards; the result is kept in a
    // local for that reason.
    release();
    return ok;
}

} // namespace qv
