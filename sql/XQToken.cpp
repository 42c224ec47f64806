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

XQToken* XQToken::carve(tokenpool::Carving& carving, int32_t number, std::string_view text, int32_t charPos) {
    // A label or number may be of any length: a longer text is a token's
    // own string, as a token made with new holds it.
    if (carvedSize(text) > tokenpool::Carving::kLargestCarved) return new XQToken(number, text, charPos);
    void* block = carving.allocate(carvedSize(text));
    std::string_view own;
    if (!text.empty()) {
        char* bytes = static_cast<char*>(block) + sizeof(XQToken);
        std::memcpy(bytes, text.data(), text.size());
        bytes[text.size()] = '\0';
        own = std::string_view(bytes, text.size());
    }
    return ::new (block) XQToken(Carved{}, number, own, charPos);
}

XQToken* XQToken::initWithToken(int32_t number, std::string_view text, int32_t charPos) {
    tokenValue_ = number;
    charPosition_ = charPos;
    owned_.assign(text);
    text_ = owned_;
    return this;
}

const char* XQToken::tokenString() const noexcept { return tok::tokenText(tokenValue_); }

const char* XQToken::cString() const noexcept {
    return text_.empty() ? tokenString() : text_.data();
}

double XQToken::doubleValue() const noexcept {
    if (text_.empty()) return 0.0;
    return strtod_l(text_.data(), nullptr, cLocale());
}

int32_t XQToken::longValue() const noexcept {
    if (text_.empty()) return 0;
    long long v = std::strtoll(text_.data(), nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int64_t XQToken::moneyValue() const noexcept {
    if (text_.empty()) return 0;
    return qv::atoll(text_.data());
}

} // namespace qv
