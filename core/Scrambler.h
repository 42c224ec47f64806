// The character scrambler of the command log, the master dump and the views
// file, and the line escape that lets any statement stand on one line.
//
// The scrambler swaps the characters of one fixed alphabet for those of a
// second, a permutation of the first; every other byte passes unchanged. It
// keeps a text's length, never makes a NUL or a newline, and hides nothing:
// anyone holding the two alphabets (docs/formats/scrambler.md) reads the text
// back. It only keeps statements from being read at a glance.
//
// Both alphabets are fixed forever: every command log, dump and password
// scramble ever written depends on them, so they may never change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::scrambler {

inline constexpr size_t kAlphabetLength = 76;
// The i-th character of kPlain becomes the i-th character of kScrambled.
inline constexpr char kPlain[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'(),-.*=<>_;:%";
inline constexpr char kScrambled[] =
    "G3j(6b4fAUP;Y):F1oKpB.%CNwD>RJ-H5siea<9dulknEzSXV,h=vT80t*cLOZWy_'Qg2IqMm7rx";
static_assert(sizeof kPlain == kAlphabetLength + 1 && sizeof kScrambled == kAlphabetLength + 1);

// The byte maps, one per direction; each the inverse of the other.
unsigned char scrambleByte(unsigned char c) noexcept;
unsigned char unscrambleByte(unsigned char c) noexcept;

// Maps a NUL-terminated text byte for byte into out, the NUL included; out
// holds at least strlen(text) + 1 bytes and may be text itself.
void scramble(const char* text, char* out) noexcept;
void unscramble(const char* text, char* out) noexcept;
std::string scramble(std::string_view text);
std::string unscramble(std::string_view text);

// The line escape: "\" becomes "\\" and a newline becomes "\n", so a text
// of any bytes but NUL is one line without a newline. unescapeLine undoes
// it exactly; a "\" before any other byte, or at the end, stays as it is.
std::string escapeLine(std::string_view text);
std::string unescapeLine(std::string_view line);

// One stored line: the text escaped, then scrambled (no newline added).
// unscrambleLine takes a line without its newline and gives the text back.
// The command log, the dump and the views file all store texts this way.
std::string scrambleLine(std::string_view text);
std::string unscrambleLine(std::string_view line);

} // namespace qv::scrambler
