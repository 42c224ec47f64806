/*
 * Evaluates operators, built-in functions and argument lists as nodes of an expression tree.
 * setupTypes runs first and gives a formula its type, working from the children up; evaluate then
 * reads the sides in that type and leaves the result in the node's own number slot or text buffer.
 * Readers come in through forceToType, which evaluates again on each call and answers from that
 * storage, so a reference taken earlier may be overwritten. Functions share this path, but IF and
 * CHOOSE settle their type only while evaluating.
 */
#include "sql/CalcFormula.h"

#include "core/Collation.h"
#include "core/Like.h"
#include "core/SoundsLike.h"
#include "core/Text.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace qv {
namespace {

using expr::readInt32;
using expr::readText;

using expr::moneyDiv;
using expr::moneyMul;
using expr::safeDiv;
using expr::wrapAdd;
using expr::wrapMul;
using expr::wrapSub;

inline bool isTextCode(char c) { return c == 'C' || c == 'D' || c == 'T'; }

// The comparison operators over an order (-1, 0, 1); unordered values (a NaN)
// are only ever different.
inline bool compareHolds(int32_t op, int order, bool unordered = false) {
    // orderOf answers 0 for a NaN, because both of its tests fail; without this line NaN = 5 would
    // hold.
    if (unordered) return op == '!';
    switch (op) {
    case '=': return order == 0;
    case '!': return order != 0;
    case '<': return order < 0;
    case '>': return order > 0;
    case 'L': return order <= 0;
    case 'G': return order >= 0;
    default: return false;
    }
}
inline bool isComparison(int32_t op) {
    return op == '=' || op == '!' || op == '<' || op == '>' || op == 'L' || op == 'G';
}
// Comparing instead of subtracting cannot overflow: for 3 and 7 the result is 0 - 1 = -1.
template <class T>
inline int orderOf(T a, T b) { return (a > b) - (a < b); }

} // namespace

// --- CalcList --------------------------------------------------------------

CalcNode* CalcList::setupTypes() {
    // Elements keep their own types here; whoever reads an element asks for the type it needs.
    for (uint32_t i = 0; i < items_.count(); ++i) {
        if (CalcNode* node = objectAt(i)) node->setupTypes();
    }
    return this;
}

// --- CalcFormula -------------------------------------------------------------

CalcFormula::~CalcFormula() {
    // The result values a sub-query keeps for IN go with the formula.
    if ((operation_ == 'I' || operation_ == 'i') && rightSide_) rightSide_->freeObjects();
}

// Picks the type in which the sides are read later. The tests form a ranking and the first match
// wins: an L side with an F side gives F, an M side with an F side gives M.
CalcNode* CalcFormula::setupTypes() {
    // Cleared first, so that a second setup cannot keep a D or T from the one before.
    cmpType_ = 0;
    if (leftSide_) leftSide_->setupTypes();
    // EXISTS yields a text "1" or "0", and the type C is what leads evaluate to evaluateText. The
    // right side is not set up here.
    if (operation_ == 'E') {
        naturalType_ = 'C';
        return this;
    }
    // A missing side has type 0, which matches none of the tests below, so the other side decides
    // alone.
    const char l = leftSide_ ? leftSide_->naturalType() : 0;
    char r;
    if (operation_ == 'I' || operation_ == 'i') {
        // The list takes the left side's type; its elements are still set up,
        // so that a computed element (x IN (a + 1)) has a value to compare.
        r = l;
        if (rightSide_) rightSide_->setupTypes();
    } else {
        if (rightSide_) rightSide_->setupTypes();
        r = rightSide_ ? rightSide_->naturalType() : 0;
    }
    // "+" on a date or time is a concatenation. It has to fall through to the plain text case,
    // with cmpType_ left at 0.
    const bool plus = operation_ == '+';
    // The result is a text, while cmpType_ makes evaluateText read both sides as dates. A date
    // against a time is compared as dates, because D is tested first.
    if ((l == 'D' || r == 'D') && !plus) {
        naturalType_ = 'C';
        cmpType_ = 'D';
    } else if ((l == 'T' || r == 'T') && !plus) {
        naturalType_ = 'C';
        cmpType_ = 'T';
    } else if (isTextCode(l) || isTextCode(r)) {
        naturalType_ = 'C';
    } else if (l == 'M' || r == 'M') {
        naturalType_ = 'M';
    } else if (l == '!') {
        // The difference of two date-times is a span in seconds, hence a plain double. A date-time
        // minus an F remains a date-time.
        naturalType_ = r == '!' && operation_ == '-' ? 'F' : '!';
    } else if (r == '!') {
        naturalType_ = '!';
    } else if (l == 'F' || r == 'F') {
        naturalType_ = 'F';
    } else if (l == 'Q' || r == 'Q') {
        naturalType_ = 'Q';
    } else {
        naturalType_ = 'L';
    }
    return this;
}

// The truth goes into the slot that belongs to naturalType_, since that is the slot a later read
// looks at.
void CalcFormula::setTruth(bool truth) {
    switch (naturalType_) {
    case '!': case 'F': n_.dvalue = truth ? 1.0 : 0.0; break;
    case 'I': case 'L': n_.lvalue = truth ? 1 : 0; break;
    case 'Q': n_.LLvalue = truth ? 1 : 0; break;
    case 'M': n_.LLvalue = truth ? 100 : 0; break;
    case 'C': charvalue_[0] = truth ? '1' : '0'; charvalue_[1] = '\0'; break;
    default: break;
    }
}

namespace {
// T must be the stored form of type (double for ! and F, int32_t for L, int64_t for M and Q),
// because ValueRef reads raw memory. The value is copied out, so the reference need not outlive
// the call. A missing node, or a value without a form in that type, counts as zero.
template <class T>
T readNumber(CalcNode* node, char type) {
    if (!node) return T{};
    const ValueRef r = node->forceToType(type);
    if constexpr (std::is_same_v<T, double>) {
        return r.real();
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return r.int32();
    } else {
        return r.int64();
    }
}
} // namespace

// Runs in two stages: arithmetic writes result and returns at once, while logic and comparisons go
// through setTruth. result is the slot of n_ that matches T, so both stages end in the same place.
template <class T>
void CalcFormula::evaluateNumbers(T& result) {
    const int32_t op = operation_;
    const char t = naturalType_;
    const T a = readNumber<T>(leftSide_, t);
    // AND and OR stop here when the left side settles them, and the right side is then not
    // evaluated at all.
    if (op == '&' && a == T{}) return setTruth(false);
    if (op == '|' && a != T{}) return setTruth(true);
    const T b = readNumber<T>(rightSide_, t);
    bool unordered = false;
    if constexpr (std::is_same_v<T, double>) {
        switch (op) {
        case '+': result = a + b; return;
        case '-': result = a - b; return;
        case '*': result = a * b; return;
        // The test also catches -0.0, so a zero divisor gives neither an infinity nor a NaN.
        case '/': result = b == 0.0 ? 0.0 : a / b; return;
        default: break;
        }
        unordered = std::isnan(a) || std::isnan(b);
    } else {
        // Money is held in hundredths, so 1.50 * 2.00 is 150 * 200 = 30000 and has to be scaled
        // back to 300. Sums and differences need no scaling.
        const bool money = t == 'M';
        switch (op) {
        case '+': result = wrapAdd(a, b); return;
        case '-': result = wrapSub(a, b); return;
        case '*': result = money ? static_cast<T>(moneyMul(a, b)) : wrapMul(a, b); return;
        case '/': result = money ? static_cast<T>(moneyDiv(a, b)) : safeDiv(a, b); return;
        default: break;
        }
    }
    // The left side did not settle the matter above, so it is true for AND and false for OR, and
    // the right side alone decides.
    if (op == '&' || op == '|') return setTruth(b != T{});
    if (isComparison(op)) setTruth(compareHolds(op, orderOf(a, b), unordered));
}

CalcNode* CalcFormula::evaluate() {
    const int32_t op = operation_;
    if (op == 'I' || op == 'i') {
        // Comparing with (op == 'i') negates the answer for NOT IN. IN is handled before the type
        // switch because setTruth finds the right slot for any type.
        setTruth(evaluateIn() != (op == 'i'));
        return this;
    }
    const char t = naturalType_;
    switch (t) {
    case '!':
    case 'F':
        evaluateNumbers<double>(n_.dvalue);
        break;
    case 'I':
    case 'L':
        evaluateNumbers<int32_t>(n_.lvalue);
        break;
    case 'M':
    case 'Q':
        evaluateNumbers<int64_t>(n_.LLvalue);
        break;
    case 'C':
        evaluateText();
        break;
    default:
        break;
    }
    return this;
}

// Handles formulas of type C, including comparisons of dates and times and logic over text
// results. Each branch leaves a terminated text in charvalue_.
void CalcFormula::evaluateText() {
    const int32_t op = operation_;
    switch (op) {
    case '+': {
        const char* a = readText(leftSide_);
        const size_t la = strnlen(a, kConcatMax);
        // The left text is copied before the right side is read, so its reference need not survive
        // that second read.
        std::memcpy(charvalue_, a, la);
        const char* b = readText(rightSide_);
        // Only the room left is filled: after 200 characters on the left, at most 56 of the right
        // are taken. la never exceeds kConcatMax, so the subtraction cannot wrap.
        const size_t lb = strnlen(b, kConcatMax - la);
        std::memcpy(charvalue_ + la, b, lb);
        charvalue_[la + lb] = '\0';
        return;
    }
    case '&': {
        // Comparisons of texts answer "1" or "0", so the sides are read as integers to test them.
        // The right side is read only when the left is true.
        const bool truth = readInt32(leftSide_) != 0 && readInt32(rightSide_) != 0;
        setTruth(truth);
        return;
    }
    case '|': {
        const bool truth = readInt32(leftSide_) != 0 || readInt32(rightSide_) != 0;
        setTruth(truth);
        return;
    }
    case '~':
        // A comparison result of 0 means that the text matches the pattern.
        setTruth(XQlikecmp(readText(leftSide_), readText(rightSide_)) == 0);
        return;
    case '?':
        setTruth(soundexCompare(readText(leftSide_), readText(rightSide_)));
        return;
    case 'E':
        setTruth(evaluateExists());
        return;
    default:
        break;
    }
    // An operator with no meaning for texts, such as "*", gives the empty text.
    if (!isComparison(op)) {
        charvalue_[0] = '\0';
        return;
    }
    // Dates and times are read in their fixed-width form, where byte order is time order: "#09:30"
    // sorts before "#10:15" because '0' is less than '1'.
    const char as = cmpType_ ? cmpType_ : 'C';
    const char* a = readText(leftSide_, as);
    const char* b = readText(rightSide_, as);
    int order;
    // Equality looks at the whole texts but ordering stops at kCompareMax. Two texts that first
    // differ at character 300 are therefore different under "=" and still satisfy "L" and "G".
    if (op == '=' || op == '!') {
        // "!=" is the exact negation of "=": both compare the texts exactly.
        order = std::strcmp(a, b);
    } else if (cmpType_) {
        order = std::strncmp(a, b, kCompareMax);
    } else {
        order = XQcaseCmp(a, b, kCompareMax);
    }
    setTruth(compareHolds(op, order));
}

// Asks the right side for a direct answer first and walks its elements only when there is none. A
// left value with no form in the type makes IN false, and so NOT IN true.
bool CalcFormula::evaluateIn() {
    if (!leftSide_ || !rightSide_) return false;
    const char t = naturalType_;
    // This reference is used through the whole loop, so nothing below may evaluate the left side
    // again.
    const ValueRef left = leftSide_->forceToType(t);
    if (!left) return false;
    const int member = rightSide_->memberOf(left, t);
    if (member >= 0) return member == 1;
    for (uint32_t i = 0;; ++i) {
        CalcNode* element = rightSide_->objectAt(i);
        // The first nil ends the walk; a list is therefore expected to have no gaps.
        if (!element) return false;
        // A NULL element (from a sub-query) equals no value, not the zero
        // of the type it reads as.
        if (element->isNull()) continue;
        const ValueRef v = element->forceToType(t);
        // An element that cannot be read in this type equals nothing, and the search goes on.
        if (!v) continue;
        bool equal;
        switch (t) {
        case '!': case 'F': equal = left.real() == v.real(); break;
        case 'I': case 'L': equal = left.int32() == v.int32(); break;
        case 'M': case 'Q': equal = left.int64() == v.int64(); break;
        case 'C': equal = std::strcmp(left.text(), v.text()) == 0; break;
        default: return false;
        }
        if (equal) return true;
    }
}

bool CalcFormula::evaluateExists() { return rightSide_ && rightSide_->performSearchNoResult(); }

ValueRef CalcFormula::forceToType(char type) {
    evaluate();
    // Read after evaluate, because IF and CHOOSE change naturalType_ while they run.
    const char own = naturalType_;
    if (own == 'D' || own == 'T') {
        // A date or time picked by IF or CHOOSE reads as its internal form.
        if (type == 'C' || type == 'D' || type == 'T') return ValueRef(charvalue_);
        return {};
    }
    // A computed number or plain text has no date or time form, so the answer is none.
    if (type == 'D' || type == 'T') return {};
    return expr::convertValue(own, type, n_, charvalue_, kTextSize);
}

// Keeps this node's type and converts the other value to it. When the conversion gives none, the
// old value stays.
CalcNode* CalcFormula::setValue(CalcNode* other) {
    if (!other) return nullptr;
    const char t = naturalType_;
    switch (t) {
    case '!': case 'F':
        if (ValueRef r = other->forceToType(t)) n_.dvalue = r.real();
        break;
    case 'C': case 'O': case 'D': case 'T':
        // A blob key is held like a text, so it is asked for as C; dates and times are asked for
        // in their own form.
        if (ValueRef r = other->forceToType(t == 'O' ? 'C' : t)) {
            copyLimited(charvalue_, kTextSize, std::string_view(r.text(), strnlen(r.text(), kTextSize)));
        }
        break;
    case 'I': case 'L':
        if (ValueRef r = other->forceToType('L')) n_.lvalue = r.int32();
        break;
    case 'M': case 'Q':
        if (ValueRef r = other->forceToType(t)) n_.LLvalue = r.int64();
        break;
    default:
        break;
    }
    return this;
}

// --- CalcFunction ------------------------------------------------------------

CalcNode* CalcFunction::setupTypes() {
    // Arguments are set up before any function reads them.
    if (rightSide_) rightSide_->setupTypes();
    switch (function_) {
    // For IF (322) and CHOOSE (323) the C is provisional: takeArgument replaces it with the chosen
    // argument's type. An enclosing formula that is set up before then sees a text.
    case 313: case 314: case 315: case 316: case 317: case 319: case 320: case 321: case 322: case 323:
        naturalType_ = 'C';
        break;
    case 318: case 325:
        naturalType_ = 'L';
        break;
    default:
        break;
    }
    return this;
}

ValueRef CalcFunction::forceToType(char type) {
    // With a body, the base version calls evaluate virtually and so reaches the token switch
    // below.
    if (!hasBody(function_)) return expr::zeroValue(type, n_, charvalue_);
    return CalcFormula::forceToType(type);
}

// The tokens here have to agree with hasBody and with the types set in setupTypes, or a function
// would leave its result in a slot nobody reads.
CalcNode* CalcFunction::evaluate() {
    switch (function_) {
    case 313: FUNCT_LEFT(); break;
    case 314: FUNCT_RIGHT(); break;
    case 315: FUNCT_SUBSTRING(); break;
    case 316: FUNCT_REPLACE(); break;
    case 317: FUNCT_TRIM(); break;
    case 318: FUNCT_LENGTH(); break;
    case 319: FUNCT_LOWER(); break;
    case 320: FUNCT_UPPER(); break;
    case 321: FUNCT_PROPER(); break;
    case 322: FUNCT_IF(); break;
    case 323: FUNCT_CHOOSE(); break;
    case 325: FUNCT_INDEXOF(); break;
    default: break;
    }
    return this;
}

void CalcFunction::setText(const char* text, size_t length) {
    // Leaves one byte for the terminator: at most 511 characters are kept.
    const size_t n = length < kTextSize - 1 ? length : kTextSize - 1;
    std::memmove(charvalue_, text, n);
    charvalue_[n] = '\0';
}

// The pointer leads into the argument's own storage and holds until that argument is evaluated
// again.
const char* CalcFunction::textArgument(uint32_t index) {
    CalcNode* node = argument(index);
    return node ? readText(node) : nullptr;
}

// count is not written when the argument is missing, so callers must test the answer before using
// it.
bool CalcFunction::countArgument(uint32_t index, int32_t& count) {
    CalcNode* node = argument(index);
    if (!node) return false;
    count = readInt32(node);
    return count >= 0;
}

void CalcFunction::FUNCT_LEFT() {
    // Emptying the value first makes each early return below answer the empty text.
    charvalue_[0] = '\0';
    int32_t n;
    const char* t = textArgument(0);
    if (!t || !countArgument(1, n)) return;
    // strnlen takes the smaller of n and the text's length, so a large n gives the whole text.
    setText(t, strnlen(t, static_cast<size_t>(n)));
}

void CalcFunction::FUNCT_RIGHT() {
    charvalue_[0] = '\0';
    int32_t n;
    const char* t = textArgument(0);
    if (!t || !countArgument(1, n)) return;
    const size_t len = std::strlen(t);
    // For "hello" and 3, take is 3 and the copy starts at 5 - 3 = 2, giving "llo". Limiting take
    // to len keeps the start inside the text.
    const size_t take = static_cast<size_t>(n) < len ? static_cast<size_t>(n) : len;
    setText(t + len - take, take);
}

void CalcFunction::FUNCT_SUBSTRING() {
    charvalue_[0] = '\0';
    int32_t start, n;
    const char* t = textArgument(0);
    if (!t || !countArgument(1, start) || !countArgument(2, n)) return;
    // Positions count from 0, so "hello", 1, 3 gives "ell". Without this test a start past the end
    // would read beyond the terminator.
    if (static_cast<size_t>(start) >= std::strlen(t)) return;
    setText(t + start, strnlen(t + start, static_cast<size_t>(n)));
}

// Joins three pieces: the text before start, the new text, and what follows the n replaced
// characters. "abcdef", 1, 2, "XY" has head 1 and tail 3 and gives "aXYdef".
void CalcFunction::FUNCT_REPLACE() {
    charvalue_[0] = '\0';
    int32_t start, n;
    const char* t = textArgument(0);
    if (!t || !countArgument(1, start) || !countArgument(2, n)) return;
    const char* w = textArgument(3);
    if (!w) return;
    const size_t len = std::strlen(t);
    // A start past the end is pulled back to it, so the new text is appended.
    const size_t head = static_cast<size_t>(start) < len ? static_cast<size_t>(start) : len;
    // Added as size_t, because the sum of two large int32_t values would overflow.
    const size_t tail = static_cast<size_t>(start) + static_cast<size_t>(n);
    size_t used = head < kTextSize - 1 ? head : kTextSize - 1;
    std::memcpy(charvalue_, t, used);
    // Each piece is limited to the room the earlier ones left, so used stays at or below 511 and
    // the terminator fits.
    const size_t lw = strnlen(w, kTextSize - 1 - used);
    std::memcpy(charvalue_ + used, w, lw);
    used += lw;
    if (tail < len) {
        const size_t lr = strnlen(t + tail, kTextSize - 1 - used);
        std::memcpy(charvalue_ + used, t + tail, lr);
        used += lr;
    }
    charvalue_[used] = '\0';
}

void CalcFunction::FUNCT_TRIM() {
    charvalue_[0] = '\0';
    const char* t = textArgument(0);
    if (!t) return;
    size_t out = 0;
    bool pendingBlank = false;
    for (; *t && out < kTextSize - 1; ++t) {
        if (*t == ' ') {
            // Blanks are only noted, and written once another character follows. Leading and
            // trailing ones thus vanish and inner runs shrink to one: "  a  b " becomes "a b".
            pendingBlank = out > 0;
            continue;
        }
        if (pendingBlank) {
            charvalue_[out++] = ' ';
            pendingBlank = false;
            // The blank may have taken the last free place; the character after it would then
            // overwrite the terminator's.
            if (out == kTextSize - 1) break;
        }
        charvalue_[out++] = *t;
    }
    charvalue_[out] = '\0';
}

void CalcFunction::FUNCT_LENGTH() {
    const char* t = textArgument(0);
    // Counts bytes, so a character encoded in several bytes counts several times.
    n_.lvalue = t ? static_cast<int32_t>(std::strlen(t)) : 0;
}

// The text argument copied into the value, each character through change.
template <class Change>
static void copyChanged(const char* t, char* out, size_t size, Change change) {
    // size must be at least 1, as the terminator is written even for an empty text.
    size_t i = 0;
    for (; t[i] && i < size - 1; ++i) out[i] = change(t[i], i);
    out[i] = '\0';
}

void CalcFunction::FUNCT_LOWER() {
    charvalue_[0] = '\0';
    if (const char* t = textArgument(0)) {
        copyChanged(t, charvalue_, kTextSize, [](char c, size_t) {
            // Only the ASCII letters change, 'A' (65) to 'a' (97); all other bytes pass through as
            // they are.
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        });
    }
}

void CalcFunction::FUNCT_UPPER() {
    charvalue_[0] = '\0';
    if (const char* t = textArgument(0)) {
        copyChanged(t, charvalue_, kTextSize, [](char c, size_t) {
            return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        });
    }
}

void CalcFunction::FUNCT_PROPER() {
    charvalue_[0] = '\0';
    const char* t = textArgument(0);
    if (!t) return;
    // A word's first character follows a blank or starts the text.
    copyChanged(t, charvalue_, kTextSize, [t](char c, size_t i) {
        if (c == ' ') return c;
        // Looks back in the source text, not in the output. "hELLO wORLD" gives "Hello World",
        // while a letter after a hyphen is lowered, since only a blank starts a word.
        if (i == 0 || t[i - 1] == ' ') return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    });
}

// The type must be set before setValue, which converts to the type it finds in naturalType_. A
// missing argument becomes the empty text.
void CalcFunction::takeArgument(CalcNode* chosen) {
    char type = chosen ? chosen->naturalType() : 0;
    if (type == 0 || type == 'O') type = 'C';
    naturalType_ = type;
    charvalue_[0] = '\0';
    if (chosen) setValue(chosen);
}

void CalcFunction::FUNCT_IF() {
    CalcNode* condition = argument(0);
    if (!condition) {
        takeArgument(nullptr);
        return;
    }
    // Only the chosen branch is evaluated. If it was left out, argument answers nil and the result
    // is the empty text.
    takeArgument(argument(readInt32(condition) != 0 ? 1 : 2));
}

void CalcFunction::FUNCT_CHOOSE() {
    CalcNode* index = argument(0);
    if (!index) {
        takeArgument(nullptr);
        return;
    }
    // Position n + 1 of the list: n = 0 picks the first value; a position
    // outside the list gives the empty text.
    const int64_t position = int64_t{readInt32(index)} + 1;
    takeArgument(position >= 0 ? argument(static_cast<uint32_t>(position)) : nullptr);
}

// Answers a position counted from 0: "hello" and "lo" give 3, and a text not found gives -1. A
// missing argument or an empty search text gives 0, the same as a match at the start.
void CalcFunction::FUNCT_INDEXOF() {
    n_.lvalue = 0;
    const char* t = textArgument(0);
    const char* p = textArgument(1);
    if (!t || !p || !*p) return;
    const char* at = std::strstr(t, p);
    n_.lvalue = at ? static_cast<int32_t>(at - t) : -1;
}

} // namespace qv
