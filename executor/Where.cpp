// WHERE clauses: read token by token through the token cursor and filed as
// conditions of a search root, in the multi-table form (SELECT) and the
// one-table form (UPDATE, DELETE).
#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "core/Text.h"
#include "executor/ClauseTokens.h"
#include "executor/executor.h"
#include "sql/CalcColumn.h"
#include "sql/CalcFormula.h"
#include "sql/InfoRoot.h"
#include "sql/TokenNumbers.h"
#include "sql/Variable.h"
#include "storage/Table.h"

#include <cstring>
#include <string>

namespace qv {

namespace {

using namespace clause;

// Tokens after which a SELECT's WHERE is over.
bool endsSelectWhere(int32_t t) {
    // whereClauses hands a matching token back to the SELECT. The end of the statement is token 0,
    // which it tests for before asking here.
    return t == tok::OrderBy || t == tok::GroupBy || t == tok::Tail || t == tok::ForUpdate;
}

// Longest literal a condition value holds.
constexpr size_t kValueMax = 255;

} // namespace

// whereClauses passes the letter to addMatch as the type of a literal value. A literal token other
// than these three is filed with type 0.
char executor::convertType(int32_t token) noexcept {
    switch (token) {
    case tok::String: return 'C';
    case tok::Integer: return 'I';
    case tok::Float: return 'F';
    default: return 0;
    }
}

// Each reference is resolved by name to a root slot, then to a column by an exact, case-sensitive
// scan, and gets slot, column and type written into it. The first name that fails ends the work,
// and references before it stay bound. Both callers run this before setupTypes, because the column
// types are only known from here on.
int32_t executor::bindReferences(CalcColumn* formula, InfoRoot* root, const char* firstTable) {
    QVList* refs = formula->getFillInList();
    // An expression without column references, such as one of literals alone, has nothing to bind
    // and counts as success.
    if (!refs) return 1;
    for (uint32_t i = 0; i < refs->count(); ++i) {
        auto* ref = static_cast<CalcVariable*>(refs->objectAt(i));
        // An unqualified reference belongs to the first FROM table, wherever
        // the optimizer has put it.
        const char* name = ref->tableName()[0] ? ref->tableName() : firstTable;
        int32_t slot = root->getTableNum(name);
        Table* table = slot >= 0 ? root->getTable(slot) : nullptr;
        if (!table) return statementError(" table '%s' is not found.", ref->tableName());
        int32_t column = -1;
        for (int32_t c = 0; c < table->numFields(); ++c) {
            // A column without a name is passed over but still counted, so c stays the table's own
            // column number.
            const char* f = table->getFldName(c);
            if (f && std::strcmp(f, ref->fieldName()) == 0) {
                column = c;
                break;
            }
        }
        if (column < 0) return statementError(" field '%s' is not found.", ref->fieldName());
        ref->setTableLocation(slot);
        ref->setFieldLocation(column);
        ref->setType(table->getType(column));
    }
    return 1;
}

// The formula is made in the statement's arena, so no path here frees it; it lasts until the
// outermost statement ends. The order is parse, bind, set up types, file, and a failure at any
// step leaves nothing filed for this clause.
int32_t executor::parseBooleanFomula(int32_t& pos, char negate, InfoRoot* root, const char* firstTable,
                                     ClientConn*) {
    CalcColumn* formula = zone_.make<CalcColumn>(zone_);
    // The error count is noted before parsing. If it has moved when the parse fails, the client
    // already has a message that names the fault, and a second one would hide it.
    const uint32_t errors = statementErrors_;
    if (!formula->parseFormulaAt(pos, *this)) {
        if (statementErrors_ != errors) return 0;  // a sub-query has said what failed
        return statementError("error: ')' expected after clause but not found.");
    }
    if (!bindReferences(formula, root, firstTable)) return 0;
    formula->setupTypes();
    int32_t status = 0;
    if (!root->addFormulaBoolean(formula, negate, &status))
        return statementError("%s", status == InfoRoot::TooManyConditions ? InfoRoot::kTooManyConditions
                                                                           : " table is not found.");
    return 1;
}

// Each turn of the loop reads one clause and the connective behind it. A simple clause (field,
// operator, value) is filed as a match, a join or a field compared with a formula; one that needs
// more is read again from its first token as a boolean formula. Look-ahead works on copies of pos,
// so a clause can change route without losing its place. On failure, clauses filed earlier stay in
// root, and the caller has to discard it.
int32_t executor::whereClauses(int32_t& pos, InfoRoot* root, const char* firstTable, bool oneTable) {
    ClientConn* conn = clientConnectionObject_;
    std::string text, valueText, tableName, fieldName, table2, field2;
    for (;;) {
        // The negation belongs to one clause, so it starts afresh after each connective.
        char negate = 'N';
        int32_t t = nextToken(pos, text);
        if (t == tok::Not) {
            negate = 'Y';
            t = nextToken(pos, text);
        }
        // The index of the clause's first token after a leading NOT. With NOT at 5 and the field
        // at 6, pos is 7 here and clauseStart 6: a second reading skips the NOT, which travels in
        // negate instead. At the end of the statement there is no token to step back over.
        const int32_t clauseStart = t ? pos - 1 : pos;
        bool boolean = startsBoolean(t);
        bool boolStart = boolean;
        if (oneTable && !boolean) {
            if (t != tok::Label) {
                boolean = true;  // such as 5 < a
            } else {
                // Look ahead: a qualified name is refused; arithmetic after the
                // field, a second field as the value or arithmetic after the
                // value make the clause a boolean expression.
                int32_t p = pos;
                std::string ahead;
                int32_t op = nextToken(p, ahead);
                if (op == tok::Period) return statementError("where error: period found but not expected.");
                // The NOT of a form such as a NOT IN is stepped over here, so that the test below
                // sees the operator itself.
                if (op == tok::Not) op = nextToken(p, ahead);
                if (isArithmetic(op) || op == tok::In || op == tok::NotIn || op == tok::Caret) {
                    boolean = true;
                } else {
                    int32_t value = nextToken(p, ahead);
                    // With a = b the value is a label, and with a = 5 + 1 the token after the
                    // value is arithmetic, so both become boolean expressions. With a = 5 AND ...
                    // neither holds and the clause stays simple.
                    if (value == tok::Label || isArithmetic(nextToken(p, ahead))) boolean = true;
                }
            }
        }
        int32_t connective = 0;
        if (boolean) {
            pos = clauseStart;
            if (!parseBooleanFomula(pos, negate, root, firstTable, conn)) return 0;
            connective = nextToken(pos, text);
        } else {
            if (t != tok::Label) return statementError(" (3) label expected but not found in where param.");
            tableName = firstTable;
            fieldName = text;
            int32_t op = nextToken(pos, text);
            // Only the multi-table form gets here with a period, since the look-ahead above
            // refuses it in the one-table form. The name read first then turns out to be the
            // table, and the field follows.
            if (op == tok::Period) {
                if (nextToken(pos, text) != tok::Label)
                    return statementError(" field name expected following period but not found.");
                tableName = fieldName;
                fieldName = text;
                op = nextToken(pos, text);
            }
            if (op == tok::Not) {
                // A NOT before the operator flips the negation instead of setting it: NOT a NOT =
                // 5 goes from Y back to N and is filed as a = 5.
                negate = negate == 'Y' ? 'N' : 'Y';
                op = nextToken(pos, text);
            }
            if (!isOperator(op))
                return statementError(oneTable ? "where error: an operator was expected but not found in WHERE param."
                                               : " an operator was expected but not found in WHERE.");
            // fileWhere cuts the name it stores its table under to the same 49, so a long table
            // name still matches here.
            tableName = limitText(tableName, 49);
            fieldName = limitText(fieldName, 49);
            // Kept so that a value which turns out to begin an expression can be read again from
            // its first token.
            const int32_t valueStart = pos;
            int32_t value = nextToken(pos, valueText);
            if (makesBoolean(op)) {
                pos = clauseStart;
                if (!parseBooleanFomula(pos, negate, root, firstTable, conn)) return 0;
                connective = nextToken(pos, text);
                boolStart = false;
            } else {
                enum { Literal, Join, Expression } kind;
                char type = 0;
                if (value == tok::LeftParen || CalcFunction::isFunctionToken(value)) {
                    kind = Expression;
                } else if (value == tok::Label && !oneTable) {
                    table2 = firstTable;
                    field2 = valueText;
                    // The look-ahead for a period uses a copy. pos moves on only when a complete
                    // table.field was read; after a bare field it already stands behind the value.
                    int32_t p = pos;
                    std::string ahead;
                    if (nextToken(p, ahead) == tok::Period) {
                        if (nextToken(p, ahead) != tok::Label)
                            return statementError(" field name expected following period but not found.");
                        table2 = valueText;
                        field2 = ahead;
                        pos = p;
                    }
                    // Fields of two different tables make a join. Two fields of the same table, as
                    // in a = b with both in the first FROM table, are filed as a formula instead.
                    kind = table2 != tableName ? Join : Expression;
                } else if (isLiteral(value)) {
                    kind = Literal;
                    // Only literals have this operator replaced; joins and expressions are filed
                    // with it as written.
                    if (op == tok::Star) op = tok::Equal;
                    type = convertType(value);
                    // A value of exactly 255 characters is accepted; 256 is refused, not cut.
                    if (valueText.size() > kValueMax)
                        return statementError(" value of more than %zu characters in where statement.", kValueMax);
                } else {
                    return statementError(oneTable ? "error: missing param or value in where statement, %d.\n"
                                                   : " invalid or misplaced param in where statement, %d.",
                                          value);
                }
                int32_t after = 0;
                if (kind != Expression) {
                    int32_t p = pos;
                    // The peeked token goes into text, because valueText still holds the literal
                    // to be filed. pos does not move, so the connective is read properly further
                    // down.
                    after = nextToken(p, text);
                    // The multi-table form reads a literal or field followed by
                    // arithmetic again as an expression.
                    if (!oneTable && isArithmetic(after)) kind = Expression;
                }
                int32_t status = 0;
                if (kind == Expression) {
                    // For a = 5 + 1 the 5 was first taken as a literal; going back to it lets the
                    // formula read 5 + 1 as a whole.
                    pos = valueStart;
                    CalcColumn* formula = zone_.make<CalcColumn>(zone_);
                    const uint32_t errors = statementErrors_;
                    if (!formula->parseFormulaAt(pos, *this)) {
                        if (statementErrors_ != errors) return 0;  // a sub-query has said what failed
                        return statementError(" invalid expression in where statement.");
                    }
                    if (!bindReferences(formula, root, firstTable)) return 0;
                    formula->setupTypes();
                    root->addFormulaClause(tableName.c_str(), fieldName.c_str(), op, negate, formula, 'C', &status);
                } else if (kind == Join) {
                    root->addComplexMatch(tableName.c_str(), fieldName.c_str(), op, negate, table2.c_str(),
                                          field2.c_str(), &status, false);
                } else {
                    root->addMatch(tableName.c_str(), fieldName.c_str(), op, negate, valueText.c_str(), type, &status,
                                   oneTable);
                }
                // The three ways of filing report through status alone, so this one switch turns
                // each refusal into its message. A status without a case of its own is reported as
                // too many conditions.
                switch (status) {
                case InfoRoot::Filed: break;
                case InfoRoot::UnknownTable:
                    return statementError(oneTable ? "where error: table '%s' in where statement could not be found.\n"
                                                   : " table '%s' in where statement could not be found.",
                                          tableName.c_str());
                case InfoRoot::UnknownColumn:
                    if (oneTable)
                        return statementError("where error: field '%s' in where statement could not be found.\n",
                                              fieldName.c_str());
                    return statementError(" field in where statement could not be found.");
                case InfoRoot::UnknownSecondTable:
                    return statementError(" table '%s' in where statement could not be found.", table2.c_str());
                case InfoRoot::UnknownSecondColumn:
                    return statementError(" field in where statement could not be found.");
                case InfoRoot::TypesDiffer: return statementError(" type mismatch in WHERE.");
                default: return statementError("%s", InfoRoot::kTooManyConditions);
                }
                connective = nextToken(pos, text);
            }
        }
        // The connective.
        if (connective == 0) return 1;
        // Only a SELECT may go on after its WHERE. In the one-table form these tokens fall through
        // to the and/or errors below.
        if (!oneTable && endsSelectWhere(connective)) {
            // The token is given back, so the caller finds ORDER BY, GROUP BY, TAIL or FOR UPDATE
            // at pos.
            --pos;
            return 1;
        }
        // AND files nothing: the next clause simply follows in the root, while OR calls newOr
        // first. So a = 1 AND b = 2 OR c = 3 files two conditions, calls newOr and files the
        // third.
        if (connective == tok::And) continue;
        if (connective == tok::Or) {
            root->newOr();
            continue;
        }
        if (boolStart) return statementError("(0)  and/or expected but not found at position %d.\n", pos);
        if (connective == tok::RightParen && !oneTable) return statementError(" ')' found but not expected.");
        if (oneTable) return statementError("error: and/or expected but not found.");
        return statementError("(0)  and expected but not found at position %d.\n", pos);
    }
}

int32_t executor::parseWhere(int32_t& pos, InfoRoot* root, const char* firstTable, ClientConn*) {
    return whereClauses(pos, root, firstTable, false);
}

// pos is a copy, so the caller's index does not move. The shortened table name serves both as the
// root's entry and as firstTable, which is how unqualified fields find their table. Any root
// passed in is replaced at once, even when the call then fails.
int32_t executor::fileWhere(int32_t pos, Table* table, Ref<InfoRoot>& root) {
    root = make<InfoRoot>();
    int32_t status = 0;
    std::string name = limitText(table ? table->getTableName() : "", 49);
    if (!table || !root->storeTable(name.c_str(), "", &status)) {
        root.reset();
        return statementError("where error: table '%s' not found, but does exist.\n", name.c_str());
    }
    if (!whereClauses(pos, root.get(), name.c_str(), true)) {
        // Clauses before the faulty one may already be filed, so the whole root goes, under
        // FreeLock, and the caller is left with an empty one.
        FreeLock::lock();
        root.reset();
        FreeLock::unlock();
        return 0;
    }
    return 1;
}

// Finding no row is not an error and sends no message; the caller tells it by the empty result.
// The rows are freed before the root they were found through, both in one hold of FreeLock.
void executor::searchFiled(Ref<InfoRoot>& root, std::unique_ptr<sList>& result) {
    result = root->doSearch();
    if (!result || result->count() == 0) {
        FreeLock::lock();
        result.reset();
        root.reset();
        FreeLock::unlock();
    }
}

// The old result is cleared first, so that a WHERE that fails to parse cannot leave rows of an
// earlier search behind. An answer of 1 says only that the search ran; the caller must still test
// result before using it.
int32_t executor::searchWhere(int32_t pos, Table* table, Ref<InfoRoot>& root, std::unique_ptr<sList>& result,
                              ClientConn*) {
    result.reset();
    if (!fileWhere(pos, table, root)) return 0;
    searchFiled(root, result);
    return 1;
}

} // namespace qv
