/*
 * Reads a value of one column type as another, by a switch on the own type and then on the asked
 * one. The value lives in a number slot or in the text buffer, and the answer is written into the
 * slot or buffer of the asked type, so a value and its converted form can stand side by side.
 * Pairs outside the tables answer none, which callers have to test for. Numbers that come from
 * doubles or digits stop at the ends of their range, while a 64-bit integer read in 32 bits keeps
 * its low bits.
 */
#include "sql/ValueConvert.h"

#include "core/Calendar.h"
#include "core/ConvertTypes.h"
#include "core/Numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qv::expr {

int32_t truncToInt32(double value) noexcept {
    if (std::isnan(value)) return 0;
    // The ends are tested before the cast, because casting a double outside the integer's range is
    // undefined in C++. Inside them the cast drops the fraction: -2.9 gives -2.
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int64_t truncToInt64(double value) noexcept {
    if (std::isnan(value)) return 0;
    // The literal has no exact double and rounds up to 2^63, so >= also catches 2^63 itself, which
    // would not fit. The next double below it does fit.
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

int32_t textToInt32(const char* text) noexcept {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    // One sign at most is taken: "-12x" gives -12, while "--5" stops at the second sign and gives
    // 0.
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Stopping here keeps value far from 64-bit overflow however many digits follow; the tests
        // below then bring it to the range's end.
        if (value > int64_t{1} << 32) break; // already beyond the range either way
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

double textToDouble(const char* text) noexcept { return std::strtod(text, nullptr); }

double textToDateTime(const char* text) noexcept {
    return ConvertTypes::isDateNumber(text) ? textToDouble(text) : ConvertTypes::dateTimeToFloat(text);
}

void formatDouble(double value, char* buffer, size_t size) noexcept {
    // NaN and the infinities take the first form, where they print as short words.
    std::snprintf(buffer, size, std::fabs(value) < 1e200 || !std::isfinite(value) ? "%.10f" : "%.10e", value);
}

namespace {
constexpr bool isOneOf(char c, const char* set) noexcept {
    for (; *set; ++set) {
        if (*set == c) return true;
    }
    return false;
}
} // namespace

ValueRef convertValue(char own, char asked, NumberSlots& n, char* text, size_t textSize) noexcept {
    switch (own) {
    case '!':
    case 'F':
        switch (asked) {
        case '!': case 'F': return ValueRef(&n.dvalue);
        case 'C':
            // A date-time is written out only where the buffer has room for its longest text; a
            // smaller one gets the plain number.
            if (own == '!' && textSize >= kDateTimeTextSize) {
                ConvertTypes::floatToDateTime(n.dvalue, text, textSize);
            } else {
                formatDouble(n.dvalue, text, textSize);
            }
            return ValueRef(text);
        case 'I': case 'L': n.lvalue = truncToInt32(n.dvalue); return ValueRef(&n.lvalue);
        // Scaled to hundredths first and truncated after: 1.239 becomes 123.9 and then 123.
        case 'M': n.LLvalue = truncToInt64(n.dvalue * 100.0); return ValueRef(&n.LLvalue);
        case 'Q': n.LLvalue = truncToInt64(n.dvalue); return ValueRef(&n.LLvalue);
        default: return {};
        }
    case 'C':
        switch (asked) {
        case '!': n.dvalue = textToDateTime(text); return ValueRef(&n.dvalue);
        case 'F': n.dvalue = textToDouble(text); return ValueRef(&n.dvalue);
        case 'C': return ValueRef(text);
        case 'I': case 'L': n.lvalue = textToInt32(text); return ValueRef(&n.lvalue);
        case 'M': n.LLvalue = ConvertTypes::MoneyToLongLong(text); return ValueRef(&n.LLvalue);
        case 'Q': n.LLvalue = qv::atoll(text); return ValueRef(&n.LLvalue);
        default: return {};
        }
    case 'I':
    case 'L':
        switch (asked) {
        case '!': case 'F': n.dvalue = n.lvalue; return ValueRef(&n.dvalue);
        case 'C': std::snprintf(text, textSize, "%d", n.lvalue); return ValueRef(text);
        case 'I': case 'L': return ValueRef(&n.lvalue);
        case 'M': n.LLvalue = int64_t{n.lvalue} * 100; return ValueRef(&n.LLvalue);
        case 'Q': n.LLvalue = n.lvalue; return ValueRef(&n.LLvalue);
        default: return {};
        }
    case 'M':
    case 'Q':
        switch (asked) {
        case '!': case 'F':
            n.dvalue = own == 'M' ? static_cast<double>(n.LLvalue) / 100.0 : static_cast<double>(n.LLvalue);
            return ValueRef(&n.dvalue);
        case 'C':
            if (own == 'M') {
                ConvertTypes::LongLongToMoney(n.LLvalue, text, textSize);
            } else {
                // lltoa is told no size, so it writes into an array of its own and snprintf bounds
                // the copy to textSize.
                char digits[kLongLongTextSize];
                lltoa(n.LLvalue, digits);
                std::snprintf(text, textSize, "%s", digits);
            }
            return ValueRef(text);
        // A Q of 4294967303 reads as 7, and an M of 1299 as 12, the hundredths being dropped
        // before the cut to 32 bits.
        case 'I': case 'L':
            // The low 32 bits, as a 32-bit integer's field takes a wider value.
            n.hvalue = static_cast<int32_t>(static_cast<uint32_t>(own == 'M' ? n.LLvalue / 100 : n.LLvalue));
            return ValueRef(&n.hvalue);
        case 'M': case 'Q': return ValueRef(&n.LLvalue);
        default: return {};
        }
    default:
        return {};
    }
}

// The zero overwrites what the slot or text held, so call it only when the value there is no
// longer wanted.
ValueRef zeroValue(char asked, NumberSlots& n, char* text) noexcept {
    if (!isOneOf(asked, "!FCDTILMQ") || asked == 0) return {};
    switch (asked) {
    case '!': case 'F': n.dvalue = 0.0; return ValueRef(&n.dvalue);
    case 'I': case 'L': n.lvalue = 0; return ValueRef(&n.lvalue);
    case 'M': case 'Q': n.LLvalue = 0; return ValueRef(&n.LLvalue);
    default: text[0] = '\0'; return ValueRef(text);
    }
}

} // namespace qv::expr
