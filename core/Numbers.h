// The server's own parsers and printers of 64-bit and other numbers, distinct
// from the C library's functions of similar names (hence namespace qv).
//
// None of them overflows: parsers bring a value that does not fit to the
// nearest one that does, unless a function says otherwise. All work only on
// their arguments and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// Room for any text lltoas writes, the NUL included: a sign, 19 digits and
// six separators.
inline constexpr size_t kLongLongTextSize = 27;

// The absolute value; INT64_MIN, which has none, gives INT64_MAX.
int64_t llabs(int64_t value);

// The decimal value of a text: reading starts at the first character when it
// is a digit, else at the first digit or "-"; from there each digit is read
// and a "-" anywhere makes the result negative, up to the first character
// that is neither. NULL, an empty text or one without digits gives 0.
int64_t atoll(const char* text);

// The hexadecimal value of a text: an optional "-", an optional "0x", then
// hexadecimal digits of either case up to the first other character. The
// digits give a 64-bit pattern (0xFFFFFFFFFFFFFFFF is -1; of more than 16
// digits the last 16 count); "-" negates it. NULL gives 0.
int64_t ahextoll(const char* text);

// Writes the decimal text of the value, with the separator between every
// group of three digits counted from the right when the separator is not
// NUL (-1,234,567), into size bytes at buffer; answers buffer, or nullptr
// (buffer untouched) when the text and its NUL do not fit.
char* lltoas(int64_t value, char* buffer, size_t size, char separator);

// The decimal text of the value, into an array that is known to hold any
// such text (at least kLongLongTextSize bytes); answers buffer.
template <size_t N>
char* lltoa(int64_t value, char (&buffer)[N]) {
    static_assert(N >= kLongLongTextSize, "the buffer must hold kLongLongTextSize bytes");
    return lltoas(value, buffer, N, '\0');
}
// The same with the separator between every group of three digits.
template <size_t N>
char* lltoas(int64_t value, char (&buffer)[N], char separator) {
    static_assert(N >= kLongLongTextSize, "the buffer must hold kLongLongTextSize bytes");
    return lltoas(value, buffer, N, separator);
}
// The same texts as strings.
std::string lltoa(int64_t value);
std::string lltoas(int64_t value, char separator);

// The value of a four-character identifier text in base 62 over
// "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", first
// character most significant; a character outside the alphabet counts as 0,
// and so does every place from a text's end on (the text is not read past its
// NUL). NULL gives 0.
int64_t idToLongLong(const char* text);

// The text reduced to its digits, "-" and "." (the first 39 of them, in
// order), then read as the C library reads an int, a long or a double: "$1,234"
// gives 1234, "12.7" gives 12 as an int. NULL gives 0. The system's long is
// 32 bits; values beyond an int's range give its nearest end.
int qv_atoi(const char* text);
int32_t qv_atol(const char* text);
double qv_atof(const char* text);

} // namespace qv
