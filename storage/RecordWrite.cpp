// Building, rewriting and deleting stored records (StaticRecord.h).
// Layout: docs/formats/stored-record.md.
#include "core/Bytes.h"
#include "core/ServerObject.h"
#include "storage/DataPage.h"
#include "storage/FieldIndex.h"
#include "storage/IndexControl.h"
#include "storage/Pager.h"
#include "storage/RecordLock.h"
#include "storage/RowImage.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"
#include "storage/ValueList.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qv {

namespace {
// Columns count from 0, so these are a row's fifth and sixth columns. stampRecord touches them
// only when their type is 'L'.
constexpr int32_t kTimestampColumn = 4;
constexpr int32_t kVersionColumn = 5;

using Offsets = std::array<int32_t, Table::kMaxColumns + 1>;

// Rounds 2n + 4 up to a multiple of 4, which covers the two length words and the n - 1 offsets
// with at least one word to spare: 5 columns give 16 bytes, 7 give 20. Reader and writer both take
// the value area to start there.
int32_t headerLength(int32_t n) { return (2 * n + 4 + 3) & ~3; }
int32_t align4(int32_t o) { return (o + 3) & ~3; }

// The value area's offsets for the values valueOf gives (nullptr: NULL);
// answers its length, rounded up to 4.
template <class ValueOf>
int32_t layOut(const char* types, int32_t n, ValueOf valueOf, Offsets& offsets) {
    // A positive width is a fixed-size value aligned to 4, a negative one a value whose length
    // depends on its content, and 0 a column that takes no bytes. Widths 4, variable (6 bytes long
    // here) and 4 get offsets 0, 4 and 12, since 10 is rounded up, and the area is 16 bytes long.
    int32_t o = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t width = valueWidth(types[i]);
        if (width > 0) o = align4(o);
        offsets[static_cast<size_t>(i)] = o;
        if (width > 0) o += width;
        else if (width < 0) {
            const unsigned char* v = valueOf(i);
            o += v ? valueLength(types[i], v) : nullLength(types[i]);
        }
    }
    return align4(o);
}

// The offsets must come from layOut with the same types and the same valueOf, because nothing here
// checks that a value fits before the next one. A NULL of variable length fills the nullLength
// bytes reserved for it there.
template <class ValueOf>
void writeImage(unsigned char* out, int32_t h, int32_t s, const char* types, int32_t n, ValueOf valueOf,
                const Offsets& offsets) {
    writeRecordHeader(out, h, s, offsets.data(), n);
    unsigned char* base = out + h;
    for (int32_t i = 0; i < n; ++i) {
        char type = types[i];
        // Such a column still has an offset in the header but owns no bytes, so writing there
        // would hit the next column's value.
        if (valueWidth(type) == 0) continue;
        unsigned char* at = base + offsets[static_cast<size_t>(i)];
        const unsigned char* v = valueOf(i);
        if (v) std::memcpy(at, v, static_cast<size_t>(valueLength(type, v)));
        else writeNullValue(type, at);
    }
}

void statementError(const char* text, ValueList* list) {
    ServerObject::messageNotify(text, "ERROR", list ? list->clientConnection() : nullptr);
}

// True means refused, with the client already told; a size of exactly kLargestRecord still passes.
bool refuseOversize(int32_t size, ValueList* list) {
    if (size <= DataPage::kLargestRecord) return false;
    char text[160];
    std::snprintf(text, sizeof text, "Row too large: %d bytes, a stored row holds at most %d.", size,
                  DataPage::kLargestRecord);
    statementError(text, list);
    return true;
}

// Whether a unique index of a column already holds the value's key for
// another record than self (-1: any record). A column the list does not give
// is stored as NULL when the row is new (omittedIsNull), so its NULL key is
// checked like a given NULL: a unique column holds one NULL.
bool refuseTakenKeys(Table* table, int32_t n, ValueList* list, int32_t self, bool omittedIsNull) {
    const char* types = table->fieldTypes();
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char* v = list->getAdjField(i);
        auto* unique = dynamic_cast<UniqueFieldIndex*>(table->fieldIndex(i));
        if (!unique || (!v && !omittedIsNull)) continue;
        unsigned char nullValue[16] = {};
        if (!v) {
            writeNullValue(types[i], nullValue);
            v = nullValue;
        }
        char key[FieldIndex::kKeySize];
        unique->getStringValueOf(v, key);
        // The answer is the key of the record holding the value, -1 when it is free. An update of
        // record 12 may keep its own value (holder 12) but is refused when the holder is 7.
        int32_t holder = unique->valueForUniqueKey(key);
        if (holder == -1 || holder == self) continue;
        char text[200];
        std::snprintf(text, sizeof text, "Value for column '%s' is not unique.", table->getFldName(i));
        statementError(text, list);
        return true;
    }
    return false;
}

// Works on the stored bytes through getField, so the row's values and layout must be in place
// first. A NULL version becomes 1 in either case; otherwise an insert keeps the version it was
// given and an update raises it, 7 to 8.
void stampRecord(staticRecord* rec, const char* types, int32_t n, int64_t stamp, bool raiseVersion) {
    if (stamp > 0 && n > kTimestampColumn && types[kTimestampColumn] == 'L') {
        putLE32(rec->getField(kTimestampColumn), static_cast<uint32_t>(stamp));
    }
    if (n > kVersionColumn && types[kVersionColumn] == 'L') {
        unsigned char* version = rec->getField(kVersionColumn);
        if (isNullValue('L', version)) putLE32s(version, 1);
        else if (raiseVersion) putLE32s(version, getLE32s(version) + 1);
    }
}

void logLeftOut(Table* table, int32_t column, int32_t key) {
    char text[200];
    std::snprintf(text, sizeof text, "unique index of %s: record %d left out, its key is taken", table->getFldName(column),
                  key);
    ServerObject::logMessage(text);
}
} // namespace

// Runs the same size calculation as a real write without placing anything. With old given, a
// column the list omits counts with its old value; without it, as NULL. A row that is too large is
// reported to the client here.
bool staticRecord::fitsPage(Table* table, ValueList* list, const record* old) {
    if (!table || !list) return false;
    int32_t n = table->numFields();
    auto valueOf = [list, old](int32_t i) {
        const unsigned char* v = list->getAdjField(i);
        return v || !old ? v : static_cast<const unsigned char*>(old->getField(i));
    };
    Offsets offsets;
    return !refuseOversize(headerLength(n) + layOut(table->fieldTypes(), n, valueOf, offsets), list);
}

int32_t staticRecord::newRowImage(const char* types, int32_t n, const unsigned char* const* values,
                                  unsigned char* out) {
    return RowImageLayout(types, n).build(values, out);
}

// Checks come first, so a refused row has taken no space. Then the pager binds this object to a
// slot, the values are written, the record list gets its entry, and only then do the indexes and
// the insert hook see the row. The nullptr returns leave the object with its caller.
staticRecord* staticRecord::addInformation(int32_t n, ValueList* list) {
    keyNumber_ = -1;
    Table* table = list ? list->getTableHook() : nullptr;
    if (!table || n <= 0 || n > table->numFields() || !pager_ || !owner_) return nullptr;
    const char* types = table->fieldTypes();
    auto valueOf = [list](int32_t i) { return list->getAdjField(i); };
    Offsets offsets;
    int32_t h = headerLength(n);
    int32_t s = layOut(types, n, valueOf, offsets);
    if (refuseOversize(h + s, list)) return nullptr;
    // A rebuild copies rows as they are; a statement's row must not be
    // stored where a unique index would have to leave it out.
    if (table->normalOperation() && refuseTakenKeys(table, n, list, -1, true)) return nullptr;
    if (!pager_->allocateRecord(this, h + s)) return nullptr;
    // The lock pins the page, so the buffer cannot reuse it while the row is being written and
    // indexed.
    lock();
    writeImage(data_, h, s, types, n, valueOf, offsets);
    takeLayout();
    stampRecord(this, types, n, list->timeStamp(), false);
    if (!owner_->addObject(this)) {
        // Without its entry the row could never be found again: it is not
        // stored, and no index or hook has seen it.
        statementError("The row could not be stored: its record list entry cannot be written.", list);
        // Remembered before the unlock because the slot must still be released on this page after
        // the pin is given up.
        DataPage* page = dataPage_;
        unlock();
        page->removeRecord(this);
        page->deleteRecord(recNum_);
        // From here on the object is bound to nothing; a pointer left behind would point into a
        // slot that no longer belongs to it.
        data_ = nullptr;
        dataPage_ = nullptr;
        page_ = -1;
        base_ = nullptr;
        pos_ = nullptr;
        size_ = 0;
        return nullptr;
    }
    {
        IndexLogBatch lines;
        for (int32_t i = 0; i < n; ++i) {
            FieldIndex* index = table->fieldIndex(i);
            // During a rebuild the key check above is skipped, so a duplicate shows up here: the
            // row stays stored and only this index lacks it.
            if (index && !index->insertRecord(this)) logLeftOut(table, i, keyNumber_);
        }
    }
    table->runPostInsert(this, list);
    dataPage_->setDirty();
    unlock();
    return this;
}

// Evaluates the formulas against the old row, checks size and keys, saves the old index keys and
// blob names, writes the values, and then brings the indexes up to date. Each refusal happens
// before the stored values change and gives back the lock taken here.
staticRecord* staticRecord::updateUsing(ValueList* list) {
    if (!list || !lock()) return nullptr;
    // The row is written in place: its page must be its own copy, not the
    // file's read-only mapping.
    if (dataPage_) dataPage_->makeWritable();
    Table* table = atable_;
    if (!table || !list->evaluateUpdateFormulasUsing(this)) {
        unlock();
        return nullptr;
    }
    int32_t n = table->numFields();
    const char* types = table->fieldTypes();
    bool grows = false;
    // Only text longer than the stored text forces a new layout: over "abcd", "xyz" is written in
    // place, while "abcde" rebuilds the record. Omitted columns never count.
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char* v = list->getAdjField(i);
        if (v && isTextType(types[i]) &&
            std::strlen(reinterpret_cast<const char*>(v)) > std::strlen(reinterpret_cast<const char*>(getField(i)))) {
            grows = true;
        }
    }
    auto valueOf = [this, list](int32_t i) {
        const unsigned char* v = list->getAdjField(i);
        return v ? v : static_cast<const unsigned char*>(getField(i));
    };
    Offsets offsets;
    int32_t h = headerLength(n);
    int32_t s = layOut(types, n, valueOf, offsets);
    // The record's own key is passed as self, and omitted columns are not checked because they
    // keep the value they already hold.
    if ((grows && refuseOversize(h + s, list)) || refuseTakenKeys(table, n, list, keyNumber_, false)) {
        unlock();
        return nullptr;
    }

    // Everything the change needs of the old row, before the row changes.
    struct Rekey {
        FieldIndex* index;
        int32_t column;
        char oldKey[FieldIndex::kKeySize];
    };
    std::vector<Rekey> rekeys;
    std::vector<std::string> oldBlobs;
    // Old keys and blob names are read from the record's bytes, which the write below replaces, so
    // they are copied out now. Only columns the list gives are affected, and a blob is noted only
    // when its name really changes.
    for (int32_t i = 0; i < n; ++i) {
        const unsigned char* v = list->getAdjField(i);
        if (!v) continue;
        if (FieldIndex* index = table->fieldIndex(i)) {
            Rekey r{index, i, ""};
            index->getStringValueOf(getField(i), r.oldKey);
            rekeys.push_back(r);
        }
        const char* stored = reinterpret_cast<const char*>(getField(i));
        if (types[i] == 'O' && std::strcmp(stored, reinterpret_cast<const char*>(v)) != 0) oldBlobs.emplace_back(stored);
    }

    if (grows) {
        // Built in a separate buffer because valueOf still reads the omitted columns from the old
        // record, whose bytes may be moved or overwritten by the reallocation.
        std::vector<unsigned char> image(static_cast<size_t>(h + s));
        writeImage(image.data(), h, s, types, n, valueOf, offsets);
        // On failure the old row is untouched, and no index entry or blob has been changed yet.
        if (!pager_->reallocateRecord(this, h + s)) {
            statementError("The row could not be placed.", list);
            unlock();
            return nullptr;
        }
        // data_ is read only now, since the reallocation may have bound the object to another slot
        // or page.
        std::memcpy(data_, image.data(), image.size());
        takeLayout();
    } else {
        for (int32_t i = 0; i < n; ++i) {
            const unsigned char* v = list->getAdjField(i);
            // Writes at the offsets the record already has, not at the ones computed above. A
            // shorter text leaves unused bytes behind it, and the columns after it stay where they
            // are.
            if (v && valueWidth(types[i]) != 0) std::memcpy(getField(i), v, static_cast<size_t>(valueLength(types[i], v)));
        }
    }

    {
        IndexLogBatch lines;
        for (Rekey& r : rekeys) {
            // The old entry goes before the new key is stored, so a value that did not change does
            // not collide with its own entry.
            r.index->removeKey(r.oldKey, keyNumber_);
            char key[FieldIndex::kKeySize];
            r.index->getStringValueOf(list->getAdjField(r.column), key);
            if (!r.index->store(this, key)) logLeftOut(table, r.column, keyNumber_);
        }
    }
    // Waits until the new row is in place, so a refused update never gives up a blob the old row
    // still names.
    for (const std::string& blob : oldBlobs) ServerObject::markBlobForDelete(blob.c_str());
    stampRecord(this, types, n, list->timeStamp(), true);
    // After a move this is the page that now holds the row, not the one it started on.
    dataPage_->setDirty();
    table->runPostUpdate(this, list);
    unlock();
    return this;
}

// Takes no lock of its own and gives up those held on the record. The hook and the indexes come
// first, while the row's values can still be read; then the slot, the row locks and the list entry
// go. Answers the object itself, unbound, or nullptr when it was not bound.
staticRecord* staticRecord::deleteRecord(ValueList* list) {
    Table* table = atable_;
    if (!dataPage_ || !table) return nullptr;
    table->runPreDelete(this, list);
    {
        IndexLogBatch lines;
        for (int32_t i = 0; i < table->numFields(); ++i) {
            if (FieldIndex* index = table->fieldIndex(i)) index->removeRecord(this);
        }
    }
    // Every lock goes with the row (the table's only writer runs this):
    // down to one, then the last, which unpins the page.
    while (lockCountHeld() > 1) unlock();
    if (lockCountHeld() == 1) unlock();
    DataPage* page = dataPage_;
    page->removeRecord(this);
    page->deleteRecord(recNum_);
    // A row's locks end with the row, so its key is never handed out locked.
    if (table->isPager()) RecordLock::removeLocksOfRow(static_cast<staticTable*>(table), keyNumber_);
    // The list entry goes after the row locks, so the key is still this row's while they are being
    // removed.
    if (owner_) owner_->removeListObject(this);
    disconnect(nullptr);
    return this;
}

} // namespace qv
