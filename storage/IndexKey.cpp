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
    if (!(v > -2147483649.0 && v < 2147483648.0)) return 0x80000000u;
    return static_cast<uint32_t>(static_cast<int32_t>(std::trunc(v)));
}
} // namespace

void hexKey(uint32_t v, char key[11]) noexcept {
    // "%X" without printf: every insert makes a key per unique column.
    static constexpr char digits[] = "0123456789ABCDEF";
    char reversed[8];
    int n = 0;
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
    case 'F': hexKey(static_cast<uint32_t>(truncated32(getLEDouble(value) * 1000.0)), key); return;
    case '!': hexKey(static_cast<uint32_t>(truncated32(getLEDouble(value))), key); return;
    default: {
        const char* text = reinterpret_cast<const char*>(value);
        size_t n = 0;
        while (n < kKeySlot && text[n]) {
            key[n] = text[n];
            ++n;
        }
        key[n] = '\0';
    }
    }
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
    return !(static_cast<unsigned char>(key[0]) == 0xB6 && key[1] == '\0');
}

void keyOfLine(const char* line, char key[11]) {
    if (isNullKeyLine(line)) {
        std::strcpy(key, "\n");
        return;
    }
    slotFromKey(line, key);
    key[kKeySlot] = '\0';
}

bool recordKeyLine(const char* line, int32_t* key) {
    char* end = nullptr;
    long v = std::strtol(line, &end, 10);
    if (end == line || *end != '\0' || v < 0 || v > INT32_MAX) return false;
    *key = static_cast<int32_t>(v);
    return true;
}

} // namespace qv
