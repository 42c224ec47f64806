// Reads the rows of a finished search's result list in list order with the
// record of each slot pinned, for writers that go through a kept (ordered)
// list row by row.
//
// Rows in ORDER BY order lie scattered over their tables' pages, so a
// writer that pins each row as it reaches it waits on memory for every
// record. The reader pins a few rows ahead of the one asked for and asks
// the processor to fetch their value areas meanwhile, so those waits
// overlap. The pins are ordinary RecordPins: a row's records stay pinned
// from a few rows before it is asked for until the row after it is asked
// for. The caller holds the read permission of every table of the search
// while it reads, as for any read of a kept row.
//
// A reader belongs to one statement's thread; rows are asked for in
// increasing order (a row asked for out of order is pinned on its own).
#pragma once

#include "sql/tempRecord.h"

#include <array>
#include <cstdint>

namespace qv {

class KeptRowReader {
public:
    static constexpr int32_t kAhead = 8;

    // Reads slots 0 to slots-1 of list's rows (at most tempRecord::kSlots).
    KeptRowReader(const sList& list, int32_t slots) noexcept;
    KeptRowReader(const KeptRowReader&) = delete;
    KeptRowReader& operator=(const KeptRowReader&) = delete;

    // The pins of row i's slots (an empty pin for an empty slot or a row
    // that is gone), valid until the next call; nil past the end.
    const std::array<RecordPin, tempRecord::kSlots>* pinsOf(int32_t i);

private:
    static constexpr int32_t kRing = kAhead + 1;
    void fetch(int32_t i, std::array<RecordPin, tempRecord::kSlots>& into);

    const sList& list_;
    int32_t slots_;
    int32_t count_;
    int32_t fetched_ = 0;  // rows pinned so far: [fetched_ - kRing, fetched_) are held
    std::array<std::array<RecordPin, tempRecord::kSlots>, kRing> ring_;
    std::array<RecordPin, tempRecord::kSlots> alone_;  // a row asked for out of order
};

} // namespace qv
