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
    writeNullValue('L', nullVersion_);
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

int32_t RowImageLayout::copyStored(const unsigned char* stored, unsigned char* out) const {
    const auto n = static_cast<int32_t>(types_.size());
    const int32_t h = headerLength_;
    if (n == 0 || recordWord(stored) != h) return -1;
    const int32_t s = recordWord(stored + 2);
    if (h + s > DataPage::kLargestRecord) return -1;
    auto zeros = [](const unsigned char* from, int32_t length) {
        unsigned char any = 0;
        for (int32_t i = 0; i < length; ++i) any |= from[i];
        return any == 0;
    };
    // The header past the offset words, as writeRecordHeader leaves it.
    const int32_t words = 4 + 2 * (n - 1);
    if (!zeros(stored + words, h - words)) return -1;
    const unsigned char* base = stored + h;
    // Each offset must be where build would put the value, given the
    // values before it, and the bytes between two values zeros.
    int32_t o = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t at = i == 0 ? 0 : recordWord(stored + 4 + 2 * (i - 1));
        const int32_t width = widths_[static_cast<size_t>(i)];
        const int32_t expected = width > 0 ? align4(o) : o;
        if (at != expected || at > s || !zeros(base + o, at - o)) return -1;
        if (width > 0) {
            o = at + width;
            if (o > s) return -1;
        } else if (width < 0) {
            const void* end = std::memchr(base + at, 0, static_cast<size_t>(s - at));
            if (!end) return -1;
            o = static_cast<int32_t>(static_cast<const unsigned char*>(end) - base) + 1;
        }
    }
    if (align4(o) != s || !zeros(base + o, s - o)) return -1;
    // The NULL version is looked for in the stored row, not in the copy
    // just written (a load of bytes a block copy has just stored waits for
    // the whole copy).
    const int32_t versionAt = versioned_ ? recordWord(stored + 4 + 2 * (kVersionColumn - 1)) : 0;
    const bool nullVersion = versioned_ && std::memcmp(base + versionAt, nullVersion_, sizeof nullVersion_) == 0;
    std::memcpy(out, stored, static_cast<size_t>(h + s));
    if (nullVersion) putLE32s(out + h + versionAt, 1);
    return h + s;
}

} // namespace qv
