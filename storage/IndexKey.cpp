/*
 * Turns stored column values into short index key texts, and reads such texts back from keys and
 * file lines. Numeric values pass through a 32-bit number that hexKey prints and numberOfKey
 * parses again, while texts are cut to the slot size. keyNumberBounds applies the same scaling and
 * truncation as indexKeyOf, so the two must change together. The functions keep no state.
 */
#include "storage/IndexKey.h"

#include "core/Bytes.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "storage/FieldDescriptor.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {
uint32_t truncated32(double v) {
    // The lower limit lies one below INT32_MIN because -2147483648.5 still truncates into range.
    // NaN fails both comparisons and so takes the out-of-range key.
    if (!(v > -2147483649.0 && v < 2147483648.0)) return 0x80000000u;
    return static_cast<uint32_t>(static_cast<int32_t>(std::trunc(v)));
}
} // namespace

void hexKey(uint32_t v, char key[11]) noexcept {
    // "%X" without printf: every insert makes a key per unique column.
    static constexpr char digits[] = "0123456789ABCDEF";
    char reversed[8];
    int n = 0;
    // Digits come out lowest first and are turned round below: 0x1A3 is collected as 3A1. Testing
    // v at the end makes zero give "0" instead of an empty key.
    do {
        reversed[n++] = digits[v & 15];
        v >>= 4;
    } while (v);
    for (int i = 0; i < n; ++i) key[i] = reversed[n - 1 - i];
    key[n] = '\0';
}

void indexKeyOf(char type, const unsigned char* value, char key[11]) {
    if (!value || (valueWidth(type) >= 0 && isNullValue(type, value)) || valueWidth(type) == 0) {
        std::strcpy(key, "\n");
        return;
    }
    switch (type) {
    case 'I': case 'L': hexKey(getLE32(value), key); return;
    case 'M': case 'Q': hexKey(getLE32(value), key); return;
    // A stored 1.5 becomes 1500 and the key "5DC"; a fourth decimal is lost, so close values can
    // share a key.
    case 'F': hexKey(static_cast<uint32_t>(truncated32(getLEDouble(value) * 1000.0)), key); return;
    case '!': hexKey(static_cast<uint32_t>(truncated32(getLEDouble(value))), key); return;
    default: {
        const char* text = reinterpret_cast<const char*>(value);
        size_t n = 0;
        // Texts that agree in their first ten bytes get the same key. The limit leaves key[10] for
        // the terminator.
        while (n < kKeySlot && text[n]) {
            key[n] = text[n];
            ++n;
        }
        key[n] = '\0';
    }
    }
}

bool numberOfKey(const char* key, uint32_t* number) noexcept {
    if (!key || !key[0]) return false;
    // "%X": upper-case digits, no leading zero but in "0", at most 8.
    if (key[0] == '0' && key[1]) return false;
    uint32_t v = 0;
    size_t n = 0;
    for (; key[n]; ++n) {
        // A ninth digit would shift the first one out of the 32 bits.
        if (n >= 8) return false;
        char c = key[n];
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        v = v << 4 | d;
    }
    *number = v;
    return true;
}

bool hasNumericKeys(char type) noexcept {
    switch (type) {
    case 'I': case 'L': case 'M': case 'Q': case 'F': case '!': return true;
    default: return false;
    }
}

bool keyNumberBounds(char type, double low, double high, int32_t* first, int32_t* last) noexcept {
    double scale = 1.0;
    bool truncates = false;
    switch (type) {
    case 'I': case 'L': case 'M': case 'Q': break;
    case 'F': scale = 1000.0; truncates = true; break;
    case '!': truncates = true; break;
    default: return false;
    }
    if (!(low <= high)) return false;  // NaN too
    double a = low * scale, b = high * scale;
    if (truncates) {
        // Strictly inside: the out-of-range key 80000000 is INT32_MIN, which
        // a value of exactly -2^31 also has.
        if (!(a > -2147483648.0 && b < 2147483648.0)) return false;
    } else if (!(a >= -2147483648.0 && b <= 2147483647.0)) {
        return false;
    }
    if (truncates) {
        // Truncation toward zero keeps the order: trunc(a) <= key <= trunc(b).
        *first = static_cast<int32_t>(std::trunc(a));
        *last = static_cast<int32_t>(std::trunc(b));
    } else {
        // Integer columns: every integer in [low, high].
        *first = static_cast<int32_t>(std::ceil(a));
        *last = static_cast<int32_t>(std::floor(b));
    }
    return true;
}

void slotFromKey(const char* key, char slot[10]) {
    size_t n = 0;
    for (; n < kKeySlot && key[n]; ++n) slot[n] = key[n];
    for (; n < kKeySlot; ++n) slot[n] = '\0';
}

std::string indexFilePath(const FieldDescriptor* column) {
    std::string path = std::string(QV_databasePath()) + "/Databases/" + ServerObject::databaseName() + ".db/index/";
    Table* table = column ? column->tableObject() : nullptr;
    path += table ? table->getTableName() : "";
    path += ".";
    path += column ? column->fieldName() : "";
    path += ".index";
    return path;
}

bool keyFitsLine(const char* key) {
    if (std::strchr(key, '\n')) return false;
    // A text of just this byte would be read back as the NULL key; followed by more bytes it is an
    // ordinary key.
    return !(static_cast<unsigned char>(key[0]) == 0xB6 && key[1] == '\0');
}

void keyOfLine(const char* line, char key[11]) {
    if (isNullKeyLine(line)) {
        std::strcpy(key, "\n");
        return;
    }
    // A full slot of ten bytes has no terminator, so it is added separately.
    slotFromKey(line, key);
    key[kKeySlot] = '\0';
}

bool recordKeyLine(const char* line, int32_t* key) {
    char* end = nullptr;
    long v = std::strtol(line, &end, 10);
    // end equals line when no number was read, as on an empty line; the test of *end refuses a
    // line such as "12x".
    if (end == line || *end != '\0' || v < 0 || v > INT32_MAX) return false;
    *key = static_cast<int32_t>(v);
    return true;
}

} // namespace qv
