#include "sql/XQToken.h"

#include "core/Numbers.h"

#include "sql/TokenNumbers.h"
#include "sql/TokenPool.h"

#include <cstdlib>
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

XQToken* XQToken::initWithToken(int32_t number, std::string_view text, int32_t charPos) {
    tokenValue_ = number;
    charPosition_ = charPos;
    strValue_.assign(text);
    return this;
}

const char* XQToken::tokenString() const noexcept { return tok::tokenText(tokenValue_); }

const char* XQToken::cString() const noexcept {
    return strValue_.empty() ? tokenString() : strValue_.c_str();
}

double XQToken::doubleValue() const noexcept {
    if (strValue_.empty()) return 0.0;
    return strtod_l(strValue_.c_str(), nullptr, cLocale());
}

int32_t XQToken::longValue() const noexcept {
    if (strValue_.empty()) return 0;
    long long v = std::strtoll(strValue_.c_str(), nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int64_t XQToken::moneyValue() const noexcept {
    if (strValue_.empty()) return 0;
    return qv::atoll(strValue_.c_str());
}

} // namespace qv
