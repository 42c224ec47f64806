// What a column, its table and its stored records need of a column's index.
//
// A column may carry one index: a unique one (every table's "_rowid" and
// each column of index type 1, UniqueIndexControl.h) or one that allows
// duplicates (index type 2, IndexControl.h). The column makes its index
// through FieldIndex::make, builds it with createIndex and drops it (with its
// file) with dropIndex. When no maker was installed, make answers the
// storage engine's own index classes, so a column can never silently go
// without its index.
//
// An index holds index keys (at most 10 characters, IndexKey.h), each with
// the record keys of the rows whose value gives it. Lookups run under the
// table's read permission, changes under its write lock: an index has no
// lock of its own.
#pragma once

#include "core/QVObject.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qv {

class FieldDescriptor;
class StaticList;
class XQList;
class staticRecord;

class FieldIndex : public QVObject {
public:
    // Room for an index key: at most 10 characters and the terminating zero.
    static constexpr size_t kKeySize = 11;

    // Makes a new, empty index object of the given kind, or nullptr when
    // none can be made.
    using Maker = Ref<FieldIndex> (*)(bool unique);

    // The maker that FieldDescriptor::createIndex uses; nullptr restores the
    // storage engine's own index classes. A test may stand in its own.
    static void setMaker(Maker maker);
    static Ref<FieldIndex> make(bool unique);

    // The column indexed (not retained) and its type code; both are set
    // before createIndex.
    virtual void setFieldObject(FieldDescriptor* column) { fieldObject_ = column; }
    virtual void setFieldType(char type) { fieldType_ = type; }
    FieldDescriptor* fieldObject() const noexcept { return fieldObject_; }
    char fieldType() const noexcept { return fieldType_; }
    // Loads the index from its file or builds it from the rows.
    virtual void createIndex() = 0;
    // The rows of a build from scratch: a feed calls add(value, recordKey)
    // for each row, in record-key order, with the row's stored value of
    // the column.
    using RowAdder = std::function<void(const unsigned char* value, int32_t recordKey)>;
    using RowFeed = std::function<void(const RowAdder& add)>;
    // The feed of every row of a record list: the values of its column at
    // column, with their record keys, or (renumbered) with the keys the
    // rows get when copied in order into a new list: 0, 1, 2, ...
    static RowFeed rowsOf(StaticList* list, int32_t column, bool renumbered = false);
    // Builds the index from the rows feed gives (about rows of them), never
    // from a file, instead of its table's rows: a rebuild by copying builds
    // the new table's indexes from the old rows while it copies them. The
    // feed may run on another thread than the table's writer; the index is
    // used only once it is done. false when this kind of index cannot:
    // then createIndex builds it from the table's rows.
    virtual bool createIndexFrom(const RowFeed&, int32_t) { return false; }
    // Removes the index file; the column then lets the object go.
    virtual void dropIndex() = 0;

    // Row upkeep, under the table's write lock. insertRecord enters the
    // record under the key of its value: false when a unique index refused
    // it (the key is taken). removeRecord takes it out (nothing when it is
    // not there). store enters the record under a key already made: false
    // when refused. removeKey takes the record key out of a given key.
    virtual bool insertRecord(staticRecord*) { return true; }
    virtual void removeRecord(staticRecord*) {}
    virtual bool store(staticRecord*, const char*) { return true; }
    virtual void removeKey(const char*, int32_t) {}
    // The index key of a stored value of this column (nullptr: no value).
    virtual void getStringValueOf(const unsigned char* value, char key[kKeySize]) const;
    // The key of the record's value of this column (locks it to read); the
    // NULL key when the record cannot be locked.
    void getIndexValueOf(staticRecord* record, char key[kKeySize]) const;
    // The column's name, "" without a column.
    const char* columnName() const;

    // Lookups: the record keys of every key that the index key or prefix
    // pattern selects, added to list (addLocation, or addLocationIfAbsent
    // for findStringOr); the list, or nullptr when nothing was found.
    virtual XQList* findString(const char*, XQList*) { return nullptr; }
    virtual XQList* findStringOr(const char*, XQList*) { return nullptr; }
    // Range lookups of an ordinary index over a numeric column (I L M Q F
    // !): walksNumerically says whether the index can walk its keys in the
    // order of their numbers; findNumberRange adds (addLocation) the record
    // keys of every key whose number, as a signed 32-bit integer, lies in
    // [low, high], keys in ascending number order: the list, or nullptr
    // when none was added or the index cannot walk numerically. Key numbers
    // come from values as indexKeyOf makes them: keyNumberBounds (IndexKey.h)
    // turns a range of values into the key numbers to walk. The rows found
    // are candidates: a caller tests each row's value against its condition.
    virtual bool walksNumerically() const { return false; }
    virtual XQList* findNumberRange(int32_t, int32_t, XQList*) { return nullptr; }

    // The index file: store writes it (false when it cannot be opened),
    // storeIndexIfModified only when it changed since; loadCommandFromLog
    // replays one index log line (what follows the column and table names):
    // nullptr when the line cannot be read.
    virtual bool storeIndex() { return true; }
    virtual bool storeIndexIfModified() { return true; }
    virtual FieldIndex* loadCommandFromLog(char*) { return this; }

protected:
    // The feed of every row of the column's table, and their count in rows
    // (an empty feed and 0 without a table).
    RowFeed rowsOfTable(int32_t* rows) const;

    FieldDescriptor* fieldObject_ = nullptr;
    char fieldType_ = 0;
};

// An index in which no two rows share an index key.
class UniqueFieldIndex : public FieldIndex {
public:
    // The index key the value would have in this column.
    virtual void generatedKeyStringFor(int64_t value, char key[kKeySize]) = 0;
    // The record key stored under the index key; -1 when there is none (or
    // key is nullptr).
    virtual int32_t valueForUniqueKey(const char* key) = 0;
    // The record key stored under the key of value (generatedKeyStringFor
    // then valueForUniqueKey; a numeric index answers without the text).
    virtual int32_t valueForUniqueValue(int64_t value) {
        char key[kKeySize];
        generatedKeyStringFor(value, key);
        return valueForUniqueKey(key);
    }
};

} // namespace qv
