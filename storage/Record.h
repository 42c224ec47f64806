// A row as the rest of the system reads it: a value area with an offset per
// column, its length and its table.
//
// Stored record layout (docs/formats/data-file.md): u16 header length H,
// u16 value-area length S, u16 offsets of columns 1 to n-1 (column 0 is at
// offset 0), padding to H, then the S bytes of the value area. Values are
// read in place, little-endian.
#pragma once

#include "core/QVObject.h"

#include <cstdint>

namespace qv {

class Table;

// The stored record's 16-bit words, little-endian.
inline uint16_t recordWord(const unsigned char* p) noexcept {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void putRecordWord(unsigned char* p, uint16_t v) noexcept {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

class record : public QVObject {
public:
    record() = default;

    // The first byte of the column's value: the value area itself for
    // column 0, else the value area plus the column's offset. The column
    // must exist; the bytes are valid only while the record is locked.
    unsigned char* getField(int32_t column) const noexcept {
        if (column <= 0) return base_;
        return base_ + recordWord(pos_ + 2 * (column - 1));
    }
    // The value-area length.
    uint16_t getSize() const noexcept { return size_; }
    Table* getTable() const noexcept { return atable_; }

    // A plain record is always readable: locking does nothing.
    virtual bool lock() { return true; }
    virtual void unlock() {}

protected:
    unsigned char* base_ = nullptr;      // first byte of the value area
    const unsigned char* pos_ = nullptr; // offsets of columns 1 to n-1
    uint16_t size_ = 0;
    Table* atable_ = nullptr;
};

} // namespace qv
