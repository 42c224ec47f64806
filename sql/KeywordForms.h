// The keyword forms the lexer tries for a word, chosen by the word's first
// letter and tried in order.
//
// A form is the exact text to compare (upper case, usually ending in the
// character that must follow the word: a blank, "(", ",", ";" or ")") and
// the number of characters it takes, which may be one less than its length so
// that a "(" or a blank stays for the next token.
#pragma once

#include "sql/TokenNumbers.h"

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

// The forms of two first letters with what the lexer filters them by, one
// byte for each form at the same index: the length of the run of letters
// the form begins with, plus kRunEndsForm when that run is the whole form.
// A form can only match a word whose run of ASCII letters has that length,
// or is longer when the run is the whole form (as "GETROW" begins
// "GETROWS"): after a shorter run the form wants a character that is no
// letter, where the word has one.
struct KeywordGroup {
    static constexpr uint8_t kRunEndsForm = 0x80;
    const KeywordForm* forms;
    const uint8_t* runs;
    uint32_t count;
};
KeywordGroup keywordGroup(char upperFirst, char upperSecond) noexcept;

} // namespace qv
