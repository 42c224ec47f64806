/*
 * Holds one typed value and its NULL flag. naturalType_ decides which field carries the value: a
 * slot of n_ for numbers, charvalue_ for text, datevalue_ for the internal form of a date or time.
 * Values come in from a text, another node or a stored record field, and forceToType reads them
 * out in the type asked. Comparison and arithmetic work on the fields directly, reading the other
 * side in this variable's own type. A CalcVariable loads itself from a joined row by its table and
 * field locations, and its type must be set before that, since the type decides how the stored
 * bytes are read.
 */
#include "sql/Variable.h"

#include "core/ConvertTypes.h"
#include "core/Numbers.h"
#include "core/Text.h"
#include "storage/Record.h"
#include "storage/StoredValue.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qv {
namespace {

// NULL is a text of exactly one character, a newline or the byte B6; "\nabc" is an ordinary text.
inline bool isNullText(const char* text) {
    return (text[0] == '\n' || text[0] == '\xB6') && text[1] == '\0';
}

// A stored or given text of at most max bytes (a stored text is terminated).
inline std::string_view boundedText(const char* text, size_t max) {
    return {text, strnlen(text, max)};
}

// A user date or time into its internal form in out (kDateSize bytes): the
// conversion works on the whole text, so a long written form is not cut
// before it is read.
void toInternal(char type, const char* text, char* out) {
    char work[Variable::kTextSize];
    copyLimited(work, sizeof work, boundedText(text, sizeof work));
    if (type == 'D') {
        ConvertTypes::convertToDate(work, sizeof work);
    } else {
        ConvertTypes::convertToTime(work, sizeof work);
    }
    copyLimited(out, Variable::kDateSize, work);
}

using expr::safeDiv;
using expr::wrapAdd;
using expr::wrapMul;
using expr::wrapSub;

} // namespace

Variable::Variable() noexcept {
    datevalue_[0] = '\0';
    charvalue_[0] = '\0';
}

// The NULL text is tested before the type is looked at, so it means NULL for every type. A nil
// pointer only clears the flag and keeps the value.
void Variable::setCStringValue(const char* text) {
    isNull_ = false;
    if (!text) return;
    if (isNullText(text)) {
        isNull_ = true;
        return;
    }
    switch (naturalType_) {
    case '!': n_.dvalue = expr::textToDateTime(text); break;
    case 'F': n_.dvalue = expr::textToDouble(text); break;
    case 'I': case 'L': n_.lvalue = expr::textToInt32(text); break;
    case 'M': n_.LLvalue = ConvertTypes::MoneyToLongLong(text); break;
    case 'Q': n_.LLvalue = qv::atoll(text); break;
    case 'C': copyLimited(charvalue_, kTextSize, boundedText(text, kTextSize)); break;
    case 'D':
    case 'T':
        toInternal(naturalType_, text, datevalue_);
        // charvalue_ holds the internal form too until forceToType('C') rebuilds the user form
        // from datevalue_.
        copyLimited(charvalue_, kTextSize, datevalue_);
        break;
    default: break;
    }
}

// The flag is taken over from other, and the value is read in this variable's type, which does not
// change. Where other has no form in that type, the old value stays.
CalcNode* Variable::setValue(CalcNode* other) {
    if (!other) return nullptr;
    isNull_ = other->isNull();
    switch (naturalType_) {
    case '!': case 'F':
        if (ValueRef r = other->forceToType(naturalType_)) n_.dvalue = r.real();
        break;
    case 'C': case 'O':
        if (ValueRef r = other->forceToType('C')) {
            // When other is this same variable, its text form is charvalue_ itself, and a buffer
            // must not be copied onto itself.
            if (r.text() != charvalue_) copyLimited(charvalue_, kTextSize, boundedText(r.text(), kTextSize));
        }
        break;
    case 'D': case 'T':
        if (ValueRef r = other->forceToType(naturalType_)) {
            if (r.text() != datevalue_) copyLimited(datevalue_, kDateSize, boundedText(r.text(), kDateSize));
        }
        break;
    case 'I': case 'L':
        if (ValueRef r = other->forceToType('L')) n_.lvalue = r.int32();
        break;
    case 'M': case 'Q':
        if (ValueRef r = other->forceToType(naturalType_)) n_.LLvalue = r.int64();
        break;
    default: break;
    }
    return this;
}

// A text answer points into charvalue_ or datevalue_, so it holds only until the next conversion
// or assignment writes there. Copy it if it must last longer.
ValueRef Variable::forceToType(char type) {
    if (isNull_) return expr::zeroValue(type, n_, charvalue_);
    switch (naturalType_) {
    case 'D':
    case 'T':
        if (type == naturalType_) return ValueRef(datevalue_);
        if (type != 'C') return {};
        // The conversion works in place, so it runs on a copy and datevalue_ keeps the internal
        // form for later comparisons.
        copyLimited(charvalue_, kTextSize, datevalue_);
        if (naturalType_ == 'D') {
            ConvertTypes::convertFromDate(charvalue_, kTextSize);
        } else {
            ConvertTypes::convertFromTime(charvalue_, kTextSize);
        }
        return ValueRef(charvalue_);
    case 'C':
        if (type == 'D' || type == 'T') {
            toInternal(type, charvalue_, datevalue_);
            return ValueRef(datevalue_);
        }
        break;
    case 'M':
    case 'Q':
        // convertValue has no date forms and would answer none, so an M or Q value asked for as a
        // date or time answers its ordinary text.
        if (type == 'D' || type == 'T') type = 'C';
        break;
    default:
        break;
    }
    return expr::convertValue(naturalType_, type, n_, charvalue_, kTextSize);
}

// Answers this when the comparison holds and nullptr when it does not. A nil other, or one without
// a form in this type, gives nullptr for every op, '!' included.
Variable* Variable::cmpWith(CalcNode* other, char op) {
    if (!other) return nullptr;
    const char own = naturalType_ == 'O' ? 'C' : naturalType_;
    const ValueRef r = other->forceToType(own);
    if (!r) return nullptr;
    int order;
    switch (own) {
    // Texts compare byte by byte, so "10" comes before "9" here, unlike in the number types.
    case 'C': order = std::strcmp(charvalue_, r.text()); break;
    case 'D': case 'T': order = std::strcmp(datevalue_, r.text()); break;
    // Two comparisons instead of a subtraction, which could overflow: 5 against 7 gives 0 - 1 =
    // -1, so '<' and 'L' hold.
    case 'I': case 'L': order = (n_.lvalue > r.int32()) - (n_.lvalue < r.int32()); break;
    case 'M': case 'Q': order = (n_.LLvalue > r.int64()) - (n_.LLvalue < r.int64()); break;
    case '!': case 'F': {
        const double a = n_.dvalue, b = r.real();
        // NaN is neither above nor below anything, so order would come out as 0 and '~' would
        // hold; it has to be settled here as unequal.
        if (std::isnan(a) || std::isnan(b)) return op == '!' ? this : nullptr;
        order = (a > b) - (a < b);
        break;
    }
    default: return nullptr;
    }
    bool holds;
    switch (op) {
    case '!': holds = order != 0; break;
    case '<': holds = order < 0; break;
    case '>': holds = order > 0; break;
    case 'G': holds = order >= 0; break;
    case 'L': holds = order <= 0; break;
    case '~': holds = order == 0; break;
    default: return nullptr;
    }
    return holds ? this : nullptr;
}

namespace {
enum class Arith { Add, Subtract, Mult, Div };
} // namespace

// One arithmetic step for the four var operations.
static void arith(expr::NumberSlots& n, char type, CalcNode* other, Arith op) {
    switch (type) {
    case '!': case 'F': {
        const double b = other->forceToType(type).real();
        switch (op) {
        case Arith::Add: n.dvalue += b; break;
        case Arith::Subtract: n.dvalue -= b; break;
        case Arith::Mult: n.dvalue *= b; break;
        case Arith::Div: n.dvalue = b == 0.0 ? 0.0 : n.dvalue / b; break;
        }
        break;
    }
    case 'I': case 'L': {
        const int32_t b = other->forceToType('L').int32();
        switch (op) {
        case Arith::Add: n.lvalue = wrapAdd(n.lvalue, b); break;
        case Arith::Subtract: n.lvalue = wrapSub(n.lvalue, b); break;
        case Arith::Mult: n.lvalue = wrapMul(n.lvalue, b); break;
        case Arith::Div: n.lvalue = safeDiv(n.lvalue, b); break;
        }
        break;
    }
    case 'M': case 'Q': {
        const int64_t b = other->forceToType(type).int64();
        const bool money = type == 'M';
        switch (op) {
        case Arith::Add: n.LLvalue = wrapAdd(n.LLvalue, b); break;
        case Arith::Subtract: n.LLvalue = wrapSub(n.LLvalue, b); break;
        case Arith::Mult:
            // Both sides are in hundredths, so the product must lose one factor of 100: 2.50 times
            // 3.00 is 250 * 300 / 100 = 750. Division puts the factor back: 750 * 100 / 300 = 250.
            n.LLvalue = money ? expr::moneyMul(n.LLvalue, b) : wrapMul(n.LLvalue, b);
            break;
        case Arith::Div:
            n.LLvalue = money ? expr::moneyDiv(n.LLvalue, b) : safeDiv(n.LLvalue, b);
            break;
        }
        break;
    }
    default: break;
    }
}

Variable* Variable::varAdd(CalcNode* other) {
    if (!other) return this;
    if (naturalType_ == 'C' || naturalType_ == 'D' || naturalType_ == 'T') {
        const ValueRef r = other->forceToType('C');
        const size_t have = std::strlen(charvalue_);
        // The room passed is what is left after the present text, not the whole buffer.
        copyLimited(charvalue_ + have, kTextSize - have, boundedText(r.text(), kTextSize));
        return this;
    }
    arith(n_, naturalType_, other, Arith::Add);
    return this;
}

Variable* Variable::varSubtract(CalcNode* other) {
    if (other) arith(n_, naturalType_, other, Arith::Subtract);
    return this;
}

Variable* Variable::varMult(CalcNode* other) {
    if (other) arith(n_, naturalType_, other, Arith::Mult);
    return this;
}

Variable* Variable::varDiv(CalcNode* other) {
    if (other) arith(n_, naturalType_, other, Arith::Div);
    return this;
}

Variable* Variable::varPower(CalcNode* other) {
    const double base = forceToType('F').real();
    const double exponent = other ? other->forceToType('F').real() : 0.0;
    n_.dvalue = std::pow(base, exponent);
    // The type changes only after both reads, because forceToType picks the slot to read by it.
    naturalType_ = 'F';
    return this;
}

// The root goes only into result's text, as "3.0000000000" for 9; this variable's own value is not
// replaced by it. Zero, which a NULL or a text without a number also reads as, writes "0.0" and
// answers nullptr.
Variable* Variable::varSQRT(Variable* result) {
    const double value = forceToType('F').real();
    if (value == 0.0) {
        if (result) copyLimited(result->charvalue_, kTextSize, "0.0");
        return nullptr;
    }
    if (result) expr::formatDouble(std::sqrt(value), result->charvalue_, kTextSize);
    return this;
}

// --- CalcVariable ---------------------------------------------------------

CalcVariable::CalcVariable() noexcept { naturalType_ = 'C'; }

// Any other letter becomes C. Only the type changes: a value already held is not converted, so
// load or set it afterwards.
void CalcVariable::setType(char type) {
    switch (type) {
    case '!': case 'D': case 'F': case 'I': case 'L': case 'M': case 'Q': case 'T':
        naturalType_ = type;
        break;
    default:
        naturalType_ = 'C';
        break;
    }
}

void CalcVariable::setTable(const char* name) {
    copyLimited(tableName_, kNameSize, boundedText(name ? name : "", kNameSize));
}

void CalcVariable::setField(const char* name) {
    copyLimited(fieldName_, kNameSize, boundedText(name ? name : "", kNameSize));
}

void CalcVariable::setValueUsingTempRecord(JoinedRow& row) {
    loadStored(row.getField(tableLocation_, fieldLocation_));
}

void CalcVariable::setValueUsingTempRecord(JoinedRow& row, record* rec, int32_t slot) {
    // rec stands in for the row's own record at table slot: with slot 1, a variable of table 1
    // reads rec, and one of table 0 still reads row. A nil rec reads as NULL.
    if (tableLocation_ == slot) {
        loadStored(rec ? rec->getField(fieldLocation_) : nullptr);
    } else {
        loadStored(row.getField(tableLocation_, fieldLocation_));
    }
}

void Variable::loadStored(const unsigned char* stored) {
    isNull_ = false;
    // A missing field clears every slot and text, because cmpWith and arith read them without
    // looking at isNull_ and would otherwise use the value of an earlier load.
    if (!stored) {
        isNull_ = true;
        n_.dvalue = 0.0;
        n_.lvalue = 0;
        n_.LLvalue = 0;
        charvalue_[0] = '\0';
        datevalue_[0] = '\0';
        return;
    }
    switch (naturalType_) {
    case '!': case 'F':
        // Copied byte by byte, since a field inside a record need not be aligned for its type.
        std::memcpy(&n_.dvalue, stored, sizeof n_.dvalue);
        break;
    case 'I': case 'L':
        std::memcpy(&n_.lvalue, stored, sizeof n_.lvalue);
        break;
    case 'M': case 'Q':
        std::memcpy(&n_.LLvalue, stored, sizeof n_.LLvalue);
        break;
    case 'D':
    case 'T': {
        const char* text = reinterpret_cast<const char*>(stored);
        if (isNullValue(naturalType_, stored)) {
            charvalue_[0] = '\0';
            datevalue_[0] = '\0';
            break;
        }
        copyLimited(datevalue_, kDateSize, boundedText(text, kDateSize));
        // Unlike setCStringValue, loading leaves the user form in charvalue_, with the internal
        // form beside it in datevalue_.
        copyLimited(charvalue_, kTextSize, datevalue_);
        if (naturalType_ == 'D') {
            ConvertTypes::convertFromDate(charvalue_, kTextSize);
        } else {
            ConvertTypes::convertFromTime(charvalue_, kTextSize);
        }
        break;
    }
    default: {
        const char* text = reinterpret_cast<const char*>(stored);
        if (isNullValue('C', stored)) {
            charvalue_[0] = '\0';
        } else {
            copyLimited(charvalue_, kTextSize, boundedText(text, kTextSize));
        }
        break;
    }
    }
    // This comes last and covers all types. A NULL number keeps its stored bytes in the slot, so
    // cmpWith compares that stored value, while forceToType sees the flag and answers zero.
    if (isNullValue(naturalType_ == 'O' ? 'C' : naturalType_, stored)) isNull_ = true;
}

} // namespace qv
