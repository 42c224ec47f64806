/*
 * Reduces words to short sound codes and compares the codes. soundexCode takes the first character
 * through refineSound, then calls getnext three times; getnext drops repeated digits from
 * getnextch, which skips uncoded characters and classifies the next consonant. One position
 * pointer runs forward through these calls, and the previous digit is carried from call to call.
 * "Knight" and "night" both give n230.
 */
#include "core/SoundsLike.h"

#include <cstring>

namespace qv {
namespace {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Must skip exactly the letters that digitOf has no case for, since a letter let through by
// mistake would read as the end-of-word digit.
inline bool isSkipped(char c) {
    if (!isLetter(c)) return true;
    switch (lower(c)) {
    case 'a': case 'e': case 'h': case 'i': case 'o': case 'u': case 'w': case 'y': return true;
    default: return false;
    }
}

char digitOf(char letter) {
    switch (letter) {
    case 'b': case 'f': case 'p': case 'v': return '1';
    case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
    case 'd': case 't': return '3';
    case 'l': return '4';
    case 'm': case 'n': return '5';
    case 'r': return '6';
    default: return '0'; // not reached: only coded consonants get here
    }
}

} // namespace

char refineSound(const char** position) {
    const char* s = *position;
    const char c = lower(s[0]);
    if (c == '\0') return '\0';
    // Each look-ahead stops at the first mismatch, so the NUL is never passed.
    const char next = lower(s[1]);
    if (c == 'k' && next == 'n') {
        *position = s + 2;
        return 'n';
    }
    if (c == 'c' && (next == 'e' || next == 'i') && lower(s[2]) == 'r') {
        *position = s + 3;
        return 's';
    }
    if (c == 'p' && (next == 'h' || next == 's')) {
        *position = s + 2;
        return next == 'h' ? 'f' : 's';
    }
    *position = s + 1;
    return c;
}

char getnextch(const char** position) {
    while (**position != '\0' && isSkipped(**position)) ++*position;
    if (**position == '\0') return '0';
    // Refining works inside a word too: "kn" gives the single digit 5, not 2 and then 5.
    return digitOf(refineSound(position));
}

char getnext(const char** position, char* previous) {
    for (;;) {
        const char digit = getnextch(position);
        if (digit == '0' || digit != *previous) {
            *previous = digit;
            return digit;
        }
    }
}

bool soundexCode(const char* word, char code[5]) {
    code[0] = '\0';
    if (word == nullptr || word[0] == '\0') return false;
    const char* position = word;
    // The first character's own digit is not recorded here, so a repeat of it still counts: "Bob"
    // gives b100.
    char previous = '\0';
    code[0] = refineSound(&position);
    for (int i = 1; i < 4; ++i) code[i] = getnext(&position, &previous);
    code[4] = '\0';
    return true;
}

bool soundexCompare(const char* a, const char* b) {
    char ca[5];
    char cb[5];
    if (!soundexCode(a, ca) || !soundexCode(b, cb)) return false;
    return std::memcmp(ca, cb, 4) == 0;
}

} // namespace qv
