// What a column and its table need of a column's index object.
//
// A column may carry one index: a unique one (every table's "_rowid" and
// each column of index type 1) or one that allows duplicates (index type 2).
// The index classes implement these interfaces; the column makes its index
// through FieldIndex::make, builds it with createIndex and drops it (with its
// file) with dropIndex. The index keys and files are the index classes'
// business.
#pragma once

#include "core/QVObject.h"

#include <cstdint>

namespace qv {

class FieldDescriptor;

class FieldIndex : public QVObject {
public:
    // Makes a new, empty index object of the given kind, or nullptr when
    // none can be made.
    using Maker = Ref<FieldIndex> (*)(bool unique);

    // The maker that FieldDescriptor::createIndex uses (nullptr: columns get
    // no index object, only their index type). The index classes install
    // theirs; a test may stand in its own.
    static void setMaker(Maker maker);
    static Ref<FieldIndex> make(bool unique);

    // The column indexed (not retained) and its type code; both are set
    // before createIndex.
    virtual void setFieldObject(FieldDescriptor* column) = 0;
    virtual void setFieldType(char type) = 0;
    // Loads the index from its file or builds it from the rows.
    virtual void createIndex() = 0;
    // Removes the index file; the column then lets the object go.
    virtual void dropIndex() = 0;
};

// An index in which no two rows share an index key.
class UniqueFieldIndex : public FieldIndex {
public:
    // Room for an index key: at most 10 characters and the terminating zero.
    static constexpr size_t kKeySize = 11;

    // The index key the value would have in this column.
    virtual void generatedKeyStringFor(int64_t value, char key[kKeySize]) = 0;
    // The record key stored under the index key; -1 when there is none (or
    // key is nullptr).
    virtual int32_t valueForUniqueKey(const char* key) = 0;
};

} // namespace qv
