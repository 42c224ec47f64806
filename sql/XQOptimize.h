// A pass over a token list that removes parentheses around whole conjuncts of
// WHERE clauses ("WHERE (a = 1) AND (b = 2)" reads as "WHERE a = 1 AND b = 2"),
// so that the WHERE parser sees plain conjuncts.
#pragma once

#include "core/QVList.h"

#include <cstdint>
#include <cstdio>

namespace qv {

class XQOptimize {
public:
    // Rewrites the list in place; removed tokens are released. Answers 1 when
    // done, 0 when a WHERE clause has unbalanced parentheses (what was removed
    // so far stays removed, the rest is unchanged).
    static int32_t optimizeSQL(QVList* list);

    // The number of the token at `position` and the position moved past it;
    // 0 and no move at or past the end.
    static int32_t getTokenValue(QVList* list, int32_t& position);
    // From just after a "(": moves past its matching ")" and answers 1, or
    // answers 0 when the list ends first. Nested pairs are skipped whole.
    static int32_t parseParen(QVList* list, int32_t& position);
    // From just after a WHERE: answers 1 at the end of the clause (ORDER BY,
    // GROUP BY or the end of the list, which it reads), 0 on unbalanced
    // parentheses.
    static int32_t parseWhere(QVList* list, int32_t& position);

    // Prints every token as "TOKEN(%d) = %d, %s\n" (position from 1, number,
    // text) to `out`, standard output by default; a debugging aid.
    static void printList(QVList* list, FILE* out = stdout);
};

} // namespace qv
