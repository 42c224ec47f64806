#include "storage/FieldIndex.h"

#include "storage/IndexControl.h"
#include "storage/IndexKey.h"
#include "storage/UniqueIndexControl.h"

#include "core/ServerObject.h"
#include "storage/FieldDescriptor.h"
#include "storage/StaticRecord.h"
#include "storage/Table.h"
#include "storage/TableCursor.h"

#include <cstring>

#include <atomic>
#include <climits>
#include <mutex>

namespace qv {

namespace {
std::atomic<FieldIndex::Maker> indexMaker{nullptr};

Ref<FieldIndex> ownIndex(bool unique) {
    // The server asks the index layer whether every index was stored.
    static std::once_flag probe;
    std::call_once(probe, [] { ServerObject::setIndexesSavedProbe(&IndexControl::indexesSavedSinceModify); });
    if (unique) return qv::make<UniqueIndexControl>();
    return qv::make<IndexControl>();
}
} // namespace

void FieldIndex::setMaker(Maker maker) { indexMaker.store(maker); }

Ref<FieldIndex> FieldIndex::make(bool unique) {
    Maker maker = indexMaker.load();
    return maker ? maker(unique) : ownIndex(unique);
}

void FieldIndex::getStringValueOf(const unsigned char* value, char key[kKeySize]) const {
    indexKeyOf(fieldType_, value, key);
}

void FieldIndex::getIndexValueOf(staticRecord* record, char key[kKeySize]) const {
    if (!record || !record->lock()) {
        std::strcpy(key, "\n");
        return;
    }
    getStringValueOf(record->getField(fieldObject_ ? fieldObject_->fieldLocation() : 0), key);
    record->unlock();
}

FieldIndex::RowFeed FieldIndex::rowsOfTable(int32_t* rows) const {
    Table* table = fieldObject_ ? fieldObject_->tableObject() : nullptr;
    StaticList* list = table ? table->getElementList() : nullptr;
    *rows = list ? list->count() : 0;
    return rowsOf(list, list ? fieldObject_->fieldLocation() : 0);
}

FieldIndex::RowFeed FieldIndex::rowsOf(StaticList* list, int32_t column, bool renumbered) {
    return [list, column, renumbered](const RowAdder& add) {
        if (!list) return;
        // The rows are read in place, in bulk (runs of entries and of
        // pages at a time): an index is built while nothing writes them
        // (the table's write lock, a table not yet in use, or the old table
        // of a rebuild).
        TableCursor rows(list, TableCursor::KeyRange{0, INT32_MAX});
        int32_t copied = 0;
        while (const RowView* row = rows.next()) add(row->getField(column), renumbered ? copied++ : row->keyNumber());
    };
}

const char* FieldIndex::columnName() const { return fieldObject_ ? fieldObject_->fieldName() : ""; }

} // namespace qv
