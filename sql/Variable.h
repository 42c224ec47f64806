// Typed values: the literals of an expression (Variable) and its references
// to a column of one of the search's tables (CalcVariable).
//
// A value keeps its text in charvalue (at most 255 characters, cut there),
// the internal form of a date or time in datevalue (at most 14), and its
// numbers in the fields of expr::NumberSlots. forceToType converts on demand
// into the field of the type asked; the reference it answers stays valid
// until the value changes. The conversion rules are those of
// sql/ValueConvert.h, plus the dates and times kept here.
//
// NULL: the text of one newline or of the single byte 0xB6 sets a value to
// NULL; a NULL value reads as the zero of the type asked (0, 0.0 or the empty
// text). Field references recognise the stored NULL values of each type.
#pragma once

#include "sql/CalcNode.h"
#include "sql/ValueConvert.h"

#include <cstddef>
#include <cstdint>

namespace qv {

class record;

class Variable : public CalcNode {
public:
    static constexpr size_t kTextSize = 256; // a value text of at most 255 characters
    static constexpr size_t kDateSize = 15;  // "@yyyy-mm-dd" or "#hh:mm", at most 14

    // Empty text, zero numbers, type 0, not NULL.
    Variable() noexcept;

    char naturalType() const noexcept override { return naturalType_; }
    void setType(char type) override { naturalType_ = type; }
    void setNULL() noexcept { isNull_ = true; }
    bool isNull() override { return isNull_; }
    void setTemp() noexcept { isTemp_ = 1; }
    int32_t isTemp() const noexcept { return isTemp_; }

    // Sets the value from a text read by the variable's type; a missing text
    // leaves the value (the NULL flag is cleared first).
    void setCStringValue(const char* text);
    // The other node's NULL state and value converted to this type; nil (and
    // nothing changed) when other is nil.
    CalcNode* setValue(CalcNode* other) override;
    ValueRef forceToType(char type) override;

    // Comparison of this value in its own type with the other's value in the
    // same type: op "!" differs, "<", ">", "G" at least, "L" at most, "~"
    // equal. Answers this variable when it holds, nil otherwise. NULL is not
    // considered.
    Variable* cmpWith(CalcNode* other, char op);
    // Arithmetic on this value, the other's value read in this type. Division
    // by zero gives 0. Texts append on varAdd and are left by the others.
    Variable* varAdd(CalcNode* other);
    Variable* varSubtract(CalcNode* other);
    Variable* varMult(CalcNode* other);
    Variable* varDiv(CalcNode* other);
    // This value (as F) raised to the other's (as F); the type becomes F.
    Variable* varPower(CalcNode* other);
    // The square root of this value as "%.10f" text into result; for 0 the
    // text "0.0" and nil.
    Variable* varSQRT(Variable* result);

    // The own text (the value of a C value) and date field, for tests.
    const char* charvalue() const noexcept { return charvalue_; }
    const char* datevalue() const noexcept { return datevalue_; }

protected:
    // Copies a stored value of the variable's type (nil: NULL and the zero of
    // the type).
    void loadStored(const unsigned char* stored);

    char naturalType_ = 0;
    bool isNull_ = false;
    int32_t isTemp_ = 0;
    expr::NumberSlots n_;
    char datevalue_[kDateSize];
    char charvalue_[kTextSize];
};

class CalcVariable final : public Variable {
public:
    static constexpr size_t kNameSize = 51; // names as written, the first 50 characters

    CalcVariable() noexcept;

    // ! D F I L M Q T are kept; every other code, C and O included, becomes C.
    void setType(char type) override;

    void setTable(const char* name);
    void setField(const char* name);
    const char* tableName() const noexcept { return tableName_; }
    const char* fieldName() const noexcept { return fieldName_; }
    void setTableLocation(int32_t slot) noexcept { tableLocation_ = slot; }
    int32_t tableLocation() const noexcept { return tableLocation_; }
    void setFieldLocation(int32_t field) noexcept { fieldLocation_ = field; }
    int32_t fieldLocation() const noexcept { return fieldLocation_; }

    // Loads the value of column fieldLocation of the row in slot
    // tableLocation of the joined row; an empty slot loads NULL.
    void setValueUsingTempRecord(JoinedRow& row);
    // The same, except that when tableLocation is slot the value comes from
    // rec (the candidate row being tested for that slot; nil loads NULL).
    void setValueUsingTempRecord(JoinedRow& row, record* rec, int32_t slot);

private:
    char tableName_[kNameSize] = "";
    char fieldName_[kNameSize] = "";
    int32_t tableLocation_ = 0;
    int32_t fieldLocation_ = 0;
};

} // namespace qv
