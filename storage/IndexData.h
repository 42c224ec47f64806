// The keys of an index that allows duplicates, with the record keys of each.
//
// The keys in ascending order under the case-blind collation (XQcaseCmp
// over 10 characters), each a 10-byte slot packed with its entry word, in
// blocks of a few hundred (OrderedBlocks.h): a new or vanishing key costs a
// move within its block, not of every key after it. Positions (0..count())
// are those of one sorted array. An entry is one record key held inline
// (the common single-row case costs no allocation) or an IndexList of record
// keys in the order they were added. An entry that falls to one record key
// becomes inline again. No two keys compare equal.
//
// An index of a numeric column (I L M Q F !, whose keys are the "%X" text of
// 32 bits) also keeps the numbers of its keys, as signed 32-bit integers, in
// ascending order, so that a range condition walks only the keys in
// its range (lowerBound, numberAt, positionInNumberOrder). The NULL key
// stands outside that order. A key that is no number's canonical text
// (only a damaged file or log holds one) ends the numeric order: the index
// answers text lookups as before and walksNumerically() is false.
#pragma once

#include "core/QVObject.h"
#include "storage/IndexKey.h"
#include "storage/OrderedBlocks.h"

#include <cstdint>
#include <vector>

namespace qv {

class XQList;

// The record keys of one index key shared by several rows, in the order
// they were added; it does not refuse a record key it already holds.
//
// Held compactly: each record key as the difference from the one before
// (the first from 0), zigzag-mapped and written in 7-bit groups, so rows
// added in ascending key order cost one or two bytes each. Every kStride
// entries a mark keeps the byte offset and the record key before it, so
// locationValueAt decodes at most kStride entries; forEach reads them all
// in one pass. Only the in-memory form: index files still hold one decimal
// record key per line.
class IndexList : public QVObject {
public:
    static constexpr int32_t kStride = 64;

    IndexList() = default;
    void empty();
    int32_t count() const noexcept { return count_; }
    // The record key at i, -1 past the end.
    int32_t locationValueAt(int32_t i) const;
    void addLocationValue(int32_t key);
    // Removes the first equal record key; false when there was none.
    bool removeLocationValue(int32_t key);
    // Calls visit(recordKey) for each record key in the order added.
    template <class Visit>
    void forEach(Visit&& visit) const {
        size_t at = 0;
        int32_t value = 0;
        for (int32_t i = 0; i < count_; ++i) {
            value = decodeNext(at, value);
            visit(value);
        }
    }
    // Gives back the room kept for entries still to come (after a load).
    void compact();
    // The bytes the entries take (for tests and diagnostics).
    size_t encodedBytes() const noexcept { return bytes_.size(); }

private:
    int32_t decodeNext(size_t& at, int32_t before) const noexcept;
    void append(int32_t key);
    void remark();

    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> marks_;  // pairs: byte offset of entry kStride*(m+1), the record key before it
    int32_t count_ = 0;
    int32_t last_ = 0;
};

class IndexData : public QVObject {
public:
    IndexData();
    // Empty, with the block table sized for n keys.
    explicit IndexData(uint32_t n);
    ~IndexData() override;
    IndexData(const IndexData&) = delete;
    IndexData& operator=(const IndexData&) = delete;

    int32_t count() const noexcept { return static_cast<int32_t>(keys_.size()); }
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
    // Calls visit(recordKey) for each record key of the entry at i, in the
    // order added (one pass; entryAt decodes from the nearest mark).
    template <class Visit>
    void forEachEntryAt(int32_t i, Visit&& visit) const {
        if (i < 0 || i >= count()) return;
        forEachOfWord(entry(i), visit);
    }

    // --- Numeric order (numeric columns) --------------------------------
    // Set before any key enters: keys are the "%X" text of 32 bits.
    void setNumericKeys(bool on);
    // Whether the keys can be walked in number order: numeric keys, and
    // every key but the NULL key a number's canonical text.
    bool walksNumerically() const noexcept { return numeric_ && !numberOrderLost_; }
    // The number of keys in number order (every key but the NULL key).
    int32_t numberCount() const noexcept { return static_cast<int32_t>(byNumber_.size()); }
    // The first place in number order whose key number is at least value
    // (as a signed 32-bit number); numberCount() when none is.
    int32_t lowerBound(int32_t value) const;
    // The key number at place n of the number order, and the position
    // (collectionKeyAt, entryCount, forEachEntryAt) of its key, found by
    // its text.
    int32_t numberAt(int32_t n) const;
    int32_t positionInNumberOrder(int32_t n) const;
    // Adds to list (addLocation) the record keys of every key whose number
    // lies in [low, high], keys in ascending number order, the rows of a key
    // in the order added; the list, or nullptr when none was added or the
    // keys cannot be walked in number order.
    XQList* fillRange(XQList* list, int32_t low, int32_t high) const;

    // After a load: builds the number order and gives back the room the
    // posting lists kept.
    void finishLoad();

    bool addRecordLocation(int32_t recordKey, const char* key);
    bool removeRecordLocation(int32_t recordKey, const char* key);
    // The lookups of FieldIndex::findString / findStringOr.
    XQList* fillList(XQList* list, const char* pattern) const;
    XQList* fillListIfAbsent(XQList* list, const char* pattern) const;
    // "%d:%s\n", position and key, for every key to standard output.
    void printList() const;

private:
    struct KeyEntry;
    template <class Visit>
    void forEachOfWord(uint32_t e, Visit&& visit) const {
        if (e & 1u) visit(static_cast<int32_t>(e >> 1));
        else listOf(e)->forEach(visit);
    }
    IndexList* listOf(uint32_t e) const { return lists_[e >> 1]; }
    // The word of a list (taking its reference), of one record key; the
    // release of a list's word.
    uint32_t listWord(Ref<IndexList> list);
    uint32_t wordFor(int32_t recordKey);
    void dropList(uint32_t e);
    static KeyEntry makeEntry(const char* key, uint32_t e);
    static bool numberOfSlot(const char* slot, int32_t* number);
    XQList* fill(XQList* list, const char* pattern, bool ifAbsent) const;
    uint32_t entry(int32_t i) const;
    void setEntry(int32_t i, uint32_t e);

    // The signed number of the key at position p; false for the NULL key
    // or a key that is no canonical number.
    bool keyNumberAt(int32_t p, int32_t* number) const;
    void enterInNumberOrder(int32_t p);
    void leaveNumberOrder(int32_t p);
    void loseNumberOrder();

    // A key slot and its entry word (IndexData.cpp): one record key inline
    // or the slot of a list in lists_. Bytes only, so an entry takes 14
    // bytes, not a padded 16. The lists' pointers stay in an aligned array
    // of their own, where a leak checker scanning the heap finds them.
    struct KeyEntry {
        char key[kKeySlot];
        unsigned char word[sizeof(uint32_t)];
    };
    static_assert(sizeof(KeyEntry) == kKeySlot + sizeof(uint32_t));

    OrderedBlocks<KeyEntry> keys_;
    bool numeric_ = false;
    bool numberOrderLost_ = false;
    OrderedBlocks<int32_t> byNumber_;  // the numbers of the keys, ascending
    std::vector<IndexList*> lists_;    // the lists of shared keys, each holding a reference; nullptr where freed
    std::vector<uint32_t> freeSlots_;  // slots of lists_ free for the next list
};

// Cuts a lookup pattern at its first wildcard ("*", "_", "?", "%") into
// prefix (11 bytes); true when it held one.
bool cutPattern(const char* pattern, char prefix[11]);

} // namespace qv
