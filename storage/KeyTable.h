// A table from a non-negative int32 key to an object (not owned): a record
// list's live table (record key to the record object bound to it) and the
// page tables of the buffers (page number to buffered page). Open addressing with linear probing in one array of (key, object)
// slots, so a lookup is one multiply and, mostly, one cache line, and
// entering or dropping an object allocates nothing (a chained table makes a
// node per entry). Deletion shifts the following entries of the run back, so
// there are no tombstones and a lookup stops at the first empty slot.
//
// No lock of its own: the owner's mutex (the record list's, the pager's
// controlLock) or the table's only writer covers every use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

template <class T>
class KeyTable {
public:
    KeyTable() : slots_(kFirstRoom) {}

    size_t count() const noexcept { return count_; }

    T* find(int32_t key) const noexcept {
        for (size_t i = home(key);; i = next(i)) {
            const Slot& s = slots_[i];
            if (s.key == key) return s.record;
            if (s.key == kEmpty) return nullptr;
        }
    }

    // Enters or replaces the object of key (0 or more).
    void insert(int32_t key, T* record) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        place(key, record);
    }

    // Drops key; nothing when it is not there.
    void erase(int32_t key) noexcept {
        size_t i = home(key);
        for (;; i = next(i)) {
            if (slots_[i].key == key) break;
            if (slots_[i].key == kEmpty) return;
        }
        // Shift back every later entry of the run that may stand at i: one
        // whose home is not cyclically in (i, j].
        for (size_t j = next(i);; j = next(j)) {
            if (slots_[j].key == kEmpty) break;
            const size_t h = home(slots_[j].key);
            const bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (between) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = Slot{};
        --count_;
    }

private:
    static constexpr int32_t kEmpty = -1;
    static constexpr size_t kFirstRoom = 64;
    struct Slot {
        int32_t key = kEmpty;
        T* record = nullptr;
    };

    size_t home(int32_t key) const noexcept {
        // Fibonacci hashing: consecutive keys (a scan, a page's records)
        // spread over the table.
        return static_cast<size_t>((static_cast<uint32_t>(key) * 0x9E3779B1u) >> (32 - bits_)) & (slots_.size() - 1);
    }
    size_t next(size_t i) const noexcept { return (i + 1) & (slots_.size() - 1); }

    void place(int32_t key, T* record) noexcept {
        for (size_t i = home(key);; i = next(i)) {
            Slot& s = slots_[i];
            if (s.key == key) {
                s.record = record;
                return;
            }
            if (s.key == kEmpty) {
                s = Slot{key, record};
                ++count_;
                return;
            }
        }
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        ++bits_;
        count_ = 0;
        for (const Slot& s : old) {
            if (s.key != kEmpty) place(s.key, s.record);
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
    int bits_ = 6;  // slots_.size() == 1 << bits_
};

} // namespace qv
