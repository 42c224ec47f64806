/*
 * Keeps elements as raw bytes in one block, with maxentry_ counting the used slots and maxslot_
 * the reserved ones. Additions make room first and then copy, so a pointer from elementAt may go
 * stale after any call that grows the block.
 */
#include "core/QVStorage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qv {

QVStorage::QVStorage(uint32_t count, uint32_t elementSize, const char* description) {
    initCount(count, elementSize, description);
}

QVStorage::~QVStorage() { std::free(storage_); }

QVStorage* QVStorage::initCount(uint32_t count, uint32_t elementSize, const char*) {
    std::free(storage_);
    storage_ = nullptr;
    slotsize_ = elementSize;
    maxslot_ = 0;
    maxentry_ = 0;
    // For 8-byte elements the limit is 2,097,152 slots, so a count of 5,000,000 is cut to that and
    // a count of 0 raised to 1.
    const size_t most = std::max<size_t>(1, elementSize == 0 ? count : kMaxInitialBytes / elementSize);
    setAvailableCapacity(static_cast<uint32_t>(std::clamp<size_t>(count, 1, most)));
    return this;
}

void QVStorage::setAvailableCapacity(uint32_t n) {
    if (n <= maxslot_) return;
    size_t bytes = static_cast<size_t>(n) * slotsize_;
    // The result is held apart from storage_ so that a failed realloc leaves the old block and
    // capacity in force.
    void* grown = std::realloc(storage_, bytes == 0 ? 1 : bytes);
    if (!grown) throw std::bad_alloc();
    storage_ = static_cast<unsigned char*>(grown);
    maxslot_ = n;
}

void QVStorage::growIfFull() {
    // Starting from one slot, capacity runs 1, 3, 7, 15.
    if (maxslot_ <= maxentry_) setAvailableCapacity(2 * maxslot_ + 1);
}

void QVStorage::addElement(const void* element) {
    growIfFull();
    std::memcpy(storage_ + static_cast<size_t>(maxentry_) * slotsize_, element, slotsize_);
    ++maxentry_;
}

void QVStorage::insertElement(const void* element, uint32_t index) {
    if (index >= maxentry_) {
        addElement(element);
        return;
    }
    growIfFull();
    // Computed after growing, since realloc may have moved the block.
    unsigned char* at = storage_ + static_cast<size_t>(index) * slotsize_;
    std::memmove(at + slotsize_, at, static_cast<size_t>(maxentry_ - index) * slotsize_);
    std::memcpy(at, element, slotsize_);
    ++maxentry_;
}

void QVStorage::removeElementAt(uint32_t index) {
    if (index >= maxentry_) return;
    unsigned char* at = storage_ + static_cast<size_t>(index) * slotsize_;
    // The ranges overlap, hence memmove; removing the last element moves zero bytes.
    std::memmove(at, at + slotsize_, static_cast<size_t>(maxentry_ - index - 1) * slotsize_);
    --maxentry_;
}

void QVStorage::replaceElementAt(uint32_t index, const void* element) {
    if (index >= maxentry_) return;
    std::memcpy(storage_ + static_cast<size_t>(index) * slotsize_, element, slotsize_);
}

} // namespace qv
