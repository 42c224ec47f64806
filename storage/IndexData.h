// The keys of an index that allows duplicates, with the record keys of each.
//
// Two parallel arrays: the keys in ascending order under the case-blind
// collation (XQcaseCmp over 10 characters), each in a 10-byte slot, and at
// the same position the key's entry. An entry is one record key held inline
// (the common single-row case costs no allocation) or an IndexList of record
// keys in the order they were added. An entry that falls to one record key
// becomes inline again. No two keys compare equal.
#pragma once

#include "core/QVObject.h"
#include "core/QVStorage.h"

#include <cstdint>

namespace qv {

class XQList;

// The record keys of one index key shared by several rows, in the order
// they were added; it does not refuse a record key it already holds.
class IndexList : public QVObject {
public:
    IndexList() : storage_(4, sizeof(int32_t)) {}
    void empty() { storage_.empty(); }
    int32_t count() const noexcept { return static_cast<int32_t>(storage_.count()); }
    // The record key at i, -1 past the end.
    int32_t locationValueAt(int32_t i) const;
    void addLocationValue(int32_t key);
    // Removes the first equal record key; false when there was none.
    bool removeLocationValue(int32_t key);

private:
    QVStorage storage_;
};

class IndexData : public QVObject {
public:
    IndexData();
    // Empty arrays with room for n entries.
    explicit IndexData(uint32_t n);
    ~IndexData() override;
    IndexData(const IndexData&) = delete;
    IndexData& operator=(const IndexData&) = delete;

    int32_t count() const noexcept { return static_cast<int32_t>(keyStorage_.count()); }
    // Where the key is (*found) or would be inserted.
    int32_t collectionPosition(const char* key, bool* found) const;
    // Appends a key with a single record key, or with a list (taking its
    // reference); loading only, no order check.
    void loadCollectionKey(const char* key, int32_t recordKey);
    void loadCollectionKey(const char* key, Ref<IndexList> list);
    // The key slot at i (10 bytes, not always terminated), nullptr past the end.
    const char* collectionKeyAt(int32_t i) const;
    // The number of record keys of the entry at i and the j-th of them.
    int32_t entryCount(int32_t i) const;
    int32_t entryAt(int32_t i, int32_t j) const;

    bool addRecordLocation(int32_t recordKey, const char* key);
    bool removeRecordLocation(int32_t recordKey, const char* key);
    // The lookups of FieldIndex::findString / findStringOr.
    XQList* fillList(XQList* list, const char* pattern) const;
    XQList* fillListIfAbsent(XQList* list, const char* pattern) const;
    // "%d:%s\n", position and key, for every key to standard output.
    void printList() const;

private:
    XQList* fill(XQList* list, const char* pattern, bool ifAbsent) const;
    uintptr_t entry(int32_t i) const;
    void setEntry(int32_t i, uintptr_t e);

    QVStorage keyStorage_;
    QVStorage valueList_;  // tagged words: (key << 1) | 1, or an IndexList*
};

// Cuts a lookup pattern at its first wildcard ("*", "_", "?", "%") into
// prefix (11 bytes); true when it held one.
bool cutPattern(const char* pattern, char prefix[11]);

} // namespace qv
