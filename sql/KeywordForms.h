// The keyword forms the lexer tries for a word, chosen by the word's first
// letter and tried in order.
//
// A form is the exact text to compare (upper case, usually ending in the
// character that must follow the word: a blank, "(", ",", ";" or ")") and
// the number of characters it takes, which may be one less than its length so
// that a "(" or a blank stays for the next token.
#pragma once

#include "sql/TokenNumbers.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

struct KeywordForm {
    // What must hold for the character after the compared text.
    enum class Cond : uint8_t {
        Plain,             // nothing beyond the compared text
        WordEnd,           // a separator, ",", "$" or the end of the text
        NoAlnum,           // no ASCII letter or digit
        NoAlnumUnderscore, // no ASCII letter, digit or "_"
        ExactCase,         // no condition, but compared with case
    };

    std::string_view text;
    uint8_t consumed;
    tok::Number number;
    Cond cond;
};

// The forms of one upper-case first letter, in matching order; empty for
// letters without forms (J, K, Z) and for any other character.
std::span<const KeywordForm> keywordForms(char upperLetter) noexcept;
// Those of them whose first two letters are these, in the same order; every
// form begins with two letters, so these are all that can match a word.
std::span<const KeywordForm> keywordForms(char upperFirst, char upperSecond) noexcept;

// The group of forms of a word's first two characters, both ASCII letters
// of either case: (first - "A") * 26 + (second - "A") in upper case.
inline size_t keywordPair(char first, char second) noexcept {
    return static_cast<size_t>((first & ~0x20) - 'A') * 26 + static_cast<size_t>((second & ~0x20) - 'A');
}

// For each pair of first letters, the lengths of runs of letters a form of
// the pair can match: bit n for a run of n letters (bit 31 for 31 and more).
// A form matches only a word whose run is as long as the run its text begins
// with, or longer when that run is the whole form (as "GETROW" begins
// "GETROWS"): after a shorter run the form wants a character that is no
// letter where the word has a letter.
extern const std::array<uint32_t, 26 * 26> kKeywordRunLengths;

// Whether a word whose run of letters is `letters` long (at least two) can
// be a keyword of that pair at all: most labels are told from keywords here.
inline bool mayBeKeyword(size_t pair, size_t letters) noexcept {
    return (kKeywordRunLengths[pair] >> (letters < 31 ? letters : 31)) & 1;
}

// The keyword a word begins with: the first form of its pair, in its
// letter's order, that matches the text at text[at], whose run of ASCII
// letters is `letters` long (at least two). A form's letters compare without
// regard to case (except where its condition is ExactCase); a blank of it
// also matches a tab, a carriage return or a newline, and a blank that ends
// it also matches the end of the statement (the end of the text or a "$"),
// taking at most the characters before that blank. No match: consumed 0.
struct KeywordMatch {
    uint32_t consumed;
    tok::Number number;
};
KeywordMatch matchKeyword(std::string_view text, size_t at, size_t letters, size_t pair) noexcept;

} // namespace qv
