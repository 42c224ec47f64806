// The page-at-a-time read path of searches and scans: rows seen in place in
// their data pages, with no record object, live-table entry or lock per row.
//
// A cursor copies a run of record-list entries (up to one list page) under
// one hold of the list's mutex, pins each data page once for the run of rows
// on it, and answers each row as a RowView: a record over the row's bytes in
// the pinned page. Rows come in record-key order (a table cursor), or in the
// order of a given list of keys (a key cursor, for the record keys an index
// answered), leaving out keys whose entry is empty; a record that cannot be
// read (damaged, logged) is passed over, as the record-object path does.
//
// Readers of a table never overlap its writer (the table monitor: the read
// permission is held across the walk), so no row changes under a view and
// no per-row lock is needed. A statement that writes while it walks (an
// UPDATE or DELETE of the rows it finds) fetches each row by key through
// StaticList::findRecord and writes through that object; the view of the
// current row is not read again after such a write.
//
// A view stays valid until the next call to next(), reset or the cursor's
// end. A cursor belongs to one statement on one thread.
#pragma once

#include "storage/Record.h"
#include "storage/StaticList.h"

#include <cstdint>
#include <vector>

namespace qv {

class DataPage;
class Pager;

// One row in place: its record key and its value area (record's getField,
// getSize, getTable). Never locked, never bound.
class RowView : public record {
public:
    int32_t keyNumber() const noexcept { return key_; }
    // The stored record's first byte (its two lengths, checked to keep it
    // inside its page).
    const unsigned char* storedBytes() const noexcept { return pos_ - 4; }
    // Points the view at the stored record at bytes (its lengths checked).
    void view(unsigned char* bytes, int32_t key, Table* table) noexcept;

private:
    int32_t key_ = -1;
};

class TableCursor {
public:
    // A table cursor over every row of list, in record-key order.
    explicit TableCursor(StaticList* list);
    // A key cursor over the rows of keys, in that order.
    TableCursor(StaticList* list, std::vector<int32_t> keys);
    // A bulk cursor over the rows of the keys from..to-1 (to past maxKey:
    // up to maxKey), in key order, for the readers that walk a table or a
    // large range of it at once (an index build, the copy of a rebuild):
    // entries are copied up to kBulkEntries at a time under one hold of the
    // list's mutex, across list pages (StaticList::copyEntryRange), and the
    // data pages of up to bulkPins() runs of rows at a time are pinned
    // under one hold (StaticList::pinDataPages) and stay pinned until the
    // cursor has passed them. The rules are a table cursor's; it only holds
    // more pages at once (an eighth of the buffer at most, so a few of
    // them at a time leave the clock hand most of it).
    struct KeyRange {
        int32_t from;
        int32_t to;
    };
    static constexpr int32_t kBulkEntries = 4096;
    static constexpr int32_t kBulkPins = 32;
    TableCursor(StaticList* list, KeyRange keys);
    ~TableCursor();
    TableCursor(const TableCursor&) = delete;
    TableCursor& operator=(const TableCursor&) = delete;

    // The next row, or nullptr at the end.
    const RowView* next();
    // Back to the first row; the pinned page is given back.
    void reset();

private:
    bool refill();
    void unpin();
    const RowView* nextInBulk();
    // Pins the pages of the runs of rows from runPosition_ on (bulk).
    void pinRuns();
    int32_t bulkPins() const;

    StaticList* list_;
    Pager* pager_;
    std::vector<int32_t> keys_;
    bool byKeys_;
    bool bulk_ = false;
    int32_t from_ = 0;           // bulk: the first key
    int32_t to_ = 0;             // bulk: past the last key
    std::vector<int32_t> pinNumbers_;  // bulk: the page of each run pinned
    std::vector<DataPage*> pins_;      // bulk: each run's pinned page (nullptr: not there)
    size_t pinIndex_ = 0;        // bulk: the run of the current row
    size_t pinnedEnd_ = 0;       // bulk: the first entry past the pinned runs
    size_t keyPosition_ = 0;   // key cursor: next key to copy
    int32_t nextKey_ = 0;      // table cursor: next key to copy
    std::vector<StaticList::RowEntry> run_;
    size_t runPosition_ = 0;
    int32_t runLength_ = 0;
    DataPage* pinned_ = nullptr;
    int32_t pinnedNumber_ = -1;
    RowView row_;
};

} // namespace qv
