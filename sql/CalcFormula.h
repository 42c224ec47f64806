// Inner nodes of an expression tree: a formula is an operator over a left and
// a right side, a function a built-in function over an argument list, and a
// value list the right side of IN or a function's arguments.
//
// Types: setupTypes works the result type out bottom-up once before the
// first evaluation (texts win, then money, date-times, doubles, 64-bit and
// 32-bit integers); each evaluation reads the operands with forceToType in
// the formula's own type. There is no boolean type: a comparison or a logical
// operator yields 1 or 0 of the result type (100 hundredths for money, "1"
// and "0" for texts). Division by zero gives 0; integer results wrap as the
// machine's do, money products and quotients are exact to the hundredth. No
// formula is NULL: NULL operands read as the zero of their type.
//
// A formula owns its sides (the arena frees them); the answered references
// stay valid until the node is evaluated again.
#pragma once

#include "core/QVList.h"
#include "sql/CalcNode.h"
#include "sql/ValueConvert.h"

#include <cstddef>
#include <cstdint>

namespace qv {

// A list of nodes: the values of IN (...) or the arguments of a function.
class CalcList final : public CalcNode {
public:
    void addObject(CalcNode* node) { items_.addObject(node); }
    uint32_t count() const noexcept { return items_.count(); }
    CalcNode* objectAt(uint32_t index) override {
        return static_cast<CalcNode*>(items_.objectAt(index));
    }
    char naturalType() const noexcept override { return 0; }
    void setType(char) override {}
    ValueRef forceToType(char) override { return {}; }
    // Sets up every element.
    CalcNode* setupTypes() override;

private:
    QVList items_;
};

class CalcFormula : public CalcNode {
public:
    // Room of a formula's text value: at most 511 characters.
    static constexpr size_t kTextSize = 512;
    // A concatenation keeps at most this many characters.
    static constexpr size_t kConcatMax = 256;
    // Texts are ordered over at most this many characters.
    static constexpr int kCompareMax = 256;

    CalcFormula() noexcept { charvalue_[0] = '\0'; }
    ~CalcFormula() override;

    void setLeft(CalcNode* node) noexcept { leftSide_ = node; }
    CalcNode* leftSide() const noexcept { return leftSide_; }
    void setRight(CalcNode* node) noexcept { rightSide_ = node; }
    CalcNode* rightSide() const noexcept { return rightSide_; }
    // "+" "-" "*" "/", "=" "!" "<" ">" "L" (at most) "G" (at least), "~"
    // LIKE, "?" sounds like, "I" IN, "i" NOT IN, "E" EXISTS, "&" AND, "|" OR,
    // "F" function.
    void setOperation(int32_t op) noexcept { operation_ = op; }
    virtual int32_t operation() const noexcept { return operation_; }
    // 0, or "D" / "T" when the formula compares dates or times.
    char cmpType() const noexcept { return cmpType_; }

    CalcNode* setupTypes() override;
    char naturalType() const noexcept override { return naturalType_; }
    void setType(char type) override { naturalType_ = type; }
    CalcNode* evaluate() override;
    // IN: whether the left value equals an element of the right side.
    virtual bool evaluateIn();
    // EXISTS: whether the right side finds a row.
    virtual bool evaluateExists();
    ValueRef forceToType(char type) override;
    CalcNode* setValue(CalcNode* other) override;

protected:
    void setTruth(bool truth);
    // Arithmetic, logic and comparison over numbers of the formula's type,
    // the value written into result.
    template <class T>
    void evaluateNumbers(T& result);
    void evaluateText();

    char naturalType_ = 0;
    char cmpType_ = 0;
    int32_t operation_ = 0;
    CalcNode* leftSide_ = nullptr;
    CalcNode* rightSide_ = nullptr;
    expr::NumberSlots n_;
    char charvalue_[kTextSize];
};

class CalcFunction final : public CalcFormula {
public:
    // The built-in function tokens, 300 to 325.
    static bool isFunctionToken(int32_t token) noexcept { return token >= 300 && token <= 325; }
    // Whether the function has an evaluation (the others read as NULL).
    static bool hasBody(int32_t token) noexcept { return token >= 313 && token <= 325 && token != 324; }

    CalcFunction() noexcept { operation_ = 'F'; }

    // The token number; the operation becomes "F".
    void setFunction(int32_t token) noexcept { function_ = token; operation_ = 'F'; }
    int32_t function() const noexcept { return function_; }
    int32_t operation() const noexcept override { return 'F'; }
    // The argument list (the right side): a value list, or a sub-query.
    void setArguments(CalcNode* list) noexcept { rightSide_ = list; }

    CalcNode* setupTypes() override;
    CalcNode* evaluate() override;
    bool evaluateIn() override { return false; }
    bool evaluateExists() override { return false; }
    // A function without an evaluation is NULL and reads as the zero of the
    // type asked.
    bool isNull() override { return !hasBody(function_); }
    ValueRef forceToType(char type) override;

    void FUNCT_LEFT();
    void FUNCT_RIGHT();
    void FUNCT_SUBSTRING();
    void FUNCT_REPLACE();
    void FUNCT_TRIM();
    void FUNCT_LENGTH();
    void FUNCT_LOWER();
    void FUNCT_UPPER();
    void FUNCT_PROPER();
    void FUNCT_IF();
    void FUNCT_CHOOSE();
    void FUNCT_INDEXOF();

private:
    CalcNode* argument(uint32_t index) { return rightSide_ ? rightSide_->objectAt(index) : nullptr; }
    // The argument's text; nil when it is missing.
    const char* textArgument(uint32_t index);
    // The argument as a count or position: false when it is missing or
    // negative.
    bool countArgument(uint32_t index, int32_t& count);
    // Takes the chosen argument's type and value (IF and CHOOSE).
    void takeArgument(CalcNode* chosen);
    void setText(const char* text, size_t length);

    int32_t function_ = 0;
};

} // namespace qv
