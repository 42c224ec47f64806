// The row test: whether one stored row meets one table's condition list,
// with the joined row supplying the rows of the tables searched before it.
// These are the row's own operations; they live here, above the storage
// engine, because they read the search's conditions and joined rows.
//
// Comparisons are made on stored binary values, per column type code and
// action code (the row's value on the left, the condition's on the right):
//   texts C D T: LIKE by XQlikecmp (case-blind), < > by case weight over 256
//     characters, = byte-exact, sounds like by the four-character code;
//   blob keys O: LIKE asks the blob store (searchBlobStore, InfoSrch.h)
//     whether a line of the blob matches, only for a well-formed key (no
//     store: not met); otherwise as texts; never sounds like;
//   I L M Q ! F: < > = signed or double; LIKE counts as =; unordered
//     doubles meet nothing.
// NULL compares as its stored sentinel, so "= NULL" finds NULLs of every
// type. An entry or alternative of an unknown column type is never met,
// negated or not. A condition on a slot that is empty in the joined row (an
// outer join without partner) is not met before negation.
//
// The caller holds the row locked; rows of other slots are pinned by the
// search, and an OR test pins the row it reads once more.
#pragma once

#include <cstdint>

namespace qv {

class CalcColumn;
class InfoSrch;
class OrClass;
class record;
class tempRecord;

class RowTest {
public:
    // Whether the row meets every entry of the list (false for nil).
    static bool checkUsing(record& row, const InfoSrch* list, tempRecord* joined);
    // Whether one alternative of the chain from alt on is met.
    static bool checkOr(record& row, const OrClass* alt, tempRecord* joined, int32_t level);
    // The lighter walk of a list of column-against-value entries only.
    static bool checkUsing(record& row, const InfoSrch& list);
    // 1 when the column (of this row when slot is level, else of the joined
    // row's row in slot) meets the condition against the expression's value
    // in type letter type, else 0.
    static int checkFormula(record& row, CalcColumn* formula, int32_t slot, int32_t field, int32_t action,
                            tempRecord* joined, int32_t level, char type);
    static int checkBooleanFormula(record& row, CalcColumn* formula, tempRecord* joined, int32_t level);

    // One comparison of a stored value with a condition value: 1 met, 0 not
    // met, -1 for an unknown type code.
    static int compare(char type, const unsigned char* stored, const unsigned char* value, int32_t action);
    // The sounds-like test of a row text against a ready code: the codes
    // agree, a "0" of the ready code after its first place matching any
    // digit.
    static int soundex(const char* text, const char* code);
};

} // namespace qv
