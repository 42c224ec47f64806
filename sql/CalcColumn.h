// One parsed expression of a statement: the tree (CalcFormula.h,
// Variable.h), the list of its field references (the fill-in list, in the
// order they were read) and the index probe the table search asks.
//
// Grammar, recursive descent over token numbers:
//   expression := EXISTS list
//               | sum [ (LIKE | < | <= | > | >= | = | != | ?) expression
//                     | (IN | NOT IN) list ]
//   sum        := term { (+ | -) term }            grouped from the left
//   term       := atom { (* | /) atom }            grouped from the left
//   atom       := function list | string | integer | float
//               | label [ "." label ] | "(" SELECT ... ")" | "(" and-group ")"
//   and-group  := or-group { AND or-group }
//   or-group   := expression { OR expression }
//   list       := "(" SELECT ... ")" | "(" sum { "," sum } ")"
// So comparisons group to the right (a = b < c is a = (b < c)) and OR binds
// more tightly than AND: (a OR b AND c) is ((a OR b) AND c). AND and OR are
// read only inside parentheses; NOT only as part of NOT IN. Nesting deeper
// than kMaxDepth does not parse. An integer literal is of type I, or Q when
// it does not fit 32 bits; a float literal is of type F.
//
// Calling order: parseFormulaAt; bind every reference of getFillInList to its
// table slot, column and type; setupTypes; then per joined row
// setValuesUsingTempRecord and forceToType (which evaluates).
//
// Everything the parser makes lives in the statement's arena.
#pragma once

#include "sql/CalcNode.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace qv {

class CalcFormula;
class CalcVariable;
class FieldIndex;
class QVList;
class StatementArena;
class TokenSource;
class XQList;
class record;

// What the index probe needs of the search root (InfoRoot.h): whether a
// table slot is searched through the index of a column, that index and the
// column's type.
class IndexProbeRoot {
public:
    virtual ~IndexProbeRoot() = default;
    virtual bool isIndexed(int32_t slot, int32_t field) = 0;
    virtual FieldIndex* fieldIndex(int32_t slot, int32_t field) = 0;
    virtual char fieldType(int32_t slot, int32_t field) = 0;
};

class CalcColumn final : public CalcNode {
public:
    // Parenthesis and comparison nesting the parser follows at most.
    static constexpr int kMaxDepth = 100;

    explicit CalcColumn(StatementArena& zone) noexcept : zone_(zone) {}

    StatementArena& zone() const noexcept { return zone_; }

    // Parses one expression from index; this column with the tree kept and
    // index after the expression, or nil (index unchanged) when nothing could
    // be parsed. An unclosed parenthesis and a period without a label after
    // it are reported to the source's client connection as "SQL ERROR";
    // every other failure is silent, for the caller to report.
    CalcColumn* parseFormulaAt(int32_t& index, TokenSource& source);

    // The field references, nil when there is none. The tree owns them.
    QVList* getFillInList() const noexcept { return fillInList_; }
    // Appends a reference (a sub-query hangs its references to outer tables
    // here, so that they load with the outer row).
    void addFillIn(CalcVariable* reference);
    // Loads every reference from the joined row (and from rec for slot).
    void setValuesUsingTempRecord(JoinedRow& row);
    void setValuesUsingTempRecord(JoinedRow& row, record* rec, int32_t slot);

    CalcNode* formula() const noexcept { return formula_; }
    CalcNode* setupTypes() override;
    char naturalType() const noexcept override;
    void setType(char) override {}
    CalcNode* evaluate() override;
    ValueRef forceToType(char type) override;
    bool isNull() override { return false; }

    // Whether the index probe can serve this expression at the slot: the
    // root is "=" or IN, one side a reference of this slot whose column (in
    // the table's column descriptors) has an index, every other reference of
    // an earlier slot.
    CalcColumn* checkFieldIndexForTableLocation(int32_t slot, const QVList& fieldNames);
    // The record keys the index gives for the expression at the slot, added
    // to resultList (which is answered); nil when the probe does not apply.
    // The references of earlier slots are loaded from the joined row first.
    XQList* getFieldIndexUsing(JoinedRow& row, int32_t slot, IndexProbeRoot& root, XQList* resultList);

    // No expression is kept in the inventory.
    CalcColumn* saveInventoryToFile(FILE*) { return this; }
    static CalcColumn* createFromInventory(FILE*, void*) { return nullptr; }

private:
    using Operand = CalcNode* (CalcColumn::*)(int32_t& index, TokenSource& source);

    CalcNode* parseExpression(int32_t& index, TokenSource& source);
    CalcNode* parseBoolean(int32_t& index, TokenSource& source);
    CalcNode* parseExists(int32_t& index, TokenSource& source);
    CalcNode* parseBoolOrs(int32_t& index, TokenSource& source);
    CalcNode* parseBoolAnds(int32_t& index, TokenSource& source);
    CalcNode* parseAddSubtract(int32_t& index, TokenSource& source);
    CalcNode* parseMultDiv(int32_t& index, TokenSource& source);
    CalcNode* parseAtom(int32_t& index, TokenSource& source);
    CalcNode* parseFunction(int32_t& index, TokenSource& source);
    CalcNode* parseParen(int32_t& index, TokenSource& source);
    CalcNode* parseInList(int32_t& index, TokenSource& source);
    // "(" then a sub-query when SELECT follows, else what inside reads (the
    // rest up to and with the closing ")").
    CalcNode* parseParenthesised(int32_t& index, TokenSource& source, Operand inside);
    CalcNode* parseGroupInside(int32_t& index, TokenSource& source);
    CalcNode* parseListInside(int32_t& index, TokenSource& source);
    // Reads the ")" that closes a group or list; reports its absence.
    bool closeParen(int32_t& index, TokenSource& source);
    // A sub-query from the SELECT at index; nil when it did not parse.
    CalcNode* parseSubSelect(int32_t& index, TokenSource& source);
    // operand { op operand }, grouped from the left; operationOf answers the
    // formula operation of a token, 0 for a token that ends the group.
    CalcNode* parseLeftGroup(int32_t& index, TokenSource& source, Operand operand,
                             int32_t (*operationOf)(int32_t token));
    CalcNode* binary(int32_t op, CalcNode* left, CalcNode* right);
    // The field side of the probe at the slot and the value side; nil when
    // the root is not "=" or IN or no side is a reference of the slot.
    CalcVariable* probeField(int32_t slot, CalcNode*& valueSide) const;
    bool othersEarlier(const CalcVariable* field, int32_t slot) const;
    void report(TokenSource& source, const char* text);

    StatementArena& zone_;
    QVList* fillInList_ = nullptr;
    CalcNode* formula_ = nullptr;
    // formula_ as a formula (nil for a leaf), worked out once at the parse:
    // the probe asks at every search of a correlated sub-query.
    CalcFormula* formulaNode_ = nullptr;
    std::string hold_; // the text of the token last read
    int depth_ = 0;
};

} // namespace qv
