/*
 * Maps index keys to the record keys of their rows. A lookup, add or removal binary-searches the
 * sorted key blocks for a position, then reads the 4-byte word there, which holds either one
 * record key or the slot of a shared, delta-encoded list. Adds and removals switch a word between
 * those two forms and, on a numeric column, keep the separate array of key numbers in step.
 * Loading bypasses the search: keys are appended as given, so they must come in collation order,
 * and finishLoad must follow to build the number order. A position holds only until the next key
 * is inserted or erased.
 */
#include "storage/IndexData.h"

#include "core/Collation.h"
#include "core/Like.h"
#include "storage/IndexKey.h"
#include "storage/XQList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qv {

namespace {
// An entry word: (record key << 1) | 1 for one record key held inline (a
// record key is never negative: one that were goes to a list), or
// (slot << 1) for the IndexList in lists_[slot].
constexpr uint32_t single(int32_t key) { return (static_cast<uint32_t>(key) << 1) | 1u; }
// The low bit tells the two forms apart: record key 5 is word 11, list slot 3 is word 6.
bool isSingle(uint32_t e) { return (e & 1u) != 0; }
// The shift is unsigned, so the result is never negative; a negative record key would lose its top
// bit here, which is why wordFor sends it to a list.
int32_t singleKey(uint32_t e) { return static_cast<int32_t>(e >> 1); }
// The NULL key's 10-byte slot: a line break and zeros.
bool isNullKey(const char* slot) { return slot[0] == '\n' && slot[1] == '\0'; }
} // namespace

// --- IndexList ---------------------------------------------------------------

namespace {
// Differences taken modulo 2^32: any two record keys differ by a 32-bit
// value, zigzag-mapped so that small steps either way stay small.
uint32_t zigzag(int32_t d) noexcept { return (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31); }
// Inverse of zigzag: the low bit carries the sign, so 3 gives 1 ^ 0xFFFFFFFF = -2, and 4 gives 2.
int32_t unzigzag(uint32_t z) noexcept { return static_cast<int32_t>((z >> 1) ^ (0u - (z & 1u))); }
// Subtracts as unsigned because the difference of two int32_t values can overflow, which is
// undefined for signed integers; decodeNext adds back the same way.
int32_t stepFrom(int32_t before, int32_t key) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(key) - static_cast<uint32_t>(before));
}
// Low 7 bits first, with the high bit set on every byte but the last: 300 becomes AC 02. A 32-bit
// value needs at most five bytes, the size of out.
size_t encode(uint32_t z, uint8_t out[5]) noexcept {
    size_t n = 0;
    while (z >= 0x80u) {
        out[n++] = static_cast<uint8_t>(z | 0x80u);
        z >>= 7;
    }
    out[n++] = static_cast<uint8_t>(z);
    return n;
}
} // namespace

// Moves at past the entry it reads and adds the step to before, so before must be the record key
// just ahead of that entry. There is no bounds check: the caller must know from count_ that an
// entry starts at at.
int32_t IndexList::decodeNext(size_t& at, int32_t before) const noexcept {
    uint32_t z = 0;
    for (int shift = 0;; shift += 7) {
        uint8_t b = bytes_[at++];
        z |= static_cast<uint32_t>(b & 0x7Fu) << shift;
        if (!(b & 0x80u)) break;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(before) + static_cast<uint32_t>(unzigzag(z)));
}

void IndexList::empty() {
    bytes_.clear();
    marks_.clear();
    count_ = 0;
    last_ = 0;
}

// Starts from the nearest mark at or before i. For i = 130, m is 2, the second pair gives the
// offset of entry 128 and the record key before it, and three decodes reach the answer. Entries
// below 64 have no mark and start from offset 0 and value 0.
int32_t IndexList::locationValueAt(int32_t i) const {
    if (i < 0 || i >= count_) return -1;
    int32_t m = i / kStride;
    size_t at = 0;
    int32_t value = 0;
    if (m > 0) {
        at = marks_[2 * static_cast<size_t>(m - 1)];
        value = static_cast<int32_t>(marks_[2 * static_cast<size_t>(m - 1) + 1]);
    }
    for (int32_t k = m * kStride; k <= i; ++k) value = decodeNext(at, value);
    return value;
}

void IndexList::append(int32_t key) {
    // The mark is taken before the entry is encoded, so it holds the offset where entry 64, 128
    // and so on will start and the record key that entry steps from.
    if (count_ > 0 && count_ % kStride == 0) {
        marks_.push_back(static_cast<uint32_t>(bytes_.size()));
        marks_.push_back(static_cast<uint32_t>(last_));
    }
    uint8_t code[5];
    size_t n = encode(zigzag(stepFrom(count_ > 0 ? last_ : 0, key)), code);
    // Grown by a quarter, not doubled: most of the heap of a loaded table
    // is these bytes, and a list rarely grows by much once loaded.
    if (bytes_.size() + n > bytes_.capacity()) bytes_.reserve(bytes_.capacity() + bytes_.capacity() / 4 + 8);
    bytes_.insert(bytes_.end(), code, code + n);
    last_ = key;
    ++count_;
}

void IndexList::addLocationValue(int32_t key) { append(key); }

// Rebuilds the marks in one pass over the bytes, since a removal shifts both the offsets and the
// numbering of later entries. count_ must already match the bytes, or the decoding runs past their
// end.
void IndexList::remark() {
    marks_.clear();
    size_t at = 0;
    int32_t value = 0;
    for (int32_t i = 0; i < count_; ++i) {
        if (i > 0 && i % kStride == 0) {
            marks_.push_back(static_cast<uint32_t>(at));
            marks_.push_back(static_cast<uint32_t>(value));
        }
        value = decodeNext(at, value);
    }
}

// Scans from the start, as entries can be read only in sequence. Removing 9 from 5, 9, 12 replaces
// the steps +4 and +3 with the single step +7; entries after 12 keep their bytes because they step
// from an unchanged value.
bool IndexList::removeLocationValue(int32_t key) {
    size_t at = 0;
    int32_t before = 0;
    for (int32_t i = 0; i < count_; ++i) {
        size_t start = at;
        int32_t value = decodeNext(at, before);
        if (value != key) {
            before = value;
            continue;
        }
        if (i + 1 == count_) {
            // last_ must fall back with the bytes, or the next append would encode its step from
            // the removed record key.
            bytes_.resize(start);
            last_ = before;
        } else {
            // The next entry now steps from the one before the removed key.
            size_t end = at;
            int32_t next = decodeNext(end, value);
            uint8_t code[5];
            size_t n = encode(zigzag(stepFrom(before, next)), code);
            bytes_.erase(bytes_.begin() + static_cast<std::ptrdiff_t>(start), bytes_.begin() + static_cast<std::ptrdiff_t>(end));
            bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(start), code, code + n);
        }
        --count_;
        remark();
        return true;
    }
    return false;
}

void IndexList::compact() {
    bytes_.shrink_to_fit();
    marks_.shrink_to_fit();
}

// "AB*C" gives the prefix "AB" and true; what follows the wildcard is dropped. Only the first
// kKeySlot characters are read, so a wildcard after them goes unnoticed and the pattern counts as
// an exact key.
bool cutPattern(const char* pattern, char prefix[11]) {
    size_t n = 0;
    bool wildcard = false;
    for (; n < kKeySlot && pattern[n]; ++n) {
        char c = pattern[n];
        if (c == '*' || c == '_' || c == '?' || c == '%') {
            wildcard = true;
            break;
        }
        prefix[n] = c;
    }
    prefix[n] = '\0';
    return wildcard;
}

IndexData::IndexData() = default;
IndexData::IndexData(uint32_t n) { keys_.reserve(n); }

namespace {
// Copied with memcpy because the packed 14-byte entries leave the word unaligned.
uint32_t wordOf(const unsigned char* word) {
    uint32_t e;
    std::memcpy(&e, word, sizeof e);
    return e;
}
} // namespace

// Each non-null slot owns one reference; slots freed by dropList are null and are skipped.
IndexData::~IndexData() {
    for (IndexList* list : lists_) {
        if (list) list->release();
    }
}

uint32_t IndexData::entry(int32_t i) const { return wordOf(keys_[static_cast<size_t>(i)].word); }

void IndexData::setEntry(int32_t i, uint32_t e) { std::memcpy(keys_.at(static_cast<size_t>(i)).word, &e, sizeof e); }

// Takes over the caller's reference and reuses the most recently freed slot before growing lists_.
// Slots never move, so words already stored in entries stay valid.
uint32_t IndexData::listWord(Ref<IndexList> list) {
    uint32_t slot;
    if (freeSlots_.empty()) {
        slot = static_cast<uint32_t>(lists_.size());
        lists_.push_back(list.detach());
    } else {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
        lists_[slot] = list.detach();
    }
    return slot << 1;
}

// e must be a list's word. The slot may be handed out again at once, so no entry may keep this
// word afterwards.
void IndexData::dropList(uint32_t e) {
    lists_[e >> 1]->release();
    lists_[e >> 1] = nullptr;
    freeSlots_.push_back(e >> 1);
}

uint32_t IndexData::wordFor(int32_t recordKey) {
    if (recordKey >= 0) return single(recordKey);
    Ref<IndexList> list = make<IndexList>();
    list->addLocationValue(recordKey);
    return listWord(std::move(list));
}

const char* IndexData::collectionKeyAt(int32_t i) const {
    return i >= 0 && i < count() ? keys_[static_cast<size_t>(i)].key : nullptr;
}

IndexData::KeyEntry IndexData::makeEntry(const char* key, uint32_t e) {
    KeyEntry k;
    slotFromKey(key, k.key);
    std::memcpy(k.word, &e, sizeof e);
    return k;
}

int32_t IndexData::entryCount(int32_t i) const {
    if (i < 0 || i >= count()) return 0;
    uint32_t e = entry(i);
    return isSingle(e) ? 1 : listOf(e)->count();
}

int32_t IndexData::entryAt(int32_t i, int32_t j) const {
    if (i < 0 || i >= count()) return -1;
    uint32_t e = entry(i);
    if (isSingle(e)) return j == 0 ? singleKey(e) : -1;
    return listOf(e)->locationValueAt(j);
}

// Finds the first key not below the given one, then tests it for equality. The test against
// count() must come first, since collectionKeyAt returns nullptr past the end.
int32_t IndexData::collectionPosition(const char* key, bool* found) const {
    const int32_t p = static_cast<int32_t>(
        keys_.lowerBound([key](const KeyEntry& k) { return XQcaseCmp(k.key, key, static_cast<int>(kKeySlot)) < 0; }));
    *found = p < count() && XQcaseCmp(key, collectionKeyAt(p), static_cast<int>(kKeySlot)) == 0;
    return p;
}

// Leaves the number order untouched; finishLoad builds it once all keys are in.
void IndexData::loadCollectionKey(const char* key, int32_t recordKey) { keys_.pushBack(makeEntry(key, wordFor(recordKey))); }

void IndexData::loadCollectionKey(const char* key, Ref<IndexList> list) {
    keys_.pushBack(makeEntry(key, listWord(std::move(list))));
}

// A first row 5 under a key is stored as word 11; a second row 9 turns the entry into a list of 5,
// 9. Adding the same record key twice stores it twice.
bool IndexData::addRecordLocation(int32_t recordKey, const char* key) {
    char terminated[kKeySlot + 1];
    slotFromKey(key, terminated);
    terminated[kKeySlot] = '\0';
    bool found = false;
    int32_t p = collectionPosition(terminated, &found);
    if (!found) {
        // The key goes in first because enterInNumberOrder reads it back at p. Rows added to an
        // existing key leave the number order alone, as it holds one number per key.
        keys_.insert(static_cast<size_t>(p), makeEntry(terminated, wordFor(recordKey)));
        if (walksNumerically()) enterInNumberOrder(p);
        return true;
    }
    uint32_t e = entry(p);
    if (isSingle(e)) {
        Ref<IndexList> list = make<IndexList>();
        list->addLocationValue(singleKey(e));
        list->addLocationValue(recordKey);
        setEntry(p, listWord(std::move(list)));
    } else {
        listOf(e)->addLocationValue(recordKey);
    }
    return true;
}

bool IndexData::removeRecordLocation(int32_t recordKey, const char* key) {
    char terminated[kKeySlot + 1];
    slotFromKey(key, terminated);
    terminated[kKeySlot] = '\0';
    bool found = false;
    int32_t p = collectionPosition(terminated, &found);
    if (!found) return false;
    uint32_t e = entry(p);
    if (isSingle(e)) {
        if (singleKey(e) == recordKey) {
            // Must precede the erase: the number is read from the key still at p.
            if (walksNumerically()) leaveNumberOrder(p);
            keys_.erase(static_cast<size_t>(p));
        }
        return true;
    }
    IndexList* list = listOf(e);
    if (!list->removeLocationValue(recordKey)) return false;
    if (list->count() == 0) {
        // Only a list of one negative record key gets here.
        if (walksNumerically()) leaveNumberOrder(p);
        keys_.erase(static_cast<size_t>(p));
        dropList(e);
    } else if (list->count() == 1 && list->locationValueAt(0) >= 0) {
        // Back to the inline form, with the entry rewritten before its list is released. A
        // remaining negative record key stays in the list, as an inline word cannot hold it.
        setEntry(p, single(list->locationValueAt(0)));
        dropList(e);
    }
    return true;
}

// Without a wildcard this is one search, and nullptr means the key is absent. With one, the result
// is judged by the list's total count, so a list that already held record keys is returned even
// when this pattern adds none.
XQList* IndexData::fill(XQList* list, const char* pattern, bool ifAbsent) const {
    if (!list || !pattern) return nullptr;
    char prefix[kKeySlot + 1];
    bool wildcard = cutPattern(pattern, prefix);
    bool found = false;
    int32_t p = collectionPosition(prefix, &found);
    auto addWord = [&](uint32_t e) {
        forEachOfWord(e, [&](int32_t r) {
            if (ifAbsent) list->addLocationIfAbsent(r);
            else list->addLocation(r);
        });
    };
    if (!wildcard) {
        if (!found) return nullptr;
        addWord(entry(p));
        return list;
    }
    char like[kKeySlot + 2];
    std::snprintf(like, sizeof like, "%s*", prefix);
    char key[kKeySlot + 1];
    // Keys sharing a prefix stand together from p on, so the first one that fails to match ends
    // the walk.
    keys_.forEachFrom(static_cast<size_t>(p), [&](const KeyEntry& k) {
        keyFromSlot(k.key, key);
        if (XQlikecmp(key, like) != 0) return false;
        addWord(wordOf(k.word));
        return true;
    });
    return list->count() > 0 ? list : nullptr;
}

XQList* IndexData::fillList(XQList* list, const char* pattern) const { return fill(list, pattern, false); }
XQList* IndexData::fillListIfAbsent(XQList* list, const char* pattern) const { return fill(list, pattern, true); }

// --- Number order ------------------------------------------------------------

void IndexData::setNumericKeys(bool on) {
    // Rebuilds the number order from whatever keys are present.
    numeric_ = on;
    finishLoad();
}

bool IndexData::keyNumberAt(int32_t p, int32_t* number) const { return numberOfSlot(collectionKeyAt(p), number); }

bool IndexData::numberOfSlot(const char* slot, int32_t* number) {
    char key[kKeySlot + 1];
    keyFromSlot(slot, key);
    uint32_t n = 0;
    if (!numberOfKey(key, &n)) return false;
    *number = static_cast<int32_t>(n);
    return true;
}

// Lasts until the next finishLoad: removing the offending key does not bring the order back.
void IndexData::loseNumberOrder() {
    numberOrderLost_ = true;
    byNumber_.clear();
    byNumber_.shrink();
}

void IndexData::finishLoad() {
    for (IndexList* list : lists_) {
        if (list) list->compact();
    }
    lists_.shrink_to_fit();
    keys_.shrink();
    // Starting clean lets finishLoad run again on an index that already has a number order, or has
    // lost it.
    byNumber_.clear();
    numberOrderLost_ = false;
    if (!numeric_) return;
    std::vector<int32_t> numbers;
    numbers.reserve(static_cast<size_t>(count()));
    bool lost = false;
    keys_.forEachFrom(0, [&](const KeyEntry& k) {
        int32_t n = 0;
        if (numberOfSlot(k.key, &n)) numbers.push_back(n);
        else if (!isNullKey(k.key)) lost = true;
        return !lost;
    });
    if (lost) return loseNumberOrder();
    // Text order is not number order: "10" (16) sorts before "9", and "FFFFFFFF" is -1 as a signed
    // number, so the numbers need a sort of their own.
    std::sort(numbers.begin(), numbers.end());
    byNumber_.reserve(numbers.size());
    for (int32_t n : numbers) byNumber_.pushBack(n);
    byNumber_.shrink();
}

int32_t IndexData::numberAt(int32_t n) const { return byNumber_[static_cast<size_t>(n)]; }

// Turns the number back into its key text and searches for that. Storing positions instead would
// mean renumbering them whenever a key is inserted or erased. n must lie in 0..numberCount()-1.
int32_t IndexData::positionInNumberOrder(int32_t n) const {
    char key[kKeySlot + 1];
    hexKey(static_cast<uint32_t>(byNumber_[static_cast<size_t>(n)]), key);
    bool found = false;
    const int32_t p = collectionPosition(key, &found);
    return found ? p : -1;
}

// With numbers -1, 9, 16, the value 10 gives place 2 and 17 gives 3, the count.
int32_t IndexData::lowerBound(int32_t value) const {
    return static_cast<int32_t>(byNumber_.lowerBound([value](int32_t n) { return n < value; }));
}

// The NULL key has no number and is passed over; any other key without one ends the number order
// for the whole index.
void IndexData::enterInNumberOrder(int32_t p) {
    int32_t number = 0;
    if (keyNumberAt(p, &number)) byNumber_.insert(static_cast<size_t>(lowerBound(number)), number);
    else if (!isNullKey(collectionKeyAt(p))) loseNumberOrder();
}

void IndexData::leaveNumberOrder(int32_t p) {
    int32_t number = 0;
    if (!keyNumberAt(p, &number)) return;
    const int32_t n = lowerBound(number);
    // lowerBound may land on a larger number or the end, so the equality test keeps another key's
    // number from being erased.
    if (n < numberCount() && byNumber_[static_cast<size_t>(n)] == number) byNumber_.erase(static_cast<size_t>(n));
}

// With keys "10" and "9", the range 9 to 16 visits 9 first, then 16. Each number costs a text
// search for its key, and the walk stops at the first number above high.
XQList* IndexData::fillRange(XQList* list, int32_t low, int32_t high) const {
    if (!list || !walksNumerically() || low > high) return nullptr;
    bool added = false;
    byNumber_.forEachFrom(static_cast<size_t>(lowerBound(low)), [&](int32_t number) {
        if (number > high) return false;
        char key[kKeySlot + 1];
        hexKey(static_cast<uint32_t>(number), key);
        bool found = false;
        const int32_t p = collectionPosition(key, &found);
        if (found) forEachEntryAt(p, [&](int32_t r) { list->addLocation(r); });
        added = true;
        return true;
    });
    return added ? list : nullptr;
}

void IndexData::printList() const {
    char key[kKeySlot + 1];
    int32_t i = 0;
    keys_.forEachFrom(0, [&](const KeyEntry& k) {
        keyFromSlot(k.key, key);
        std::printf("%d:%s\n", i++, key);
        return true;
    });
}

} // namespace qv
