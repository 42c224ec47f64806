// What the WHERE readers of statements and sub-queries ask of a token: the
// operators of a field condition, the ones that make the whole condition one
// boolean expression, literals, the aggregate words; and the column number
// of a name in a table.
#pragma once

#include "sql/CalcFormula.h"
#include "sql/TokenNumbers.h"
#include "storage/Table.h"

#include <cstdint>
#include <string>

namespace qv::clause {

inline bool isOperator(int32_t t) {
    switch (t) {
    case tok::Less: case tok::LessEqual: case tok::Greater: case tok::GreaterEqual: case tok::Equal:
    case tok::NotEqual: case tok::Like: case tok::SoundsLike: case tok::Star: case tok::In: case tok::NotIn:
    case tok::Plus: case tok::Minus: case tok::Slash: case tok::Caret:
        return true;
    default:
        return false;
    }
}

// Operators after which the condition is read as one boolean expression.
inline bool makesBoolean(int32_t op) {
    return op == tok::In || op == tok::NotIn || op == tok::Plus || op == tok::Minus || op == tok::Slash ||
           op == tok::Caret;
}

inline bool isArithmetic(int32_t t) { return t == tok::Plus || t == tok::Minus || t == tok::Star || t == tok::Slash; }

// A condition that starts so is one boolean expression.
inline bool startsBoolean(int32_t t) {
    return t == tok::LeftParen || t == tok::Exists || CalcFunction::isFunctionToken(t);
}

inline bool isLiteral(int32_t t) { return t == tok::String || t == tok::Integer || t == tok::Float; }

// The tag of an aggregate word ("^MAX", "^MIN", "^SUM", "^CT", "^AVG"), or
// nullptr.
inline const char* aggregateTag(int32_t token) {
    switch (token) {
    case tok::Max: return "^MAX";
    case tok::Min: return "^MIN";
    case tok::Sum: return "^SUM";
    case tok::Count: return "^CT";
    case tok::Avg: return "^AVG";
    default: return nullptr;
    }
}

// The number of the table's column named exactly name, or -1.
inline int32_t columnNumber(Table* table, const std::string& name) {
    if (!table) return -1;
    for (int32_t c = 0; c < table->numFields(); ++c) {
        const char* f = table->getFldName(c);
        if (f && name == f) return c;
    }
    return -1;
}

} // namespace qv::clause
