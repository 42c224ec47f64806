/*
 * Gives a token its storage, its text and its numeric readings. Token objects come from the token
 * pool, while setText puts a non-empty text in a separate heap block. The numeric readings parse
 * the text anew on each call and rely on the zero byte after it.
 */
#include "sql/XQToken.h"

#include "core/Numbers.h"

#include "sql/TokenNumbers.h"
#include "sql/TokenPool.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <locale.h>

namespace qv {
namespace {

// Numbers in statements are written with "." whatever locale a program
// that links the engine has set, so doubles are read in the C locale.
locale_t cLocale() {
    // Built once, on first use, and kept for the life of the process.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

} // namespace

static_assert(sizeof(XQToken) <= tokenpool::kLargest);

void* XQToken::operator new(size_t size) { return tokenpool::allocate(size); }
void XQToken::operator delete(void* p, size_t size) noexcept { tokenpool::deallocate(p, size); }

XQToken* XQToken::createToken(int32_t number, std::string_view text, int32_t charPos) {
    if (number == 0) return nullptr;
    return new XQToken(number, text, charPos);
}

// Overwrites text_ without freeing it, so a caller replacing a text must save the old pointer
// first. An empty text leaves length_ 0, which marks the literal as not owned.
void XQToken::setText(std::string_view text) {
    if (text.empty()) {
        text_ = "";
        length_ = 0;
        return;
    }
    char* bytes = new char[text.size() + 1];
    std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    text_ = bytes;
    length_ = static_cast<uint32_t>(text.size());
}

XQToken* XQToken::initWithToken(int32_t number, std::string_view text, int32_t charPos) {
    tokenValue_ = number;
    charPosition_ = charPos;
    // The new text may be a view of the old one.
    const char* old = ownsText() ? text_ : nullptr;
    setText(text);
    delete[] old;
    return this;
}

const char* XQToken::tokenString() const noexcept { return tok::tokenText(tokenValue_); }

double XQToken::doubleValue() const noexcept {
    if (!length_) return 0.0;
    return strtod_l(text_, nullptr, cLocale());
}

int32_t XQToken::longValue() const noexcept {
    if (!length_) return 0;
    // strtoll itself saturates at 64 bits, so the clamps hold for longer numbers too: "3000000000"
    // gives 2147483647, while "12.7" stops at the point and gives 12.
    long long v = std::strtoll(text_, nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int64_t XQToken::moneyValue() const noexcept {
    if (!length_) return 0;
    return qv::atoll(text_);
}

} // namespace qv
