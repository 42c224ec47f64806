// The index key of a stored value (docs/formats/index-file.md): a text of at
// most 10 characters made by the column type, kept in 10-byte slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

class FieldDescriptor;

constexpr size_t kKeySlot = 10;

// Writes the key of the stored value (nullptr: no value) into key (11
// bytes, always terminated): texts C D O T their first 10 bytes; I L the
// value in "%X"; M Q the low 32 bits in "%X"; F the value times 1000 and !
// the value, each truncated toward zero to 32 bits in "%X" (out of range:
// 80000000); NULL of any type, no value or another type code "\n".
void indexKeyOf(char type, const unsigned char* value, char key[11]);
// The key text of a numeric column's 32 bits: "%X" (upper-case hexadecimal,
// no leading zero).
void hexKey(uint32_t v, char key[11]) noexcept;
// The number a numeric index key is the canonical text of (indexKeyOf's
// "%X"); false for any other text.
bool numberOfKey(const char* key, uint32_t* number) noexcept;
// The columns whose index keys are the "%X" text of 32 bits (indexKeyOf):
// I L M Q F !.
bool hasNumericKeys(char type) noexcept;
// The key numbers (signed 32-bit, as findNumberRange walks them) that
// stored values in [low, high] of a numeric column can have: values as
// stored (the 64-bit integer of M, the double of F and !). Every row whose
// value lies in the range has a key in [*first, *last]; some rows outside
// it may too (M and Q keep only the low 32 bits, F and ! truncate), so a
// caller tests the rows it gets. False when no key range can hold them
// all: a bound beyond what a key keeps exactly (32 bits for I L M Q,
// +-2^31 thousandths for F, +-2^31 for !: those values share one key), a
// bound that is not a number, or another type. An open side of a range
// over I or L is the end of the 32-bit range (INT32_MIN, INT32_MAX); over
// M Q F ! an open side cannot be walked. *first > *last when no integer
// lies in the range.
bool keyNumberBounds(char type, double low, double high, int32_t* first, int32_t* last) noexcept;
// The 11-byte terminated key of a 10-byte slot.
inline void keyFromSlot(const char* slot, char key[11]) {
    for (size_t i = 0; i < kKeySlot; ++i) key[i] = slot[i];
    key[kKeySlot] = '\0';
}
// The 10-byte slot of a key (zero-filled after its end).
void slotFromKey(const char* key, char slot[10]);
// The column's index file: "<root>/Databases/<db>.db/index/<table>.<column>.index".
std::string indexFilePath(const FieldDescriptor* column);
// Whether a key can stand on a line of an index file or the index log: no
// line break, and not the single byte that stands for the NULL key.
bool keyFitsLine(const char* key);

// Whether a key can stand on a line of an index file, where the NULL key is
// written as the NULL byte.
inline bool keyFitsFile(const char* key) { return (key[0] == '\n' && key[1] == '\0') || keyFitsLine(key); }
// Index files write the NULL key as this single byte on its line.
constexpr unsigned char kNullKeyByte = 0xB6;
// Whether a line of an index file or a key of the index log is the NULL byte.
inline bool isNullKeyLine(const char* line) {
    return static_cast<unsigned char>(line[0]) == kNullKeyByte && line[1] == '\0';
}
// The key written on a line of an index file: the NULL byte line gives the
// NULL key "\n", any other line its first 10 bytes.
void keyOfLine(const char* line, char key[11]);
// A record key line of an index file: a decimal number 0..INT32_MAX and
// nothing else; false for anything else.
bool recordKeyLine(const char* line, int32_t* key);

} // namespace qv
