// One token of a statement: its number, its own text (or none) and where the
// scan for it began.
#pragma once

#include "core/QVObject.h"

#include <cstddef>
#include <cstdint>
#include <string>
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

    XQToken() = default;
    XQToken(int32_t number, std::string_view text, int32_t charPos)
        : tokenValue_(number), charPosition_(charPos), strValue_(text) {}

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
    std::string_view ownText() const noexcept { return strValue_; }
    bool hasOwnText() const noexcept { return !strValue_.empty(); }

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
    int32_t tokenValue_ = 0;
    int32_t charPosition_ = 0;
    std::string strValue_;
};

} // namespace qv
