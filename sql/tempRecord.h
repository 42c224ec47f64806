// One result row of a search (tempRecord): a record key per table slot (-1
// for an empty slot) and the search root, and the ordered list of a
// finished search's rows (sList), in the ORDER BY order of binary insertion.
//
// A joined row holds no record object and no lock: every reader fetches the
// stored record again by key through the slot's table. While the search
// stands on a row, that slot may also hold a view of it (setView): the
// last level's row in the cursor's pinned data page, an upper level's row
// in the page its level's cursor keeps pinned while the levels below run:
// plain value reads (getField, the sort key, DISTINCT) use the view;
// anything that pins, locks or writes still goes by key. The view is
// cleared before the row is kept, so a stored row holds keys only. A value
// address it answers (getField) stays valid only while the slot's row is
// pinned: the search keeps the pages of the slots above the level it
// searches pinned, and readers of a finished row pin with RecordPin or
// lock/unlock. The root outlives its rows.
#pragma once

#include "core/QVObject.h"
#include "sql/CalcNode.h"
#include "storage/Record.h"
#include "storage/RecordLock.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class CalcColumn;
class InfoRoot;
class InfoSrch;
class StaticList;
class ValueList;
class staticRecord;

// A pinned stored record: fetched locked by key, unlocked when the pin goes.
class RecordPin {
public:
    RecordPin() noexcept = default;
    RecordPin(StaticList* list, int32_t key);
    // Adopts a record already locked by the caller.
    explicit RecordPin(staticRecord* locked) noexcept : rec_(locked) {}
    ~RecordPin() { reset(); }
    RecordPin(RecordPin&& o) noexcept : rec_(o.rec_) { o.rec_ = nullptr; }
    RecordPin& operator=(RecordPin&& o) noexcept;
    RecordPin(const RecordPin&) = delete;
    RecordPin& operator=(const RecordPin&) = delete;

    staticRecord* get() const noexcept { return rec_; }
    explicit operator bool() const noexcept { return rec_ != nullptr; }
    void reset() noexcept;
    // Gives up the pin without unlocking (the record was unlocked otherwise).
    staticRecord* release() noexcept { staticRecord* r = rec_; rec_ = nullptr; return r; }

private:
    staticRecord* rec_ = nullptr;
};

class tempRecord final : public QVObject, public JoinedRow {
public:
    static constexpr int32_t kSlots = 15;
    static_assert(kSlots <= 16, "a view mask bit per slot");

    explicit tempRecord(InfoRoot* root) noexcept;
    tempRecord* initWithInfoRoot(InfoRoot* root) noexcept;
    InfoRoot* infoRoot() const noexcept { return infoRoot_; }

    // Sets the slot to the record's key (-1 for nil); nil for a slot
    // outside 0-14, nothing changed.
    tempRecord* addRecord(int32_t slot, staticRecord* rec) noexcept;
    tempRecord* setRecordLocation(int32_t slot, int32_t key) noexcept;
    int32_t getRecordLocation(int32_t slot) const noexcept;
    int32_t recordLocation() const noexcept { return recs_[0]; }
    // The slot's row as a view valid while the search's cursor stands on
    // it (its key set too); nil clears it.
    void setView(int32_t slot, const record* view) noexcept {
        if (slot < 0 || slot >= kSlots) return;
        views_[slot] = view;
        const auto bit = static_cast<uint16_t>(1u << slot);
        viewed_ = static_cast<uint16_t>(view ? viewed_ | bit : viewed_ & ~bit);
    }
    void clearViews() noexcept { viewed_ = 0; }
    bool hasView(int32_t slot) const noexcept { return slot >= 0 && slot < kSlots && (viewed_ >> slot & 1u); }
    const record* viewOf(int32_t slot) const noexcept { return hasView(slot) ? views_[slot] : nullptr; }
    // The slot's row for reading values: its view, or its record pinned by
    // key into hold. Nil for an empty slot.
    const record* readRow(int32_t slot, RecordPin& hold) const;
    // The slot's record, fetched and at once unlocked: usable only while the
    // slot is pinned. Nil for an empty slot.
    staticRecord* getRecord(int32_t slot) const;
    // The column's stored value in the slot's row (nil for an empty slot or
    // a column the table does not have); the caller keeps the slot pinned.
    const unsigned char* getField(int32_t slot, int32_t field) override;
    // The same, but an empty text for an empty slot.
    const unsigned char* getNNField(int32_t slot, int32_t field);
    // A pin on the slot's record (empty for an empty slot).
    RecordPin pin(int32_t slot) const;
    // One more lock on the slot's record; nil for an empty slot.
    tempRecord* lock(int32_t slot);
    tempRecord* unlock(int32_t slot);
    tempRecord* lockAll();
    tempRecord* unlockAll();
    // The row of slot 0 (a one-table UPDATE or DELETE) updated with the
    // value list, or deleted; nil / nothing for an empty slot. The caller
    // holds the table's write lock.
    staticRecord* updateUsing(ValueList* list);
    void deleteRow(ValueList* list);

    // "<", ">" or "=": this row against other under the ORDER BY keys (field
    // numbers ending at -1, slots, expressions, descending flags), at most
    // kSlots keys deciding. NULL sorts first for every type; texts that
    // collate equal fall back on their bytes; an empty slot reads as NULL.
    char relativePos(tempRecord& other, const int32_t* flds, const int32_t* tbls, CalcColumn* const* calcs,
                     const int32_t* desc);
    // Copies the row's plain-column key values once, so comparisons of an
    // insertion read no record; the rows do not change while the search's
    // read permissions are held. Expression keys are evaluated each time.
    void cacheSortKey(const int32_t* flds, const int32_t* tbls, CalcColumn* const* calcs);
    // The values cacheSortKey copied (empty before it ran).
    const std::string& cachedSortKey() const noexcept { return sortKey_; }

private:
    StaticList* listOf(int32_t slot) const;

    InfoRoot* infoRoot_ = nullptr;
    int32_t recs_[kSlots];
    // views_[s] is set only where bit s of viewed_ is: a row is made and
    // reset per search level, so only the mask is cleared then.
    uint16_t viewed_ = 0;
    const record* views_[kSlots];
    // Per key: 'N' NULL or empty slot, 'E' expression, else the type code
    // and the stored value (texts with their zero).
    std::string sortKey_;
};

// The rows of a finished search in ORDER BY order. The list owns its rows.
//
// The order is that of binary insertion: each row kept by insert goes, in
// arrival order, to the place a bisection of the rows before it finds (a
// row equal in every key goes before the row it was compared with, so ties
// follow the probe sequence). The list lays that order out on its first
// read instead of inserting row by row: one sort ranks the rows by their
// keys, each row's place is then worked out from how many earlier rows
// rank below and equal to it, and the places are resolved in one pass. A
// list is filled either by insert (under one root) or by addObject, never
// both.
class sList final : public QVObject, public JoinedRowKeys {
public:
    sList() = default;
    ~sList() override;
    sList(const sList&) = delete;
    sList& operator=(const sList&) = delete;

    // Keeps the row for its place under the root's keys (arrival order
    // without a root or keys). The root outlives the list's reads.
    sList* insert(std::unique_ptr<tempRecord> row, InfoRoot* root);
    void addObject(std::unique_ptr<tempRecord> row);
    // A row made in the list's own storage (rows of a search are made in
    // blocks, not one allocation each): it must be kept with keepMade or
    // given back with dropMade before the next row is made.
    tempRecord* makeRow(InfoRoot* root);
    void keepMade(tempRecord* row, InfoRoot* root);
    void dropMade(tempRecord* row);

    int32_t count() const override { return static_cast<int32_t>(rows_.size()); }
    tempRecord* objectAt(int32_t i) const;
    int32_t recordLocation(int32_t row, int32_t slot) const override {
        tempRecord* r = objectAt(row);
        return r ? r->getRecordLocation(slot) : -1;
    }
    void freeObjects();

private:
    // Row blocks grow from kFirstBlockRows to kBlockRows rows, so a search
    // of a few rows takes a small block.
    static constexpr size_t kFirstBlockRows = 8;
    static constexpr size_t kBlockRows = 256;
    struct RowBlock {
        std::unique_ptr<unsigned char[]> bytes;
        size_t capacity = 0;
        size_t used = 0;
    };
    // Lays the rows kept since the last read into order_.
    void place() const;
    void keep(tempRecord* row, InfoRoot* root);

    std::vector<tempRecord*> rows_;                      // arrival order
    std::vector<std::unique_ptr<tempRecord>> adopted_;  // rows given by insert / addObject
    std::vector<RowBlock> blocks_;                      // storage of made rows
    std::vector<char> bisect_;                          // per row: placed by its keys
    InfoRoot* root_ = nullptr;                         // the keys' root
    mutable std::vector<tempRecord*> order_;           // the first placed_ rows, in order
    mutable size_t placed_ = 0;
};

} // namespace qv
