// The table search: for one joined row, the rows of one table that meet the
// table's condition list. Field indexes first narrow the candidates (the
// intersection of the candidate lists of every usable entry); then every
// candidate is tested in full, so a narrowing only has to deliver every row
// that can meet its entry.
//
// An entry narrows when its column has an index, it holds no expression, it
// is not negated, its action is = or LIKE (a LIKE whose pattern begins with
// a wildcard, or one on a blob column, narrows nothing), it does not compare
// two columns of one row, and its OR chain is absent or answerable from
// indexes too. A range (<, <=, >, >=) against a value narrows on a 32-bit
// integer column whose index walks its keys in number order; its candidates
// hold the NULL rows when the range is open below (the row test compares the
// NULL sentinel as the least value) and come in record-key order. A boolean expression entry narrows through its own index
// probe (CalcColumn::getFieldIndexUsing).
//
// The rows are read through one seam, rowCursor: a table cursor over the
// whole table or a key cursor over a candidate list, answering each row as
// a view in its pinned data page (no record object, no lock per row). The
// search runs under the table's read permission, so no row changes under a
// view; what outlives the cursor is the matching rows' record keys, and the
// one row of a One answer is pinned by key.
#pragma once

#include "sql/tempRecord.h"
#include "storage/TableCursor.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

class InfoRoot;
class InfoSrch;
class Table;
class XQList;

// One of the four answers of a table search.
struct TableAnswer {
    enum Kind { None, One, Many, OuterMark };
    Kind kind = None;
    RecordPin one;          // One: the row, pinned until the answer goes
    XQList* many = nullptr; // Many: a scrap list of the root's, handed back by the caller
};

class TableSearch {
public:
    // The rows of table meeting list (every row for a nil list) for the
    // joined row (nil: nothing searched before). OuterMark: none, but the
    // list holds an outer-join equality, so the combination is kept with an
    // empty slot.
    static TableAnswer searchUsing(Table& table, InfoSrch* list, tempRecord* joined, InfoRoot& root);
    // The same, but each matching row is handed to each as it is met, as a
    // view valid only during the call; the answer is None, or OuterMark
    // when no row matched an outer-join list.
    using RowSink = std::function<void(const RowView&)>;
    static TableAnswer searchUsing(Table& table, InfoSrch* list, tempRecord* joined, InfoRoot& root,
                                   const RowSink& each);

    // The row source: the table's rows in record-key order, or the
    // candidates in list order.
    static std::unique_ptr<TableCursor> rowCursor(Table& table, XQList* candidates);
};

} // namespace qv
