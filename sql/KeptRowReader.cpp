#include "sql/KeptRowReader.h"

#include "storage/StaticRecord.h"

#include <algorithm>

namespace qv {

KeptRowReader::KeptRowReader(const sList& list, int32_t slots) noexcept
    : list_(list), slots_(std::clamp(slots, 0, tempRecord::kSlots)), count_(list.count()) {}

void KeptRowReader::fetch(int32_t i, std::array<RecordPin, tempRecord::kSlots>& into) {
    // The joined row pinned kAhead rows later is fetched meanwhile too.
    if (i + kAhead < count_) {
        const auto* later = reinterpret_cast<const char*>(list_.objectAt(i + kAhead));
        __builtin_prefetch(later);
        __builtin_prefetch(later + 64);
    }
    tempRecord* row = list_.objectAt(i);
    for (int32_t s = 0; s < slots_; ++s) {
        RecordPin& pin = into[static_cast<size_t>(s)];
        pin = row ? row->pin(s) : RecordPin();
        if (!pin) continue;
        // The column offsets sit just before the value area: both lines.
        const unsigned char* values = pin.get()->getField(0);
        __builtin_prefetch(values - 16);
        __builtin_prefetch(values + 48);
    }
}

const std::array<RecordPin, tempRecord::kSlots>* KeptRowReader::pinsOf(int32_t i) {
    if (i < 0 || i >= count_) return nullptr;
    if (i < fetched_ - kRing || i > fetched_) {
        // Out of order: this row alone, the ring left as it is.
        fetch(i, alone_);
        return &alone_;
    }
    // Pinning row fetched_ reuses the ring entry of row fetched_ - kRing,
    // which is before i: the rows from i on stay pinned.
    const int32_t last = std::min(count_ - 1, i + kAhead);
    for (; fetched_ <= last; ++fetched_) fetch(fetched_, ring_[static_cast<size_t>(fetched_ % kRing)]);
    return &ring_[static_cast<size_t>(i % kRing)];
}

} // namespace qv
