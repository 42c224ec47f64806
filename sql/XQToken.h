// One token of a statement: its number, its own text (or none) and where the
// scan for it began.
#pragma once

#include "core/QVObject.h"

#include "sql/TokenPool.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv {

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
    size_t blockSize() const noexcept { return ownsText() ? sizeof(XQToken) : carvedSize(ownText()); }
    // Whether its text has a block of its own (made with new or on the
    // stack, with a text): a token without one owns nothing its destructor
    // would free.
    bool ownsText() const noexcept {
        return length_ != 0 && text_ != reinterpret_cast<const char*>(this + 1);
    }

    XQToken() = default;
    XQToken(int32_t number, std::string_view text, int32_t charPos)
        : tokenValue_(number), charPosition_(charPos) {
        setText(text);
    }
    ~XQToken() override {
        if (ownsText()) delete[] text_;
    }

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
    const char* cString() const noexcept { return length_ ? text_ : tokenString(); }
    // The token's own text; empty when it has none.
    std::string_view ownText() const noexcept { return {text_, length_}; }
    bool hasOwnText() const noexcept { return length_ != 0; }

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
    XQToken(Carved, int32_t number, const char* text, uint32_t length, int32_t charPos) noexcept
        : tokenValue_(number), charPosition_(charPos), length_(length), text_(text) {}

    // A carved token keeps its text in the bytes right after itself, which
    // no other allocation can answer.
    void setText(std::string_view text);

    int32_t tokenValue_ = 0;
    int32_t charPosition_ = 0;
    uint32_t length_ = 0;
    // length_ bytes followed by a zero byte.
    const char* text_ = "";
};

namespace tokenbytes {
// Copies n bytes in a few fixed-size moves for the short texts most tokens
// have (neither side is read or written outside its n bytes).
inline void copy(char* to, const char* from, size_t n) noexcept {
    if (n >= 8) {
        if (n > 16) {
            std::memcpy(to, from, n);
            return;
        }
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}
} // namespace tokenbytes

inline XQToken* XQToken::carve(tokenpool::Carving& carving, int32_t number, std::string_view text, int32_t charPos) {
    const size_t size = carvedSize(text);
    void* block = carving.allocateHere(size);
    if (!block) [[unlikely]] {
        // A label or number may be of any length: a longer text than a new
        // chunk carves is a token's own block, as a token made with new
        // holds it.
        if (size > tokenpool::Carving::kLargestCarved) return new XQToken(number, text, charPos);
        block = carving.allocate(size);
    }
    const char* own = "";
    if (!text.empty()) {
        char* bytes = static_cast<char*>(block) + sizeof(XQToken);
        tokenbytes::copy(bytes, text.data(), text.size());
        bytes[text.size()] = '\0';
        own = bytes;
    }
    return ::new (block) XQToken(Carved{}, number, own, static_cast<uint32_t>(text.size()), charPos);
}

} // namespace qv
