// The change hooks of a table: what a stored row's insert, update and delete
// tell the world (storage/Table.h).
//
// They run on the statement's thread under the table's write lock (so
// deleteCount needs no lock of its own), with the record bound. What they
// pass on is silent outside the server's normal operation: change
// notifications (made only when a notification client listens), journal
// records and blob removals each wait for it
// (ServerObject::changeAction, XQDistribute, ServerObject::markBlobForDelete),
// so a replay of the command log counts deletes and does nothing else.
#include "core/Numbers.h"
#include "core/ServerObject.h"
#include "storage/StaticRecord.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"
#include "storage/XQDistribute.h"
#include "storage/XQEnumerator.h"

namespace qv {

namespace {

enum class Change { insert, update, remove };

// Whether a change has anyone to tell: a notification client or a journal.
bool heardOrJournaled() { return ServerObject::changesHeard() || XQDistribute::isDistributed(); }

void announce(Change change, Table* table, staticRecord* record, ValueList* values) {
    static constexpr const char* kActions[] = {"(insert)", "(update)", "(delete)"};
    const bool heard = ServerObject::changesHeard();
    char id[kLongLongTextSize];
    if (!XQDistribute::rowIdText(record, table, id)) return;
    if (heard) ServerObject::changeAction(kActions[static_cast<int>(change)], table->getTableName(), id, "", "");
    if (!XQDistribute::isDistributed()) return;
    switch (change) {
    case Change::insert: XQDistribute::insertUsing(values, record, table); break;
    case Change::update: XQDistribute::updateUsing(values, record, table); break;
    case Change::remove: XQDistribute::deleteUsingRecord(record, table); break;
    }
}

// Runs body with the record locked; nothing when it can no longer be
// locked (it is not bound).
template <class Body>
void withLocked(staticRecord* record, Body body) {
    if (!record || !record->lock()) return;
    body();
    record->unlock();
}

} // namespace

Table* Table::runPostInsert(staticRecord* record, ValueList* values) {
    if (!normalOperation_) return nullptr;
    if (!heardOrJournaled()) return this;
    withLocked(record, [&] { announce(Change::insert, this, record, values); });
    return this;
}

Table* Table::runPostUpdate(staticRecord* record, ValueList* values) {
    if (!normalOperation_) return nullptr;
    if (!heardOrJournaled()) return this;
    withLocked(record, [&] { announce(Change::update, this, record, values); });
    return this;
}

Table* Table::runPreDelete(staticRecord* record, ValueList*) {
    // Counted in every case: the idle clean-up rebuilds a table by its
    // count of dead rows, whichever way they died.
    ++deleteCount_;
    if (!normalOperation_) return nullptr;
    withLocked(record, [&] {
        announce(Change::remove, this, record, nullptr);
        deleteBlobsFor(record);
    });
    return this;
}

Table* Table::deleteBlobsFor(staticRecord* record) {
    if (!normalOperation_) return nullptr;
    withLocked(record, [&] {
        for (int32_t i = 0; i < numFields(); ++i) {
            if (fieldtypes_[i] != 'O') continue;
            const unsigned char* v = record->getField(i);
            if (v && !isNullValue('O', v)) ServerObject::markBlobForDelete(reinterpret_cast<const char*>(v));
        }
    });
    return this;
}

Table* Table::deleteAssociatedBlobs() {
    if (!normalOperation_) return nullptr;
    if (!elementList_) return this;
    Ref<XQEnumerator> rows = XQEnumerator::startEnumerationFor(elementList_.get());
    while (staticRecord* record = rows->nextObject()) deleteBlobsFor(record);
    return this;
}

} // namespace qv
