// A table from a non-negative int32 key to an object (not owned): a record
// list's live table (record key to the record object bound to it) and the
// page tables of the buffers (page number to buffered page). Open addressing with linear probing in one array of (key, object)
// slots, so a lookup is one multiply and, mostly, one cache line, and
// entering or dropping an object allocates nothing (a chained table makes a
// node per entry). Deletion shifts the following entries of the run back, so
// there are no tombstones and a lookup stops at the first empty slot.
//
// Changes (insert, erase) and find run under the owner's mutex (the record
// list's, the pager's controlLock) or in the work of the table's only
// writer. Besides, a reader may look a key up without that mutex
// (readBegin, findShared, unchangedSince): a sequence count, odd while a
// change runs, tells it whether a change overlapped its look. The slots are
// atomic words (plain loads and stores on x86), a change writes them with
// release and a look reads them with acquire, so a look that saw any
// change's word also sees that change's count; an array outgrown stays
// allocated until the table goes, so a look in progress never reads freed
// memory. A look answers a candidate only: the caller makes sure of it (it
// locks the object) before unchangedSince confirms nothing moved meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

template <class T>
class KeyTable {
public:
    KeyTable() { install(std::make_unique<Array>(kFirstBits)); }
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    size_t count() const noexcept { return count_; }

    T* find(int32_t key) const noexcept { return lookIn(*array_.load(std::memory_order_relaxed), key); }

    // Enters or replaces the object of key (0 or more).
    void insert(int32_t key, T* record) {
        Change change(*this);
        if (2 * (count_ + 1) > current().size()) grow();
        place(current(), key, record);
    }

    // Makes room for count entries at once, by the path growth takes (a
    // new array, the outgrown one kept, a change for the looks), so a fill
    // of known size does not grow the table step by step; nothing when
    // there is room already.
    void reserve(size_t count) {
        int bits = current().bits;
        while (bits < 31 && (size_t{1} << bits) < 2 * count) ++bits;
        if (bits == current().bits) return;
        Change change(*this);
        growTo(bits);
    }

    // Drops key; nothing when it is not there.
    void erase(int32_t key) noexcept {
        Array& a = current();
        size_t i = a.home(key);
        for (;; i = a.next(i)) {
            const int32_t k = a.keyAt(i);
            if (k == key) break;
            if (k == kEmpty) return;
        }
        Change change(*this);
        // Shift back every later entry of the run that may stand at i: one
        // whose home is not cyclically in (i, j].
        for (size_t j = a.next(i);; j = a.next(j)) {
            const int32_t k = a.keyAt(j);
            if (k == kEmpty) break;
            const size_t h = a.home(k);
            const bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (between) continue;
            a.set(i, k, a.recordAt(j));
            i = j;
        }
        a.set(i, kEmpty, nullptr);
        --count_;
    }

    // A look without the owner's mutex. readBegin answers false while a
    // change runs (the caller takes the mutex instead), else the count to
    // confirm against; findShared answers the object key had at some time
    // during the look, or nullptr (also for an answer torn by a change);
    // unchangedSince tells whether no change began since readBegin.
    bool readBegin(uint32_t* seen) const noexcept {
        *seen = changes_.load(std::memory_order_acquire);
        return (*seen & 1) == 0;
    }
    T* findShared(int32_t key) const noexcept {
        const Array& a = *array_.load(std::memory_order_acquire);
        // A probe run that a concurrent change keeps full could go round
        // the whole array: the look stops after one round.
        size_t i = a.home(key);
        for (size_t n = 0; n < a.size(); ++n, i = a.next(i)) {
            const int32_t k = a.keyAt(i, std::memory_order_acquire);
            if (k == key) return a.recordAt(i, std::memory_order_acquire);
            if (k == kEmpty) return nullptr;
        }
        return nullptr;
    }
    bool unchangedSince(uint32_t seen) const noexcept { return changes_.load(std::memory_order_acquire) == seen; }

    // Holds the count odd from holdChanges to the matching releaseChanges
    // (holds nest): the changes meanwhile count as one, so a look that
    // began before the hold, or ends after it began, does not stand. A
    // recycle holds it across its barrier and the unbinding after it
    // (StaticRecordPins.h). Called by whoever may change the table.
    void holdChanges() noexcept {
        if (held_++ == 0) changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    }
    void releaseChanges() noexcept {
        if (--held_ == 0) changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

private:
    static constexpr int32_t kEmpty = -1;
    static constexpr int kFirstBits = 6;

    struct Slot {
        std::atomic<int32_t> key{kEmpty};
        std::atomic<T*> record{nullptr};
    };

    struct Array {
        explicit Array(int b) : bits(b), slots(new Slot[size_t{1} << b]) {}
        int bits;
        std::unique_ptr<Slot[]> slots;

        size_t size() const noexcept { return size_t{1} << bits; }
        size_t home(int32_t key) const noexcept {
            // Fibonacci hashing: consecutive keys (a scan, a page's records)
            // spread over the table.
            return static_cast<size_t>((static_cast<uint32_t>(key) * 0x9E3779B1u) >> (32 - bits)) & (size() - 1);
        }
        size_t next(size_t i) const noexcept { return (i + 1) & (size() - 1); }
        int32_t keyAt(size_t i, std::memory_order order = std::memory_order_relaxed) const noexcept {
            return slots[i].key.load(order);
        }
        T* recordAt(size_t i, std::memory_order order = std::memory_order_relaxed) const noexcept {
            return slots[i].record.load(order);
        }
        void set(size_t i, int32_t key, T* record) noexcept {
            slots[i].key.store(key, std::memory_order_release);
            slots[i].record.store(record, std::memory_order_release);
        }
    };

    // Marks one change: the count is odd while it runs (already, inside a
    // hold). Only the owner's mutex holder or the only writer changes the
    // table, so the count is never raised by two at once.
    struct Change {
        explicit Change(KeyTable& t) : table(t) {
            if (!table.held_) table.changes_.store(table.changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
        ~Change() {
            if (!table.held_) table.changes_.store(table.changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
        KeyTable& table;
    };

    static T* lookIn(const Array& a, int32_t key) noexcept {
        for (size_t i = a.home(key);; i = a.next(i)) {
            const int32_t k = a.keyAt(i);
            if (k == key) return a.recordAt(i);
            if (k == kEmpty) return nullptr;
        }
    }

    Array& current() noexcept { return *array_.load(std::memory_order_relaxed); }

    void place(Array& a, int32_t key, T* record) noexcept {
        for (size_t i = a.home(key);; i = a.next(i)) {
            const int32_t k = a.keyAt(i);
            if (k == key) {
                a.slots[i].record.store(record, std::memory_order_release);
                return;
            }
            if (k == kEmpty) {
                a.set(i, key, record);
                ++count_;
                return;
            }
        }
    }

    void install(std::unique_ptr<Array> a) {
        array_.store(a.get(), std::memory_order_release);
        arrays_.push_back(std::move(a));
    }

    void grow() { growTo(current().bits + 1); }

    void growTo(int bits) {
        Array& old = current();
        auto bigger = std::make_unique<Array>(bits);
        count_ = 0;
        for (size_t i = 0; i < old.size(); ++i) {
            const int32_t k = old.keyAt(i);
            if (k != kEmpty) place(*bigger, k, old.recordAt(i));
        }
        install(std::move(bigger));
    }

    // Every array made, the current one last: shared looks may still be
    // reading an outgrown one. Each is at most half the next, so together
    // they take less room than the current one again.
    std::vector<std::unique_ptr<Array>> arrays_;
    std::atomic<Array*> array_{nullptr};
    std::atomic<uint32_t> changes_{0};
    // Holds open (holdChanges); the changer's own.
    uint32_t held_ = 0;
    size_t count_ = 0;
};

} // namespace qv
