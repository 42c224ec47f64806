/*
 * Decides whether a stored row meets the conditions of one search level. checkUsing takes the
 * conditions in turn, all of which must hold, and lets a failed one be rescued by its chain of OR
 * alternatives. Each test ends in a typed compare of two raw values, or in the truth of an
 * expression; expression results are first written into a block laid out like a stored column.
 * Values of other tables come from the joined row, held pinned while they are read.
 */
#include "sql/RowMatch.h"

#include "core/Bytes.h"
#include "core/Collation.h"
#include "core/Like.h"
#include "core/SoundsLike.h"
#include "sql/CalcColumn.h"
#include "sql/InfoRoot.h"
#include "sql/InfoSrch.h"
#include "sql/tempRecord.h"
#include "storage/DocumentServer.h"
#include "storage/Record.h"
#include "storage/StaticRecord.h"
#include "storage/Table.h"

#include <cstdio>
#include <cstring>

namespace qv {

namespace {

const char* textOf(const unsigned char* p) { return reinterpret_cast<const char*>(p); }

// LIKE on a number means equality, and an action without a numeric meaning is not met. A NaN meets
// none of the tests.
template <class T>
int ordered(T a, T b, int32_t action) {
    switch (action) {
    case act::Less: return a < b ? 1 : 0;
    case act::Greater: return a > b ? 1 : 0;
    case act::Equal:
    case act::Like: return a == b ? 1 : 0;
    default: return 0;
    }
}

// Equality is byte for byte, while Less and Greater go through the collation with a limit of 256,
// so a change to one does not carry over to the other.
int inText(const char* stored, const char* value, int32_t action) {
    switch (action) {
    case act::Like: return XQlikecmp(stored, value) == 0 ? 1 : 0;
    case act::Less: return XQcaseCmp(stored, value, 256) < 0 ? 1 : 0;
    case act::Greater: return XQcaseCmp(stored, value, 256) > 0 ? 1 : 0;
    case act::Equal: return std::strcmp(stored, value) == 0 ? 1 : 0;
    case act::SoundsLike: return RowTest::soundex(stored, value);
    default: return 0;
    }
}

// An empty row of a search with a single level: expressions then read only
// the row under test.
class NoRow final : public JoinedRow {
public:
    const unsigned char* getField(int32_t, int32_t) override { return nullptr; }
};

// Expressions take the joined row by reference, so a missing one is replaced by a shared instance
// that holds no state.
JoinedRow& rowOrNone(tempRecord* joined) {
    static NoRow none;
    if (joined) return *joined;
    return none;
}

// The type letter an expression condition is read in.
char readType(char columnType) {
    switch (columnType) {
    case '!': case 'F': return 'F';
    case 'C': case 'D': case 'T': case 'O': return 'C';
    default: return columnType;
    }
}

// The stored value of a column in the joined row's row of a slot, read
// from the slot's view (its level holds it pinned) or under a pin of its
// own; nil for an empty slot.
struct OtherValue {
    // value points into the row this pin may hold, so the object must outlive every use of value.
    RecordPin pin;
    const unsigned char* value = nullptr;
    OtherValue(tempRecord* joined, int32_t slot, int32_t field) {
        if (!joined) return;
        const record* row = joined->readRow(slot, pin);
        if (!row || field < 0) return;
        Table* table = joined->infoRoot() ? joined->infoRoot()->getTable(slot) : nullptr;
        if (!table || field >= table->numFields()) return;
        value = row->getField(field);
    }
};

} // namespace

// The second argument is already a four-character code, not a word. Its first character must
// match, and a 0 in it accepts anything at that place: S530 also accepts a text coded S532.
int RowTest::soundex(const char* text, const char* code) {
    char mine[5] = "";
    if (!text || !code || std::strlen(code) != 4 || !soundexCode(text, mine)) return 0;
    if (mine[0] != code[0]) return 0;
    for (int i = 1; i < 4; ++i) {
        if (code[i] != '0' && code[i] != mine[i]) return 0;
    }
    return 1;
}

int RowTest::compare(char type, const unsigned char* stored, const unsigned char* value, int32_t action) {
    // The type is checked before the values, so an unknown type answers -1 even for a null value.
    // Callers rely on the difference: 0 turns into a match under negation, -1 does not.
    switch (type) {
    case 'C': case 'D': case 'T': case 'O': case 'I': case 'L': case 'M': case 'Q': case '!': case 'F': break;
    default: return -1;
    }
    // A missing value is an ordinary failure, so a negated condition on it is met.
    if (!stored || !value) return 0;
    switch (type) {
    case 'C': case 'D': case 'T':
        return inText(textOf(stored), textOf(value), action);
    case 'O':
        if (action == act::SoundsLike) return 0;
        // LIKE searches the document the column's key refers to, through the document store, and
        // fails without a store or a valid key. The other actions compare the text held in the
        // column itself.
        if (action == act::Like) {
            DocumentServer* store = searchBlobStore();
            return store && isBlobKey(textOf(stored)) && store->checkLike(textOf(value), textOf(stored)) ? 1 : 0;
        }
        return inText(textOf(stored), textOf(value), action);
    case 'I': case 'L':
        return ordered(getLE32s(stored), getLE32s(value), action);
    case 'M': case 'Q':
        return ordered(getLE64s(stored), getLE64s(value), action);
    case '!': case 'F':
        return ordered(getLEDouble(stored), getLEDouble(value), action);
    default:
        return -1;
    }
}

// Evaluates the expression for this row, forces the result to the type letter and compares the
// column at slot and field with it. The letter must have passed through readType, since D, T, O
// and ! are refused here. An unknown type from compare becomes 0, so callers see only 0 or 1.
int RowTest::checkFormula(record& row, CalcColumn* formula, int32_t slot, int32_t field, int32_t action,
                          tempRecord* joined, int32_t level, char type) {
    if (!formula) return 0;
    formula->setValuesUsingTempRecord(rowOrNone(joined), &row, level);
    if (type != 'C' && type != 'F' && type != 'I' && type != 'L' && type != 'M' && type != 'Q') {
        std::fputs("ERROR: TYPE NOT FOUND\n", stdout);
        return 0;
    }
    const ValueRef value = formula->forceToType(type);
    if (!value) return 0;
    // The expression's value in the block form of its type letter.
    unsigned char block[kValueBlockSize] = {};
    switch (type) {
    case 'C': {
        const char* text = value.text();
        size_t n = std::strlen(text);
        // The copy takes no terminator and relies on the zero fill, so kValueBlockSize must stay
        // above 256.
        if (n > 256) n = 256;
        std::memcpy(block, text, n);
        break;
    }
    case 'F': putLEDouble(block, value.real()); break;
    case 'I': case 'L': putLE32(block, static_cast<uint32_t>(value.int32())); break;
    default: putLE64(block, static_cast<uint64_t>(value.int64())); break;
    }
    // Compare in the column's own type where it reads as the letter.
    if (slot == level) {
        Table* table = row.getTable();
        if (field < 0 || (table && field >= table->numFields())) return 0;
        const char columnType = table ? table->getType(field) : type;
        // The column keeps its own letter when it reads as the expression's: an O column against a
        // C value is compared as O, so that LIKE still reaches the document store.
        return compare(readType(columnType) == type ? columnType : type, row.getField(field), block, action) == 1;
    }
    OtherValue other(joined, slot, field);
    if (!other.value) return 0;
    // A value was found, so the joined row, its root and the table exist and the field is in
    // range.
    Table* table = joined->infoRoot()->getTable(slot);
    const char columnType = table->getType(field);
    return compare(readType(columnType) == type ? columnType : type, other.value, block, action) == 1;
}

int RowTest::checkBooleanFormula(record& row, CalcColumn* formula, tempRecord* joined, int32_t level) {
    if (!formula) return 0;
    formula->setValuesUsingTempRecord(rowOrNone(joined), &row, level);
    return formula->forceToType('L').int32() != 0 ? 1 : 0;
}

// Returns true at the first alternative that holds, each under its own negation. A null chain
// gives false.
bool RowTest::checkOr(record& row, const OrClass* alt, tempRecord* joined, int32_t level) {
    for (; alt; alt = alt->nextOr()) {
        int result = 0;
        if (alt->formula()) {
            if (alt->fldtype() == 'L' && alt->tblnum() == InfoSrch::kBooleanMark) {
                result = checkBooleanFormula(row, alt->formula(), joined, level);
            } else {
                result = checkFormula(row, alt->formula(), alt->tblnum(), alt->fldnum(), alt->faction(), joined, level,
                                      readType(alt->fldtype()));
            }
        } else if (alt->tblnum() == level) {
            Table* table = row.getTable();
            // A column the table does not have skips the alternative before negation could turn it
            // into a match.
            if (alt->fldnum() < 0 || (table && alt->fldnum() >= table->numFields())) continue;
            result = compare(alt->fldtype(), row.getField(alt->fldnum()), alt->fld(), alt->faction());
        } else {
            OtherValue other(joined, alt->tblnum(), alt->fldnum());
            result = other.value ? compare(alt->fldtype(), other.value, alt->fld(), alt->faction()) : 0;
        }
        if (result < 0) continue;  // an unknown type is never met
        if ((result == 1) != (alt->fnegate() == 'Y')) return true;
    }
    return false;
}

// A null list matches nothing, while a list without conditions matches every row. The first
// condition that fails, with no alternative to save it, ends the walk.
bool RowTest::checkUsing(record& row, const InfoSrch* list, tempRecord* joined) {
    if (!list) return false;
    const int32_t level = list->level();
    Table* table = row.getTable();
    const int32_t columns = table ? table->numFields() : 0;
    for (int32_t e = 0, n = list->maxflds(); e < n; ++e) {
        const char type = list->getFtype(e);
        const int32_t field = list->getFieldMatch(e);
        const bool negated = list->isNegated(e);
        int result = 0;
        bool known = true;
        switch (list->getSrchType(e)) {
        case 1: {
            // A column out of range rejects the row outright, without consulting negation or the
            // OR chain.
            if (field < 0 || (table && field >= columns)) return false;
            const unsigned char* stored = row.getField(field);
            const unsigned char* value = list->getField(e);
            if (type == 'I' || type == 'L') {
                // The most common test, read in place: what compare answers
                // for a 32-bit column.
                result = stored && value ? ordered(getLE32s(stored), getLE32s(value), list->getFActions(e)) : 0;
                break;
            }
            result = compare(type, stored, value, list->getFActions(e));
            known = result >= 0;
            break;
        }
        // Both columns belong to the row under test, so the slot from the connection is not
        // needed.
        case 2: {
            int32_t slot2 = 0, field2 = 0;
            list->getConnection(e, &slot2, &field2);
            if (field < 0 || field2 < 0 || (table && (field >= columns || field2 >= columns))) return false;
            result = compare(type, row.getField(field), row.getField(field2), list->getFActions(e));
            known = result >= 0;
            break;
        }
        case 3: {
            int32_t slot2 = 0, field2 = 0;
            list->getConnection(e, &slot2, &field2);
            if (field < 0 || (table && field >= columns)) return false;
            OtherValue other(joined, slot2, field2);
            // With no row in the other slot the result stays 0 and known stays true, so a negated
            // join condition is met.
            if (other.value) {
                result = compare(type, row.getField(field), other.value, list->getFActions(e));
                known = result >= 0;
            }
            break;
        }
        case 4:
            // checkFormula reports an unknown type as a plain 0, which negation would turn into a
            // match, so the type is tested first.
            known = type == 'C' || type == 'D' || type == 'T' || type == 'O' || type == '!' || type == 'F' ||
                    type == 'I' || type == 'L' || type == 'M' || type == 'Q';
            if (known) {
                result = checkFormula(row, list->getFormula(e), list->getTableLocation(e), field, list->getFActions(e),
                                      joined, level, readType(type));
            }
            break;
        case 5:
            if (type != 'L') {
                std::fputs("ERROR: no search type\n", stdout);
                return false;
            }
            result = checkBooleanFormula(row, list->getFormula(e), joined, level);
            break;
        default:
            std::fputs("ERROR: no search type\n", stdout);
            return false;
        }
        // A known result of 0 under negation is met, a 1 is not, and an unknown type fails either
        // way.
        const bool met = known && (result == 1) != negated;
        if (met) continue;
        const OrClass* chain = list->getOrCondition(e);
        if (!chain) return false;
        // The OR test reads the row once more under a lock of its own.
        if (!row.lock()) return false;
        // The answer is kept in a variable so that the lock is released before either outcome is
        // acted on.
        const bool alternative = checkOr(row, chain, joined, level);
        row.unlock();
        if (!alternative) return false;
    }
    return true;
}

// A shorter test that treats each entry as a column against a constant. It looks at neither search
// type, negation nor OR chains, so it suits only lists of such plain conditions; an unknown type
// fails like any mismatch.
bool RowTest::checkUsing(record& row, const InfoSrch& list) {
    Table* table = row.getTable();
    for (int32_t e = 0, n = list.maxflds(); e < n; ++e) {
        const int32_t field = list.getFieldMatch(e);
        if (field < 0 || (table && field >= table->numFields())) return false;
        if (compare(list.getFtype(e), row.getField(field), list.getField(e), list.getFActions(e)) != 1) return false;
    }
    return true;
}

} // namespace qv
