/*
 * Turns column values into the bytes a record holds and finds NULL among them, steered by the type
 * code. valueWidth sorts the codes into fixed widths, terminated texts and codes without bytes,
 * and the other functions branch on its answer. NULL is a reserved value in the same bytes, so
 * writeNullValue, isNullValue and nullLength must agree.
 */
#include "storage/StoredValue.h"

#include "core/Bytes.h"
#include "core/ConvertTypes.h"

#include <cstdlib>
#include <cstring>

namespace qv {

namespace {
constexpr uint32_t kNull32 = 0x80000000u;
constexpr uint64_t kNull64 = 0x8000000000000000ull;
constexpr uint64_t kNullDoubleBits = 0x36A0000000000000ull;

bool hasDigit(const char* text) {
    for (; *text; ++text) {
        if (*text >= '0' && *text <= '9') return true;
    }
    return false;
}
} // namespace

int32_t valueWidth(char type) noexcept {
    switch (type) {
    case '!': case 'F': case 'M': case 'Q': return 8;
    case 'I': case 'L': return 4;
    case 'C': case 'D': case 'O': case 'T': return -1;
    default: return 0;
    }
}

int32_t valueLength(char type, const unsigned char* value) noexcept {
    int32_t width = valueWidth(type);
    if (width >= 0) return width;
    // The text must be terminated; "abc" takes 4 bytes and an empty text 1.
    return static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(value))) + 1;
}

int32_t nullLength(char type) noexcept {
    int32_t width = valueWidth(type);
    return width >= 0 ? width : 2;
}

void writeNullValue(char type, unsigned char* out) noexcept {
    switch (valueWidth(type)) {
    case 8:
        if (type == '!' || type == 'F') putLE64(out, kNullDoubleBits);
        else putLE64(out, kNull64);
        break;
    case 4: putLE32(out, kNull32); break;
    case -1: out[0] = '\n'; out[1] = '\0'; break;
    default: break;
    }
}

bool isNullValue(char type, const unsigned char* value) noexcept {
    if (!value) return true;
    switch (valueWidth(type)) {
    case 8:
        if (type == '!' || type == 'F') return getLE64(value) == kNullDoubleBits;
        return getLE64(value) == kNull64;
    case 4: return getLE32(value) == kNull32;
    case -1: return value[0] == '\n' && value[1] == '\0';
    default: return false;
    }
}

void storedValueFromText(char type, const char* text, std::string& out) {
    unsigned char bytes[8];
    if (!text) text = "\n";
    int32_t width = valueWidth(type);
    if (width < 0) {
        // A "\n" needs no NULL branch here: with its terminator it already equals what
        // writeNullValue writes.
        out.append(text);
        out.push_back('\0');
        return;
    }
    if (width == 0) return;
    bool null = std::strcmp(text, "\n") == 0 || !hasDigit(text);
    if (null) {
        writeNullValue(type, bytes);
    } else {
        switch (type) {
        case 'I': case 'L': putLE32s(bytes, static_cast<int32_t>(std::strtol(text, nullptr, 10))); break;
        case 'Q': putLE64s(bytes, std::strtoll(text, nullptr, 10)); break;
        case 'M': putLE64s(bytes, ConvertTypes::MoneyToLongLong(text)); break;
        // Only ! and F get here, since texts and unknown codes have returned above.
        default: putLEDouble(bytes, std::strtod(text, nullptr)); break;
        }
    }
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(width));
}

} // namespace qv
