// The lexer: statement texts become token lists.
//
// A token list is a QVList of XQToken in text order, handed over in a
// TokenList that owns the list and its tokens and frees both in one step.
// Nothing here keeps state between calls, so any number of threads may
// tokenize at once.
#pragma once

#include "core/QVList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// Source characters a quoted text may hold between its delimiters.
inline constexpr size_t kQuotedTextMax = 4096;

// nextToken's answer when the text holds something no token can be read from.
inline constexpr int32_t kLexFault = -1;

// Why a statement text cannot be tokenized. The statement then fails with a
// statement error built from these three.
struct LexFault {
    int32_t position = 0;  // offset of the offending text in the statement
    std::string nearText;  // the offending text itself
    std::string message;   // what is wrong with it
};

// The owner of one token list: releases every token and the list when it
// goes (or on reset), on whatever thread that is (sql/TokenPool). Move-only;
// empty for "no list".
class TokenList {
public:
    TokenList() = default;
    // Takes over list and its tokens (nullptr: empty).
    explicit TokenList(QVList* list) noexcept : list_(list) {}
    TokenList(TokenList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    TokenList& operator=(TokenList&& other) noexcept {
        if (this != &other) {
            reset();
            list_ = std::exchange(other.list_, nullptr);
        }
        return *this;
    }
    TokenList(const TokenList&) = delete;
    TokenList& operator=(const TokenList&) = delete;
    ~TokenList() { reset(); }

    // The list, still owned here; nullptr when empty.
    QVList* get() const noexcept { return list_; }
    QVList* operator->() const noexcept { return list_; }
    explicit operator bool() const noexcept { return list_ != nullptr; }
    // Frees the tokens and the list now; the owner is empty after. A token
    // the list alone holds (one reference: no parser retained it) goes
    // without an atomic release, and the tokens of one chunk of the token
    // pool are settled with it in one step; a token still shared is
    // released as usual and keeps its chunk.
    void reset() noexcept {
        if (list_) freeList();
    }

private:
    void freeList() noexcept;
    QVList* list_ = nullptr;
};

// The result of tokenizing one statement: either a list (or none when the
// text holds no token at all) or a fault, never both.
struct [[nodiscard]] Tokenized {
    TokenList tokens;
    std::optional<LexFault> fault;
};

// How a quoted text ended.
enum class QuoteEnd { Closed, EndOfText, TooLong };

class XQTokenize {
public:
    // The token list of a statement. Nil tokens and no fault when the text is
    // missing or empty or holds no token before its end or a "$". A character
    // that starts no token, a quoted text longer than kQuotedTextMax and a
    // hexadecimal number beyond 64 bits give a fault and no list.
    static Tokenized tokenizeSQL(const char* text);
    static Tokenized tokenizeSQL(std::string_view text);

    // Reads a quoted text from `from`, which starts just after the opening
    // delimiter `until`, into `into` (replacing what it held). A doubled
    // delimiter gives one; a backslash before the delimiter gives the
    // delimiter, two backslashes give one, a backslash before anything else
    // stays with it. Answers the source characters read, delimiters not
    // counted; `end` tells whether the closing delimiter stands right after
    // them, the text ran out, or reading stopped at kQuotedTextMax.
    static int32_t fill(std::string& into, char until, std::string_view from,
                        QuoteEnd* end = nullptr);
    // Reads the run of "-0123456789." at the start of `from` into `into`;
    // answers its length.
    static int32_t numInto(std::string& into, std::string_view from);
    // Reads ["-"] "0x" hexdigits at the start of `from` (the caller has seen
    // the "0x") and writes the value's decimal text into `into`; answers the
    // characters read, or -1 when the value does not fit 64 bits.
    static int32_t hexInto(std::string& into, std::string_view from);
    // Reads the run of ASCII letters, digits, "_" and "%" at the start of
    // `from` into `into`; answers its length.
    static int32_t getLabel(std::string& into, std::string_view from);
};

// One step of the lexer over `text`, the statement from the current offset.
// Answers the token number, sets `consumed` to the characters taken (the
// blanks before the token included) and `tokenText` to the token's own text
// (empty for keywords and punctuation). Answers 0 at the end of the text or at
// a "$", and kLexFault with `fault` filled (position counted from the start of
// `text`) when no token can be read there. `text` is at most INT32_MAX long.
// `previous` is the number of the token before (tok::End at the start): after
// an operand a "-" is the operator, elsewhere it may begin a number.
int32_t nextToken(std::string_view text, int32_t& consumed, std::string& tokenText,
                  LexFault* fault, int32_t previous = 0);

} // namespace qv
