// One token of a statement: its number, its own text (or none) and where the
// scan for it began.
#pragma once

#include "core/QVObject.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

namespace tokenpool {
class Carving;
}

class XQToken final : public QVObject {
public:
    // Tokens come from the token pool (sql/TokenPool.h); short-lived ones may
    // also stand on the stack.
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;

    // A new token holding one reference for the caller; nil when number is 0
    // (0 ends a token list and is never stored as a token).
    static XQToken* createToken(int32_t number, std::string_view text, int32_t charPos);

    // A token of the tokenizer, carved with its text right after it (one
    // block of the statement's carving; freed like any token).
    static XQToken* carve(tokenpool::Carving& carving, int32_t number, std::string_view text, int32_t charPos);
    // The bytes a carved token of that text takes.
    static size_t carvedSize(std::string_view text) noexcept {
        return sizeof(XQToken) + (text.empty() ? 0 : text.size() + 1);
    }

    // The bytes of its block: carvedSize for a carved token, else the token.
    size_t blockSize() const noexcept {
        const bool carved = owned_.empty() && (text_.empty() || text_.data() == reinterpret_cast<const char*>(this + 1));
        return carved ? carvedSize(text_) : sizeof(XQToken);
    }

    XQToken() = default;
    XQToken(int32_t number, std::string_view text, int32_t charPos)
        : tokenValue_(number), charPosition_(charPos), owned_(text), text_(owned_) {}

    // Sets the three fields; the text is kept only when it is not empty.
    XQToken* initWithToken(int32_t number, std::string_view text, int32_t charPos);

    int32_t tokenValue() const noexcept { return tokenValue_; }
    // Offset in the statement text where the scan for this token began: the
    // end of the previous token, before the blanks in front of this one.
    int32_t charPosition() const noexcept { return charPosition_; }

    // The canonical text of the token's number (empty for numbers without one).
    const char* tokenString() const noexcept;
    // The token's own text, or else its canonical text. Never null. A quoted
    // text may hold NUL bytes; ownText() has all of it.
    const char* cString() const noexcept;
    // The token's own text; empty when it has none.
    std::string_view ownText() const noexcept { return text_; }
    bool hasOwnText() const noexcept { return !text_.empty(); }

    // The own text read as a number; 0 without text. doubleValue and
    // dateValue read a decimal double (a date-time value is a double count of
    // seconds); longValue reads a 32-bit integer, saturating out of range;
    // moneyValue reads a 64-bit integer the way the system's 64-bit decimal
    // parse does.
    double doubleValue() const noexcept;
    double dateValue() const noexcept { return doubleValue(); }
    int32_t longValue() const noexcept;
    int64_t moneyValue() const noexcept;

private:
    struct Carved {};
    XQToken(Carved, int32_t number, std::string_view text, int32_t charPos) noexcept
        : tokenValue_(number), charPosition_(charPos), text_(text) {}

    int32_t tokenValue_ = 0;
    int32_t charPosition_ = 0;
    // The text is owned_ or, for a carved token, the bytes after the token;
    // either way followed by a zero byte.
    std::string owned_;
    std::string_view text_;
};

} // namespace qv
