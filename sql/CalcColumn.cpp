/*
 * Turns the tokens of one expression into a tree of arena nodes by recursive descent, then loads,
 * evaluates and probes that tree for a joined row. The parse methods work on a copy of the token
 * index and move the caller's index only once their whole piece has been read, so a failed attempt
 * leaves it where it was. They share hold_, which the next token read overwrites, and depth_,
 * which bounds the recursion. Field references go into the fill-in list as they are read; the row
 * loaders walk that list, and the index probe uses it to tell references from other nodes.
 */
#include "sql/CalcColumn.h"

#include "core/QVList.h"
#include "core/ServerObject.h"
#include "sql/CalcFormula.h"
#include "sql/StatementArena.h"
#include "sql/SubSelect.h"
#include "sql/TokenNumbers.h"
#include "sql/TokenSource.h"
#include "sql/Variable.h"
#include "storage/FieldDescriptor.h"
#include "storage/FieldIndex.h"

#include <charconv>
#include <climits>
#include <string>

namespace qv {
namespace {

// The formula operation of a comparison token after a sum, or 0.
int32_t comparisonOf(int32_t token) {
    // These letters are what setOperation stores, and both parseBoolean and probeField test for
    // some of them, so a letter changed here must change there too. AND, OR, a comma or a closing
    // parenthesis gives 0, which ends the comparison without consuming the token.
    switch (token) {
    case tok::Like: return '~';
    case tok::Less: return '<';
    case tok::LessEqual: return 'L';
    case tok::Greater: return '>';
    case tok::GreaterEqual: return 'G';
    case tok::Equal: return '=';
    case tok::NotEqual: return '!';
    case tok::SoundsLike: return '?';
    case tok::In: return 'I';
    case tok::NotIn: return 'i';
    default: return 0;
    }
}

// An integer literal is a 32-bit integer; one that does not fit 32 bits is a
// 64-bit integer, so that it is not silently cut to the 32-bit range.
char integerType(const std::string& digits) {
    int64_t value = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // On overflow from_chars leaves value at its initial 0, which the range test below would take
    // for a small number; this test has to come first.
    if (r.ec == std::errc::result_out_of_range) return 'Q';
    // 2147483647 gives I, 2147483648 gives Q.
    return value >= INT32_MIN && value <= INT32_MAX ? 'I' : 'Q';
}

// Counts one level of nesting for as long as it lives.
class Nesting {
public:
    // The destructor takes the level back on every way out, so the early returns of the parse
    // methods cannot leave depth_ raised for the next parse.
    explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    // parseBoolean and parseParenthesised each count a level, so a plain group costs two: n nested
    // groups around a label reach depth 2n + 1. With the limit at 100, 49 nested groups still
    // parse (depth 99) and 50 do not (depth 101). Nested function calls cost one level each, since
    // list elements bypass parseBoolean.
    bool tooDeep() const { return depth_ > CalcColumn::kMaxDepth; }

private:
    int& depth_;
};

} // namespace

void CalcColumn::report(TokenSource& source, const char* text) {
    ServerObject::messageNotify(text, "SQL ERROR", source.clientConnection());
}

CalcColumn* CalcColumn::parseFormulaAt(int32_t& index, TokenSource& source) {
    // The list may already hold references when the parse starts, so a failure must cut it back to
    // this length and not empty it. With 2 known and 3 read before the failure, the last 3 go.
    const uint32_t known = fillInList_ ? fillInList_->count() : 0;
    int32_t i = index;
    CalcNode* tree = parseExpression(i, source);
    if (!tree) {
        // References read before the failure are not part of any tree.
        while (fillInList_ && fillInList_->count() > known) fillInList_->removeLastObject();
        return nullptr;
    }
    // Set only after a successful parse: a failed one leaves the previous tree and formulaNode_ as
    // they were.
    formula_ = tree;
    formulaNode_ = dynamic_cast<CalcFormula*>(tree);
    index = i;
    return this;
}

// The list is made on the first reference, so an expression of constants has none and users of the
// list must test for nil. Only CalcVariable objects may enter it, because the loops over it cast
// without checking.
void CalcColumn::addFillIn(CalcVariable* reference) {
    if (!fillInList_) fillInList_ = zone_.make<QVList>();
    fillInList_->addObject(reference);
}

void CalcColumn::setValuesUsingTempRecord(JoinedRow& row) {
    if (!fillInList_) return;
    for (uint32_t i = 0, n = fillInList_->count(); i < n; ++i) {
        static_cast<CalcVariable*>(fillInList_->objectAt(i))->setValueUsingTempRecord(row);
    }
}

void CalcColumn::setValuesUsingTempRecord(JoinedRow& row, record* rec, int32_t slot) {
    if (!fillInList_) return;
    for (uint32_t i = 0, n = fillInList_->count(); i < n; ++i) {
        static_cast<CalcVariable*>(fillInList_->objectAt(i))->setValueUsingTempRecord(row, rec, slot);
    }
}

CalcNode* CalcColumn::setupTypes() {
    if (formula_) formula_->setupTypes();
    return this;
}

// 0 stands for no formula; forceToType answers an empty ValueRef in the same case.
char CalcColumn::naturalType() const noexcept { return formula_ ? formula_->naturalType() : 0; }

CalcNode* CalcColumn::evaluate() {
    if (formula_) formula_->evaluate();
    return this;
}

ValueRef CalcColumn::forceToType(char type) { return formula_ ? formula_->forceToType(type) : ValueRef(); }

// --- The grammar ---------------------------------------------------------------

CalcNode* CalcColumn::binary(int32_t op, CalcNode* left, CalcNode* right) {
    auto* f = zone_.make<CalcFormula>();
    f->setOperation(op);
    f->setLeft(left);
    f->setRight(right);
    return f;
}

CalcNode* CalcColumn::parseExpression(int32_t& index, TokenSource& source) { return parseBoolean(index, source); }

CalcNode* CalcColumn::parseBoolean(int32_t& index, TokenSource& source) {
    Nesting level(depth_);
    if (level.tooDeep()) return nullptr;
    int32_t i = index;
    int32_t peek = i;
    // Looks ahead on a copy, because parseExists and parseAddSubtract both read this first token
    // again from i.
    if (source.nextToken(peek, hold_) == tok::Exists) {
        CalcNode* exists = parseExists(i, source);
        if (exists) index = i;
        return exists;
    }
    CalcNode* left = parseAddSubtract(i, source);
    if (!left) return nullptr;
    int32_t j = i;
    const int32_t op = comparisonOf(source.nextToken(j, hold_));
    if (!op) {
        index = i;
        return left;
    }
    // The right side is again a whole expression, which is what groups comparisons to the right
    // and makes each further one in a chain cost a nesting level. IN and NOT IN demand a
    // parenthesised list instead. Once the operator is read, a bad right side fails the whole
    // expression; it does not fall back to the left side alone.
    CalcNode* right = op == 'I' || op == 'i' ? parseInList(j, source) : parseExpression(j, source);
    if (!right) return nullptr;
    index = j;
    return binary(op, left, right);
}

CalcNode* CalcColumn::parseExists(int32_t& index, TokenSource& source) {
    int32_t i = index;
    if (source.nextToken(i, hold_) != tok::Exists) return nullptr;
    CalcNode* list = parseInList(i, source);
    if (!list) return nullptr;
    index = i;
    return binary('E', nullptr, list);
}

CalcNode* CalcColumn::parseLeftGroup(int32_t& index, TokenSource& source, Operand operand,
                                     int32_t (*operationOf)(int32_t token)) {
    int32_t i = index;
    CalcNode* left = (this->*operand)(i, source);
    if (!left) return nullptr;
    // For a - b - c the first pass makes (a - b) and the second ((a - b) - c). i moves past an
    // operator only together with its right operand, so the token that ends the group stays unread
    // for the caller, while an operator without an operand fails the group.
    for (;;) {
        int32_t j = i;
        const int32_t op = operationOf(source.nextToken(j, hold_));
        if (!op) break;
        CalcNode* right = (this->*operand)(j, source);
        if (!right) return nullptr;
        left = binary(op, left, right);
        i = j;
    }
    index = i;
    return left;
}

CalcNode* CalcColumn::parseBoolOrs(int32_t& index, TokenSource& source) {
    // An operand is a full expression with its comparisons, so in (a = 1 OR b = 2) both
    // comparisons are complete before the OR joins them.
    return parseLeftGroup(index, source, &CalcColumn::parseExpression,
                          [](int32_t t) -> int32_t { return t == tok::Or ? '|' : 0; });
}

CalcNode* CalcColumn::parseBoolAnds(int32_t& index, TokenSource& source) {
    return parseLeftGroup(index, source, &CalcColumn::parseBoolOrs,
                          [](int32_t t) -> int32_t { return t == tok::And ? '&' : 0; });
}

CalcNode* CalcColumn::parseAddSubtract(int32_t& index, TokenSource& source) {
    return parseLeftGroup(index, source, &CalcColumn::parseMultDiv,
                          [](int32_t t) -> int32_t { return t == tok::Plus ? '+' : t == tok::Minus ? '-' : 0; });
}

CalcNode* CalcColumn::parseMultDiv(int32_t& index, TokenSource& source) {
    return parseLeftGroup(index, source, &CalcColumn::parseAtom,
                          [](int32_t t) -> int32_t { return t == tok::Star ? '*' : t == tok::Slash ? '/' : 0; });
}

CalcNode* CalcColumn::parseAtom(int32_t& index, TokenSource& source) {
    int32_t i = index;
    const int32_t t = source.nextToken(i, hold_);
    // Passes index and not i: parseFunction reads the function token again itself, as parseParen
    // does with the parenthesis.
    if (CalcFunction::isFunctionToken(t)) return parseFunction(index, source);
    switch (t) {
    case tok::String:
    case tok::Integer:
    case tok::Float: {
        auto* v = zone_.make<Variable>();
        v->setType(t == tok::String ? 'C' : t == tok::Integer ? integerType(hold_) : 'F');
        v->setCStringValue(hold_.c_str());
        index = i;
        return v;
    }
    case tok::Label: {
        auto* ref = zone_.make<CalcVariable>();
        // The name has to be taken before the look-ahead for a period, which overwrites hold_.
        ref->setField(hold_.c_str());
        int32_t j = i;
        if (source.nextToken(j, hold_) == tok::Period) {
            // table.field: what was read as the field names the table.
            ref->setTable(ref->fieldName());
            if (source.nextToken(j, hold_) != tok::Label) {
                report(source, "Label expected but not found after period.");
                return nullptr;
            }
            ref->setField(hold_.c_str());
            // Without a period i stays just behind the first label, so the token that was looked
            // at remains for the caller.
            i = j;
        }
        // Added only when the name is complete; the order of the list is therefore the order of
        // reading.
        addFillIn(ref);
        index = i;
        return ref;
    }
    case tok::LeftParen:
        return parseParen(index, source);
    default:
        return nullptr;
    }
}

CalcNode* CalcColumn::parseFunction(int32_t& index, TokenSource& source) {
    int32_t i = index;
    const int32_t t = source.nextToken(i, hold_);
    if (!CalcFunction::isFunctionToken(t)) return nullptr;
    // Arguments follow the list rules: the parentheses are required, at least one argument must
    // stand in them, and a sub-query may take their place.
    CalcNode* arguments = parseInList(i, source);
    if (!arguments) return nullptr;
    auto* f = zone_.make<CalcFunction>();
    f->setFunction(t);
    f->setArguments(arguments);
    index = i;
    return f;
}

CalcNode* CalcColumn::parseSubSelect(int32_t& index, TokenSource& source) {
    int32_t i = index;
    // This column is handed over so that the sub-query can add its references to outer tables to
    // the fill-in list here. If the parse then fails, parseFormulaAt removes them with the others.
    SubSelect* sub = SubSelect::createSubStatement(i, source.clientConnection(), source, *this);
    if (!sub || !sub->parsed()) return nullptr;
    index = i;
    return sub;
}

CalcNode* CalcColumn::parseParenthesised(int32_t& index, TokenSource& source, Operand inside) {
    Nesting level(depth_);
    if (level.tooDeep()) return nullptr;
    int32_t i = index;
    if (source.nextToken(i, hold_) != tok::LeftParen) return nullptr;
    int32_t peek = i;
    // i still points at SELECT or at the first token inside, since only peek moved. No closeParen
    // follows the sub-query branch: the sub-statement has to consume its own closing parenthesis,
    // whereas the inside methods call closeParen themselves.
    CalcNode* node = source.nextToken(peek, hold_) == tok::Select ? parseSubSelect(i, source)
                                                                  : (this->*inside)(i, source);
    if (node) index = i;
    return node;
}

bool CalcColumn::closeParen(int32_t& index, TokenSource& source) {
    // Moves index even when the token is a different one, so callers pass their local copy and
    // drop it on failure.
    if (source.nextToken(index, hold_) == tok::RightParen) return true;
    report(source, "Matching right paren not found.");
    return false;
}

CalcNode* CalcColumn::parseGroupInside(int32_t& index, TokenSource& source) {
    int32_t i = index;
    CalcNode* inner = parseBoolAnds(i, source);
    if (!inner || !closeParen(i, source)) return nullptr;
    index = i;
    return inner;
}

CalcNode* CalcColumn::parseListInside(int32_t& index, TokenSource& source) {
    int32_t i = index;
    auto* list = zone_.make<CalcList>();
    for (;;) {
        // An element is read before any comma is looked for, so an empty list and a trailing comma
        // both fail. Elements are sums; a comparison needs its own parentheses to be one.
        CalcNode* element = parseAddSubtract(i, source);
        if (!element) return nullptr;
        list->addObject(element);
        int32_t j = i;
        if (source.nextToken(j, hold_) != tok::Comma) break;
        i = j;
    }
    if (!closeParen(i, source)) return nullptr;
    index = i;
    return list;
}

CalcNode* CalcColumn::parseParen(int32_t& index, TokenSource& source) {
    return parseParenthesised(index, source, &CalcColumn::parseGroupInside);
}

CalcNode* CalcColumn::parseInList(int32_t& index, TokenSource& source) {
    return parseParenthesised(index, source, &CalcColumn::parseListInside);
}

// --- The index probe -------------------------------------------------------------

CalcVariable* CalcColumn::probeField(int32_t slot, CalcNode*& valueSide) const {
    CalcFormula* root = formulaNode_;
    if (!root || !fillInList_) return nullptr;
    const int32_t op = root->operation();
    if (op != '=' && op != 'I') return nullptr;
    CalcNode* left = root->leftSide();
    CalcNode* right = root->rightSide();
    if (!left || !right) return nullptr;
    auto isReferenceOf = [&](CalcNode* node) {
        // Membership in the fill-in list is tested by node identity and must come first: it is
        // what makes the cast to CalcVariable valid.
        return fillInList_->indexOf(node) >= 0 && static_cast<CalcVariable*>(node)->tableLocation() == slot;
    };
    // If both sides are references of the slot the left one is chosen, and othersEarlier then
    // refuses the probe because of the right one.
    if (isReferenceOf(left)) {
        valueSide = right;
        return static_cast<CalcVariable*>(left);
    }
    if (isReferenceOf(right)) {
        valueSide = left;
        return static_cast<CalcVariable*>(right);
    }
    return nullptr;
}

// The probe value must be known before the slot's row is. For t0.a = t1.b with the tables at slots
// 0 and 1, slot 1 passes, as t0.a is already loaded, and slot 0 does not. References are compared
// as nodes, so a = a + 1 fails on the second a. Callers need a field from probeField first, which
// also proves that the list exists.
bool CalcColumn::othersEarlier(const CalcVariable* field, int32_t slot) const {
    for (uint32_t i = 0, n = fillInList_->count(); i < n; ++i) {
        auto* ref = static_cast<CalcVariable*>(fillInList_->objectAt(i));
        if (ref != field && ref->tableLocation() >= slot) return false;
    }
    return true;
}

CalcColumn* CalcColumn::checkFieldIndexForTableLocation(int32_t slot, const QVList& fieldNames) {
    CalcNode* valueSide = nullptr;
    CalcVariable* field = probeField(slot, valueSide);
    // An unbound reference has a negative location, which the unsigned cast below would turn into
    // a huge position.
    if (!field || field->fieldLocation() < 0) return nullptr;
    auto* column = static_cast<FieldDescriptor*>(fieldNames.objectAt(static_cast<uint32_t>(field->fieldLocation())));
    if (!column || !column->fieldIndex()) return nullptr;
    return othersEarlier(field, slot) ? this : nullptr;
}

XQList* CalcColumn::getFieldIndexUsing(JoinedRow& row, int32_t slot, IndexProbeRoot& root, XQList* resultList) {
    CalcNode* valueSide = nullptr;
    CalcVariable* field = probeField(slot, valueSide);
    if (!field || !resultList) return nullptr;
    const int32_t column = field->fieldLocation();
    if (!root.isIndexed(slot, column) || !othersEarlier(field, slot)) return nullptr;
    for (uint32_t i = 0, n = fillInList_->count(); i < n; ++i) {
        auto* ref = static_cast<CalcVariable*>(fillInList_->objectAt(i));
        // The probed field itself is left out: its value belongs to the rows being looked for.
        if (ref != field) ref->setValueUsingTempRecord(row);
    }
    FieldIndex* index = root.fieldIndex(slot, column);
    if (!index) return nullptr;
    char type = root.fieldType(slot, column);
    // An O column is probed with the value forced to C.
    if (type == 'O') type = 'C';
    char key[FieldIndex::kKeySize];
    // The key of an I or L value is its own 32 bits: an index that walks its
    // keys in number order finds it without making and comparing the text.
    // The NULL marker's key is the NULL key, not a number.
    const bool byNumber = (type == 'I' || type == 'L') && index->walksNumerically();
    auto lookUp = [&](CalcNode* value, bool first) {
        const ValueRef v = value->forceToType(type);
        // A value that yields nothing adds no keys, and the other elements of an IN list still get
        // their turn.
        if (!v) return;
        // Only the first value can take the number path, because later ones must be merged into
        // the result by findStringOr. For IN (5, 7) on such an index, 5 is found as the range 5 to
        // 5 and 7 through its text key.
        if (byNumber && first && v.int32() != INT32_MIN) {
            index->findNumberRange(v.int32(), v.int32(), resultList);
            return;
        }
        index->getStringValueOf(static_cast<const unsigned char*>(v.data()), key);
        if (first) {
            index->findString(key, resultList);
        } else {
            index->findStringOr(key, resultList);
        }
    };
    // The cast holds because probeField answers a field only when the root is a CalcFormula.
    auto* formula = static_cast<CalcFormula*>(formula_);
    if (formula->operation() == '=') {
        lookUp(valueSide, true);
    } else {
        for (uint32_t i = 0;; ++i) {
            // The value side is asked for its elements by position until it answers nil, so no
            // count is needed beforehand.
            CalcNode* element = valueSide->objectAt(i);
            if (!element) break;
            lookUp(element, i == 0);
        }
    }
    return resultList;
}

} // namespace qv
