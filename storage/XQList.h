// A list of record keys of one table: what index look-ups and table searches
// answer, four bytes a row, valid while records move between pages.
//
// Records are fetched one at a time through the table's record list. The
// list holds at most one of them locked, the one objectAt answered last: it
// is unlocked before anything else is fetched, by locationAt and addObject,
// and when the list goes. Callers that walk a list by position therefore
// never use the record answered before after asking for the next.
//
// The key set (key to position) is built the first time a presence test
// needs it and kept up to date from then on, so lists that are only walked
// never pay for it.
//
// A list belongs to one statement on one thread and locks nothing itself.
#pragma once

#include "core/QVHash.h"
#include "core/QVObject.h"
#include "core/QVStorage.h"

#include <cstdint>
#include <memory>

namespace qv {

class StaticList;
class staticRecord;

class XQList : public QVObject {
public:
    XQList();
    ~XQList() override;
    XQList(const XQList&) = delete;
    XQList& operator=(const XQList&) = delete;

    // The record source: the table's record list (not retained).
    void setMap(StaticList* source) noexcept { sourceMap_ = source; }
    StaticList* map() const noexcept { return sourceMap_; }
    int32_t count() const noexcept { return static_cast<int32_t>(storage_.count()); }

    // The record of the key at position i, locked; nullptr past the end or
    // when the key has no record. Unlocks the record answered before.
    staticRecord* objectAt(int32_t position);
    // The key at position i, -1 past the end. Unlocks the record answered
    // before.
    int32_t locationAt(int32_t position);
    // Appends the key (duplicates allowed); nullptr for -1.
    XQList* addLocation(int32_t key);
    // Appends the key unless the list holds it; nullptr for -1 or a key
    // already there.
    XQList* addLocationIfAbsent(int32_t key);
    // Appends the record's key. Unlocks the record answered before.
    XQList* addObject(staticRecord* record);
    // Whether the list holds the key; false for -1.
    bool isInList(int32_t key);
    // Keeps, in order, only the keys that other holds.
    void intersectWith(XQList* other);
    // The key set, built from the keys in list order when missing: key to
    // its first position plus one.
    QVHash* hashkeys();
    // Drops the key set and every key.
    void empty();

private:
    void unlockCurrent();
    int32_t keyAt(uint32_t position) const;

    QVStorage storage_;
    std::unique_ptr<QVHash> hashkeys_;
    StaticList* sourceMap_ = nullptr;
    staticRecord* currentPointer_ = nullptr;
};

} // namespace qv
