// Stored values by column type code: their widths in the value area, their
// NULL sentinels, and their making from text (docs/formats/stored-record.md).
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// 8 for ! F M Q, 4 for I L, -1 for the texts C D O T, 0 for any other code
// (such a column takes no bytes).
int32_t valueWidth(char type) noexcept;
inline bool isTextType(char type) noexcept { return type == 'C' || type == 'D' || type == 'O' || type == 'T'; }
// Bytes the value takes: its width, or the text's length and terminator.
int32_t valueLength(char type, const unsigned char* value) noexcept;
// The NULL sentinel's bytes (2 for texts) and writing them.
int32_t nullLength(char type) noexcept;
void writeNullValue(char type, unsigned char* out) noexcept;
bool isNullValue(char type, const unsigned char* value) noexcept;
// The stored form of a text in the column's text form: "\n" (and, for the
// number types, a text without digits) gives NULL; money is read by the
// money rules. The bytes are appended to out.
void storedValueFromText(char type, const char* text, std::string& out);

} // namespace qv
