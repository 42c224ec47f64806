#include "sql/XQOptimize.h"

#include "sql/TokenNumbers.h"
#include "sql/XQToken.h"

namespace qv {
namespace {

XQToken* tokenAt(QVList* list, int32_t position) {
    if (position < 0) return nullptr;
    return static_cast<XQToken*>(list->objectAt(static_cast<uint32_t>(position)));
}

void removeAt(QVList* list, int32_t position) {
    if (QVObject* gone = list->removeObjectAt(static_cast<uint32_t>(position))) gone->release();
}

} // namespace

int32_t XQOptimize::getTokenValue(QVList* list, int32_t& position) {
    XQToken* token = tokenAt(list, position);
    if (!token) return tok::End;
    ++position;
    return token->tokenValue();
}

int32_t XQOptimize::parseParen(QVList* list, int32_t& position) {
    // Counted rather than recursive: a statement of many thousand "(" must not
    // exhaust the stack.
    int32_t depth = 1;
    for (;;) {
        switch (getTokenValue(list, position)) {
        case tok::End: return 0;
        case tok::LeftParen: ++depth; break;
        case tok::RightParen:
            if (--depth == 0) return 1;
            break;
        default: break;
        }
    }
}

int32_t XQOptimize::parseWhere(QVList* list, int32_t& position) {
    bool conjunctStart = true;
    for (;;) {
        const int32_t number = getTokenValue(list, position);
        switch (number) {
        case tok::End:
        case tok::OrderBy:
        case tok::GroupBy:
            return 1;
        case tok::Where:
        case tok::And:
            conjunctStart = true;
            continue;
        case tok::LeftParen:
            break;
        default:
            conjunctStart = false;
            continue;
        }

        const int32_t open = position - 1;
        if (!parseParen(list, position)) return 0;
        const int32_t close = position - 1;
        if (!conjunctStart) continue;

        const int32_t after = getTokenValue(list, position);
        if (after == tok::And || after == tok::GroupBy || after == tok::OrderBy || after == tok::End) {
            // The group is a whole conjunct: drop its pair and look at the
            // same conjunct again from the token before its WHERE or AND, so
            // that a doubled pair loses both.
            removeAt(list, close);
            removeAt(list, open);
            position = open >= 2 ? open - 2 : 0;
            conjunctStart = true;
        } else {
            --position;
            conjunctStart = false;
        }
    }
}

int32_t XQOptimize::optimizeSQL(QVList* list) {
    if (!list) return 1;
    int32_t position = 0;
    for (;;) {
        const int32_t number = getTokenValue(list, position);
        if (number == tok::End) return 1;
        if (number == tok::Where && !parseWhere(list, position)) return 0;
    }
}

void XQOptimize::printList(QVList* list, FILE* out) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count(); ++i) {
        auto* token = static_cast<XQToken*>(list->objectAt(i));
        std::fprintf(out, "TOKEN(%d) = %d, %s\n", static_cast<int>(i + 1),
                     static_cast<int>(token->tokenValue()), token->cString());
    }
}

} // namespace qv
