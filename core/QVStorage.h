// Growable array of fixed-size elements, copied in and out by value.
//
// Elements occupy slots 0..count-1 contiguously; the block grows to
// 2 x capacity + 1 slots when an element is added to a full array and never
// shrinks. Nothing here locks: the owner holds whatever lock guards it.
#pragma once

#include "core/QVObject.h"

#include <cstddef>
#include <cstdint>

namespace qv {

class QVStorage : public QVObject {
public:
    // The most bytes a new array reserves up front. The count given at
    // creation is a hint that often comes from a file (a record count): past
    // this the array grows as elements come, so a damaged count costs
    // nothing until that many elements really arrive.
    static constexpr size_t kMaxInitialBytes = size_t{16} << 20;

    // An empty array of elements of elementSize bytes with room for count of
    // them (room for one when count is 0; no more than kMaxInitialBytes
    // worth). The description is not used.
    QVStorage(uint32_t count, uint32_t elementSize, const char* description = nullptr);
    ~QVStorage() override;

    // Re-initialises the array as the constructor does; earlier contents go.
    QVStorage* initCount(uint32_t count, uint32_t elementSize, const char* description);

    // Grows the block to n elements when n exceeds the capacity.
    void setAvailableCapacity(uint32_t n);

    uint32_t count() const noexcept { return maxentry_; }
    uint32_t capacity() const noexcept { return maxslot_; }
    uint32_t elementSize() const noexcept { return slotsize_; }

    // The element's bytes; nullptr when index >= count.
    void* elementAt(uint32_t index) const noexcept {
        return index < maxentry_ ? storage_ + static_cast<size_t>(index) * slotsize_ : nullptr;
    }

    // Copies elementSize bytes from element into a new last slot.
    void addElement(const void* element);
    // Inserts at index, moving later elements up; at or past the count it appends.
    void insertElement(const void* element, uint32_t index);
    // Removes the element at index, moving later ones down; ignored past the end.
    void removeElementAt(uint32_t index);
    // Copies elementSize bytes over the element at index; ignored past the end.
    void replaceElementAt(uint32_t index, const void* element);
    // Count 0; the block is kept.
    void empty() noexcept { maxentry_ = 0; }

protected:
    void setCount(uint32_t n) noexcept { maxentry_ = n; }

private:
    void growIfFull();

    unsigned char* storage_ = nullptr;
    uint32_t slotsize_ = 0;
    uint32_t maxslot_ = 0;
    uint32_t maxentry_ = 0;
};

} // namespace qv
