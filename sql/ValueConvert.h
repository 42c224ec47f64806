// The conversions that typed values and formulas share: reading a value of
// one column type in another, and the bounded number forms.
//
// Rules kept here for every expression value:
// - A double becomes an integer by truncation toward zero, brought to the
//   nearest end of the integer's range when it lies beyond it (NaN gives 0).
// - A 32-bit integer becomes money in 64 bits (7 gives 700 hundredths, 30
//   million gives 3,000,000,000 hundredths: no wrap).
// - A double is shown as "%.10f" while its magnitude is below 1e200 and as
//   "%.10e" beyond, so that its text always fits a value text.
// - A 64-bit integer is shown exactly, in decimal.
#pragma once

#include "sql/CalcNode.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qv::expr {

// Integer arithmetic of expressions wraps as the machine's integers do,
// instead of overflowing; division by zero gives 0, and the one quotient that
// does not fit (the smallest value over -1) wraps too.
template <class T>
T wrapAdd(T a, T b) { using U = std::make_unsigned_t<T>; return static_cast<T>(static_cast<U>(a) + static_cast<U>(b)); }
template <class T>
T wrapSub(T a, T b) { using U = std::make_unsigned_t<T>; return static_cast<T>(static_cast<U>(a) - static_cast<U>(b)); }
template <class T>
T wrapMul(T a, T b) { using U = std::make_unsigned_t<T>; return static_cast<T>(static_cast<U>(a) * static_cast<U>(b)); }
template <class T>
T safeDiv(T a, T b) {
    if (b == 0) return 0;
    if (b == -1) return wrapSub<T>(0, a);
    return a / b;
}

// Money times money and money over money, in hundredths: exact in 128 bits,
// then brought back to 64. Division by zero gives 0.
__extension__ typedef __int128 Wide;
inline int64_t moneyMul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<Wide>(a) * b / 100); }
inline int64_t moneyDiv(int64_t a, int64_t b) {
    return b == 0 ? 0 : static_cast<int64_t>(static_cast<Wide>(a) * 100 / b);
}

// The number fields of a value: the double of ! and F, the 64-bit integer of
// M and Q, the 32-bit integer of I and L, and the 32-bit form of an M or Q
// value asked for as I or L (kept apart so that the own value stays).
struct NumberSlots {
    double dvalue = 0.0;
    int64_t LLvalue = 0;
    int32_t lvalue = 0;
    int32_t hvalue = 0;
};

int32_t truncToInt32(double value) noexcept;
int64_t truncToInt64(double value) noexcept;
// The C library's atol over the system's 32-bit long: blanks, a sign, digits;
// a value beyond the range gives its nearest end.
int32_t textToInt32(const char* text) noexcept;
double textToDouble(const char* text) noexcept;
// A text read as a date-time: a plain number of seconds, else a date-time
// text.
double textToDateTime(const char* text) noexcept;
// The bounded double form (above) into buffer.
void formatDouble(double value, char* buffer, size_t size) noexcept;

// The value of own type (one of ! F C I L M Q) in the type asked (one of
// ! F C I L M Q), written where that type is kept: text, of textSize bytes,
// holds the own text of a C value and receives the text forms. None for any
// other pair.
ValueRef convertValue(char own, char asked, NumberSlots& n, char* text, size_t textSize) noexcept;

// The zero of the type asked written into its field (the empty text for C, D
// and T): what a NULL value reads as. None for types outside ! F C D T I L M Q.
ValueRef zeroValue(char asked, NumberSlots& n, char* text) noexcept;

// A node's value read in a form, the form's zero when there is none.
inline const char* readText(CalcNode* node, char type = 'C') {
    return node ? node->forceToType(type).text() : "";
}
inline int32_t readInt32(CalcNode* node, char type = 'L') {
    return node ? node->forceToType(type).int32() : 0;
}

} // namespace qv::expr
