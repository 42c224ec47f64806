#include "storage/RowImage.h"

#include "core/Bytes.h"
#include "storage/DataPage.h"
#include "storage/Record.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"

#include <array>
#include <cstring>

namespace qv {

namespace {
constexpr int32_t kVersionColumn = 5;

int32_t align4(int32_t o) { return (o + 3) & ~3; }
} // namespace

void writeRecordHeader(unsigned char* out, int32_t h, int32_t s, const int32_t* offsets, int32_t n) {
    std::memset(out, 0, static_cast<size_t>(h + s));
    putRecordWord(out, static_cast<uint16_t>(h));
    putRecordWord(out + 2, static_cast<uint16_t>(s));
    for (int32_t i = 1; i < n; ++i) putRecordWord(out + 4 + 2 * (i - 1), static_cast<uint16_t>(offsets[i]));
}

RowImageLayout::RowImageLayout(const char* types, int32_t n)
    : types_(types, types + (n > 0 ? n : 0)),
      widths_(types_.size()),
      headerLength_((2 * static_cast<int32_t>(types_.size()) + 4 + 3) & ~3),
      versioned_(n > kVersionColumn && types[kVersionColumn] == 'L') {
    for (size_t i = 0; i < types_.size(); ++i) widths_[i] = static_cast<int8_t>(valueWidth(types_[i]));
}

int32_t RowImageLayout::build(const unsigned char* const* values, unsigned char* out) const {
    const auto n = static_cast<int32_t>(types_.size());
    std::array<int32_t, Table::kMaxColumns + 1> offsets;
    std::array<int32_t, Table::kMaxColumns + 1> lengths;
    // Fixed values start on a multiple of 4, texts (the NULL text "\n" is
    // two bytes) right after the value before; the area ends on a multiple
    // of 4.
    int32_t o = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t width = widths_[static_cast<size_t>(i)];
        if (width > 0) {
            o = align4(o);
            offsets[static_cast<size_t>(i)] = o;
            o += width;
        } else {
            offsets[static_cast<size_t>(i)] = o;
            if (width < 0) {
                const unsigned char* v = values[i];
                int32_t length = v ? static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(v))) + 1 : 2;
                lengths[static_cast<size_t>(i)] = length;
                o += length;
            }
        }
    }
    const int32_t h = headerLength_;
    const int32_t s = align4(o);
    if (h + s > DataPage::kLargestRecord) return -1;
    writeRecordHeader(out, h, s, offsets.data(), n);
    unsigned char* base = out + h;
    for (int32_t i = 0; i < n; ++i) {
        int32_t width = widths_[static_cast<size_t>(i)];
        if (width == 0) continue;
        unsigned char* at = base + offsets[static_cast<size_t>(i)];
        const unsigned char* v = values[i];
        if (!v) {
            writeNullValue(types_[static_cast<size_t>(i)], at);
        } else {
            std::memcpy(at, v, static_cast<size_t>(width > 0 ? width : lengths[static_cast<size_t>(i)]));
        }
    }
    if (versioned_) {
        unsigned char* version = base + offsets[kVersionColumn];
        if (isNullValue('L', version)) putLE32s(version, 1);
    }
    return h + s;
}

} // namespace qv
