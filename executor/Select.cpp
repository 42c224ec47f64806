// SELECT and DESCRIBE RESULTS: the select list and the FROM list resolved
// against a search root, the WHERE clauses, the join order (and the one
// re-parse it may cost), GROUP BY, ORDER BY and TAIL, the search under the
// tables' read permissions, FOR UPDATE / HOLDLOCK row locks, and the rows
// streamed to the client.
#include "core/Bytes.h"
#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/Text.h"
#include "executor/Aggregates.h"
#include "executor/ClauseTokens.h"
#include "executor/StatementSupport.h"
#include "executor/executor.h"
#include "sql/CalcColumn.h"
#include "sql/CalcFormula.h"
#include "sql/InfoRoot.h"
#include "sql/KeptRowReader.h"
#include "sql/TokenNumbers.h"
#include "sql/Variable.h"
#include "sql/tempRecord.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"
#include "storage/Table.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qv {

namespace {

// The 49 characters a table, view or column name may hold. Labels read from the statement are
// limited to it before they are looked up or kept as titles.
constexpr size_t kNameMax = 49;
// The root holds 24 sort keys and the end mark after the last.
constexpr int32_t kMaxSortKeys = InfoRoot::kOrderKeys - 1;

// One column of the result. The parser fills the names, title and tag; slot, field_ and type stay
// at their defaults until resolve() finds them in the current root, and are found again when the
// join order changes. A column with calc set has no stored field of its own: its slot and field_
// are 0 and must not be used to read a cell.
struct SelectColumn {
    std::string table;  // the table named for the column (alias or name)
    std::string field;  // "*" for a star or COUNT(*); empty for an expression
    std::string title;
    std::string funct;  // "^MAX" ... "^AVG", "*" for a GROUP BY key, or empty
    int32_t slot = 0;
    int32_t field_ = 0;
    char type = 'C';
    // Made in the executor's zone, so this is a plain pointer that nothing here deletes; copying
    // or moving the column is harmless to it.
    CalcColumn* calc = nullptr;
};

// How many rows a list gives: Aggregate writes one row for the whole list or group, Plain one for
// each row. A plain column or an expression makes the list Plain whatever stood before it, while
// an aggregate decides only when nothing else has. So "max(a)" is Aggregate, but "max(a), b" and
// "b, max(a)" are both Plain, until groupBy() may turn them back.
enum class Mode { Undecided, Plain, Aggregate };

using clause::aggregateTag;
using clause::isArithmetic;

// Tokens that make the column an expression from its first word. A label or an aggregate is not
// among them, since it may stand alone; parseSelectList() decides those by the operator that
// follows.
bool startsExpression(int32_t t) {
    return t == tok::LeftParen || t == tok::Integer || t == tok::Float || t == tok::String ||
           CalcFunction::isFunctionToken(t);
}

bool isHaving(int32_t t, const std::string&) { return t == tok::Having; }

// The match is exact, case included. A missing table and an unknown name both give -1, so callers
// must test for a negative number before using it as a column index.
int32_t fieldNumber(Table* table, const std::string& name) {
    if (!table) return -1;
    for (int32_t c = 0; c < table->numFields(); ++c) {
        const char* f = table->getFldName(c);
        if (f && name == f) return c;
    }
    return -1;
}

// One statement's parse state.
class SelectStatement {
public:
    SelectStatement(executor& ex, ClientConn* conn) : ex_(ex), conn_(conn) {}
    // Every root of the statement and its rows go together, under
    // FreeLock, with the statement's tokens.
    ~SelectStatement() { ex_.freeWithTokens(std::move(rows_), std::move(roots_)); }

    // Gives 1 when the statement was carried out and 0 when it was refused or ended early. The
    // parse, resolve and run steps below share this convention, which is why they can be chained
    // with && and ||.
    int32_t select(bool describe);

private:
    // Keeps the index of the token read (the end of the statement included,
    // where the index does not move).
    int32_t next(std::string& text) {
        last_ = pos_;
        return ex_.nextToken(pos_, text);
    }
    int32_t parseSelectList();
    int32_t parseExpression(int32_t start, SelectColumn& column);
    int32_t parseFromList();
    // Binds names to slots and columns of root_. It has to run again after root_ is replaced,
    // before anything uses a slot.
    int32_t resolve();
    // On entry t is the GROUP BY token; on success it is the token that ended the clause, already
    // read, for select() to go on with. orderBy() hands t back in the same way.
    int32_t groupBy(int32_t& t, std::string& text);
    int32_t orderBy(int32_t& t, std::string& text);
    int32_t run();
    // Aggregates alone, no GROUP BY, no row locks: the rows are folded as the
    // search meets them and none is kept.
    bool foldsWhileSearching() const;
    int32_t runFolding();
    // Plain stored columns in search order (no ORDER BY, GROUP BY,
    // aggregate, expression or row lock): each row's cells are written as
    // the search meets it, read from the row the search stands on.
    bool writesWhileSearching() const;
    // 1 or 0 as run; -1 when the rows outgrew what the buffer may hold
    // ahead of the header (nothing sent: the caller runs the kept list).
    int32_t runWriting();
    bool addKey(int32_t field, int32_t slot, CalcColumn* calc, int32_t desc);
    // Reports "<what> failed" when the expression reader stopped without
    // a message of its own (an aggregate word inside an expression).
    int32_t expressionFailed(const std::string& before);
    std::string clientMessage() const { return conn_ ? std::string(conn_->message()) : std::string(); }
    // Sets aborted only when the query was ended while rows were being written, so run() can tell
    // this from a cell that could not be written; both return 0.
    int32_t writeList(sList& list, bool& aborted);

    executor& ex_;
    ClientConn* conn_;
    // Index of the next token to read. Setting it back to a saved index is how the parser looks
    // ahead or reads a clause twice.
    int32_t pos_ = 0;
    // Index of the token read last, needed to hand an expression reader a token that next() has
    // already consumed.
    int32_t last_ = 0;
    std::vector<SelectColumn> cols_;
    std::vector<Ref<InfoRoot>> roots_;
    // The root in use, the newest in roots_, which owns it. Earlier roots stay in roots_ until the
    // statement ends.
    InfoRoot* root_ = nullptr;
    // The tables of root_ by slot number, so tables_[c.slot] is the table of column c. The
    // pointers are plain ones taken from the root, and resolve() collects them anew for each root.
    std::vector<Table*> tables_;
    // The first name in FROM. Columns without a table name, in the select list, GROUP BY or ORDER
    // BY, are looked up in this table alone.
    std::string firstTable_;
    // The table named with FOR UPDATE, by its name and not its alias; empty when no row locks are
    // wanted. A later FOR UPDATE in the list replaces an earlier one.
    std::string lockTable_;
    Mode mode_ = Mode::Undecided;
    bool star_ = false;
    bool distinct_ = false;
    // The row limit of TAIL. Zero, also the value without a TAIL clause, means no limit.
    int32_t tail_ = 0;
    int32_t afterFrom_ = 0;  // the index of the token that ended the FROM list
    // Sort keys stored in root_ so far, GROUP BY and ORDER BY together. It is also the position of
    // the end mark.
    int32_t keys_ = 0;
    std::vector<std::pair<int32_t, int32_t>> groupKeys_;  // (slot, field)
    std::vector<std::pair<std::string, std::string>> from_;  // (name, alias)
    // The kept rows of run(). They are a member rather than a local so that the destructor can
    // free them together with the roots.
    std::unique_ptr<sList> rows_;
};

// The reader's own message is recognised by a change in the client's message since before. Without
// a connection there is no message to compare, so the general error is reported.
int32_t SelectStatement::expressionFailed(const std::string& before) {
    if (conn_ && clientMessage() != before) return 0;  // the reader has reported
    return ex_.statementError(" expression could not be read in the select list.");
}

// Reads the column again from its first token, because the caller may already have consumed a
// label or a whole aggregate before it saw an operator. For "a + 1" the label a was taken as a
// plain column; start points back at a and the formula reader gets all three tokens.
int32_t SelectStatement::parseExpression(int32_t start, SelectColumn& column) {
    pos_ = start;
    std::string before = clientMessage();
    CalcColumn* calc = ex_.zone().make<CalcColumn>(ex_.zone());
    if (!calc->parseFormulaAt(pos_, ex_)) return expressionFailed(before);
    // Clears what the first reading left, such as a table name or an aggregate tag, which would
    // otherwise make later steps treat the expression as a stored column.
    column = SelectColumn{};
    column.title = "derived";
    column.calc = calc;
    if (mode_ != Mode::Plain) mode_ = Mode::Plain;
    return 1;
}

int32_t SelectStatement::parseSelectList() {
    std::string text;
    for (;;) {
        if (cols_.size() >= executor::kMaxResultColumns)
            return ex_.statementError(" too many columns in the select list (%d at most).",
                                      static_cast<int>(executor::kMaxResultColumns));
        int32_t t = next(text);
        // DISTINCT is accepted before any column but counts for the whole list: resolve() marks
        // the columns once all are known.
        while (t == tok::Distinct) {
            distinct_ = true;
            t = next(text);
        }
        // Taken after DISTINCT has been skipped, so that a second reading by parseExpression()
        // starts at the column itself.
        int32_t start = last_;
        SelectColumn column;
        bool plainOrAggregate = false;
        if (startsExpression(t)) {
            if (!parseExpression(start, column)) return 0;
            t = next(text);
        } else if (t == tok::Star && cols_.empty()) {
            // A bare star is taken only as the first column. Its field "*" with an empty funct is
            // what resolve() looks for; COUNT(*) has the same field but a tag in funct.
            column.field = "*";
            column.title.assign(1, '*');
            t = next(text);
        } else if (const char* tag = aggregateTag(t)) {
            column.funct = tag;
            if (next(text) != tok::LeftParen) return ex_.statementError(" function '(' not found.");
            t = next(text);
            if (t == tok::Distinct) t = next(text);
            if (t != tok::Label && t != tok::Star) return ex_.statementError(" function label expected.");
            std::string first = t == tok::Star ? std::string("*") : limitText(text, kNameMax);
            t = next(text);
            if (t == tok::Period) {
                if (next(text) != tok::Label) return ex_.statementError(" period found but not expected in function.");
                column.table = first;
                column.field = limitText(text, kNameMax);
                t = next(text);
            } else {
                column.field = first;
            }
            if (t != tok::RightParen) return ex_.statementError(" function ')' not found.");
            column.title = column.field;
            // Only an undecided list becomes Aggregate. In "b, max(a)" the mode is Plain already
            // and must stay so, because b needs a value from each row.
            if (mode_ == Mode::Undecided) mode_ = Mode::Aggregate;
            plainOrAggregate = true;
            t = next(text);
        } else if (t == tok::Label) {
            column.field = limitText(text, kNameMax);
            t = next(text);
            if (t == tok::Period) {
                if (next(text) != tok::Label)
                    return ex_.statementError(" field name expected following period but not found.");
                column.table = column.field;
                column.field = limitText(text, kNameMax);
                t = next(text);
            }
            column.title = column.field;
            mode_ = Mode::Plain;
            plainOrAggregate = true;
        } else {
            return ex_.statementError(" (1) label expected but not found in field spec.");
        }
        // An operator after a complete column means it was only the first operand, so the column
        // is given up and read again as an expression.
        if (plainOrAggregate && isArithmetic(t)) {
            if (!parseExpression(start, column)) return 0;
            t = next(text);
        }
        // A label straight after the column is its title: "price p" is sent under the title p. The
        // title has no part in finding the stored field, so ORDER BY and GROUP BY do not see it.
        if (t == tok::Label) {
            column.title = limitText(text, kNameMax);
            t = next(text);
        }
        cols_.push_back(std::move(column));
        if (t == tok::Comma) continue;
        if (t == tok::From) return 1;
        return ex_.statementError(" comma expected but not found.");
    }
}

int32_t SelectStatement::parseFromList() {
    std::string text;
    roots_.push_back(make<InfoRoot>());
    root_ = roots_.back().get();
    for (;;) {
        int32_t t = next(text);
        if (t != tok::Label) return ex_.statementError("(2)  label expected but not found in table spec.");
        std::string name = limitText(text, kNameMax), alias;
        t = next(text);
        if (t == tok::Label) {
            alias = limitText(text, kNameMax);
            t = next(text);
        }
        if (t == tok::ForUpdate) {
            lockTable_ = name;
            t = next(text);
        }
        int32_t status = 0;
        Table* table = root_->storeTable(name.c_str(), alias.c_str(), &status);
        if (!table || status != 0) return ex_.statementError("(1)  table '%s' does not exist.\n", name.c_str());
        // Checked as each table is named, before any search or DESCRIBE answer. The server's own
        // statements, which have no connection, are not checked.
        if (conn_ && !table->checkPermission(conn_->login(), conn_->group(), 1, 0, 0, 0))
            return ex_.statementError(" user %s does not have permission to select from %s.\n", conn_->login(),
                                      name.c_str());
        from_.emplace_back(name, alias);
        // The select list was parsed before any table was known, so its unqualified columns get
        // their table here. Expressions are left out: bindReferences() is given the first table's
        // name for them in resolve().
        if (firstTable_.empty()) {
            firstTable_ = name;
            for (SelectColumn& c : cols_)
                if (c.table.empty() && !c.calc) c.table = name;
        }
        if (t == tok::Comma) continue;
        if (t == tok::Where || t == tok::OrderBy || t == tok::GroupBy || t == tok::Tail || t == tok::End) {
            // Remembers where the clauses begin. select() returns to this token for WHERE, and
            // once more if the tables are put in another order.
            afterFrom_ = last_;
            return 1;
        }
        return ex_.statementError(" comma expected but not found.");
    }
}

int32_t SelectStatement::resolve() {
    tables_.clear();
    for (int32_t s = 0; Table* t = root_->getTable(s); ++s) tables_.push_back(t);
    if (star_) {
        // A star list is expanded again in the (new) slot order.
        cols_.clear();
    }
    // After the first pass cols_ holds the expanded columns and no longer a star, so star_ must
    // carry the fact over to the second pass. It is tested first because cols_ has just been
    // emptied in that case.
    bool starList = star_ || (!cols_.empty() && cols_[0].field == "*" && cols_[0].funct.empty() && !cols_[0].calc);
    if (!starList) {
        for (SelectColumn& c : cols_) {
            if (c.calc) {
                if (!ex_.bindReferences(c.calc, root_, firstTable_.c_str())) return 0;
                c.calc->setupTypes();
                c.type = 'C';
                c.slot = 0;
                c.field_ = 0;
                continue;
            }
            // COUNT(*) passes this test too: it was given the first table's name in
            // parseFromList() and so has a valid slot, even though it names no field.
            c.slot = root_->getTableNum(c.table.c_str());
            if (c.slot < 0) return ex_.statementError(" table '%s' is not found in FROM.", c.table.c_str());
        }
        for (SelectColumn& c : cols_) {
            if (c.calc) continue;
            if (!c.funct.empty() && c.field == "*") {
                c.field_ = 0;
                c.type = 'C';
                continue;
            }
            Table* table = tables_[static_cast<size_t>(c.slot)];
            int32_t f = fieldNumber(table, c.field);
            // COUNT of a name its table lacks is refused too: counting it
            // would read a column number left from another statement.
            if (f < 0)
                return ex_.statementError("(1) field '%s' not found in table '%s'.", c.field.c_str(),
                                          table->getTableName());
            c.field_ = f;
            // An aggregate's answer is sent as text whatever the type of its column. runFolding()
            // therefore asks the table for the stored type instead of using this one.
            c.type = c.funct.empty() ? table->getType(f) : 'C';
        }
    } else {
        cols_.clear();
        for (size_t s = 0; s < tables_.size(); ++s) {
            Table* table = tables_[s];
            for (int32_t f = 0; f < table->numFields(); ++f) {
                // Column 0 is listed, then those from kHiddenColumns on; the ones between are left
                // out of a star list. They can still be selected by name, since fieldNumber()
                // searches them all.
                if (f >= 1 && f < Table::kHiddenColumns) continue;
                if (cols_.size() >= executor::kMaxResultColumns)
                    return ex_.statementError(" too many columns in the select list (%d at most).",
                                              static_cast<int>(executor::kMaxResultColumns));
                SelectColumn c;
                c.table = table->getTableName();
                c.field = table->getFldName(f);
                c.title = c.field;
                c.slot = static_cast<int32_t>(s);
                c.field_ = f;
                c.type = table->getType(f);
                cols_.push_back(std::move(c));
            }
        }
        star_ = true;
        // A star list gives a row for each row found, and the mode was still undecided, as the
        // star branch of the parser does not set it.
        mode_ = Mode::Plain;
    }
    if (distinct_) {
        for (SelectColumn& c : cols_) {
            if (!c.calc) {
                // The marks are kept in the root, not in the columns, so a new root has none until
                // this runs again.
                root_->setDistinct(c.field_, c.slot);
                continue;
            }
            // An expression has no column of its own to mark, so the stored columns it refers to
            // are marked instead. For "a + b" that is both a and b.
            if (QVList* refs = c.calc->getFillInList())
                for (uint32_t i = 0; i < refs->count(); ++i) {
                    auto* ref = static_cast<CalcVariable*>(refs->objectAt(i));
                    root_->setDistinct(ref->fieldLocation(), ref->tableLocation());
                }
        }
    }
    return 1;
}

bool SelectStatement::addKey(int32_t field, int32_t slot, CalcColumn* calc, int32_t desc) {
    // The limit covers both clauses together and leaves room for the end mark, which is written
    // one position after the newest key.
    if (keys_ >= kMaxSortKeys) {
        ex_.statementError(" too many sort keys in GROUP BY and ORDER BY (%d at most).", static_cast<int>(kMaxSortKeys));
        return false;
    }
    root_->order(keys_, field, slot, calc, desc);
    ++keys_;
    // Moves the end mark along. With three keys at 0, 1 and 2 the mark stands at 3, and the next
    // key overwrites it. The list is thus properly ended after each call, whether or not another
    // key follows.
    root_->order(keys_, -1, -1, nullptr, 0);
    return true;
}

int32_t SelectStatement::groupBy(int32_t& t, std::string& text) {
    t = next(text);
    if (t == tok::End) return 1;
    for (;;) {
        if (t != tok::Label) return ex_.statementError(" label expected in GROUP BY but not found.");
        std::string table = firstTable_, field = limitText(text, kNameMax);
        t = next(text);
        if (t == tok::Period) {
            if (next(text) != tok::Label)
                return ex_.statementError(" label expected after period but not found in GROUP BY.");
            table = field;
            field = limitText(text, kNameMax);
            t = next(text);
        }
        int32_t slot = root_->getTableNum(table.c_str());
        if (slot < 0) return ex_.statementError(" table abreviation `%s' not valid in GROUP BY.", table.c_str());
        Table* tb = tables_[static_cast<size_t>(slot)];
        int32_t f = fieldNumber(tb, field);
        if (f < 0)
            return ex_.statementError("(4) field '%s' not found in table '%s'.\n", field.c_str(), tb->getTableName());
        // Group keys are added before any ORDER BY key, so equal groups come out of the search
        // next to each other. run() depends on this when it cuts the rows into groups.
        if (!addKey(f, slot, nullptr, 0)) return 0;
        groupKeys_.emplace_back(slot, f);
        // Tags the selected column that is this key, so that it counts as one value for the group.
        // Only the first matching column is tagged for a key.
        if (mode_ == Mode::Plain)
            for (SelectColumn& c : cols_)
                if (c.funct.empty() && !c.calc && c.slot == slot && c.field_ == f) {
                    c.funct.assign(1, '*');
                    break;
                }
        if (t == tok::OrderBy || t == tok::Tail || t == tok::End || isHaving(t, text)) break;
        if (t != tok::Comma) return ex_.statementError("COMMA expected but not found in GROUP BY.");
        t = next(text);
    }
    if (mode_ == Mode::Plain) {
        bool allTagged = true;
        for (const SelectColumn& c : cols_) allTagged = allTagged && !c.funct.empty();
        // With every column an aggregate or a key, one row can stand for a group. "select city,
        // max(age) ... group by city" starts out Plain because of city, which is now tagged "*",
        // and becomes Aggregate. With name added to the list, name has no tag, the mode stays
        // Plain and every row of the group is written.
        if (allTagged) mode_ = Mode::Aggregate;
    }
    return 1;
}

int32_t SelectStatement::orderBy(int32_t& t, std::string& text) {
    for (;;) {
        t = next(text);
        bool open = false;
        // A parenthesis may surround one key. It may be closed before the direction, as in "(a)
        // desc", or after it, as in "(a desc)"; open remembers which of the two places below still
        // has to take the closing one.
        if (t == tok::LeftParen) {
            open = true;
            t = next(text);
        }
        int32_t field = 0, slot = 0, desc = 0;
        CalcColumn* calc = nullptr;
        if (t == tok::Integer) {
            // Positions count from 1 over the resolved list, so "order by 2" uses cols_[1], and
            // after a star they count the expanded columns.
            long n = std::strtol(text.c_str(), nullptr, 10);
            if (n < 1 || n > static_cast<long>(cols_.size()))
                return ex_.statementError(" column number out of range in ORDER BY.");
            const SelectColumn& c = cols_[static_cast<size_t>(n - 1)];
            if (c.calc) {
                // An expression column orders by its expression.
                calc = c.calc;
                // Marks a key that has an expression instead of a stored column. It must differ
                // from -1, which addKey() uses as the end of the keys.
                field = slot = -2;
            } else {
                if (c.slot < 0 || c.field_ < 0)
                    return ex_.statementError(" column number specifies invalid column in ORDER BY.");
                field = c.field_;
                slot = c.slot;
            }
        } else if (t == tok::Label) {
            std::string table = firstTable_, name = limitText(text, kNameMax);
            // The token after the name has to be read to see whether it is a period. If it is not,
            // pos_ goes back so that the common code below reads it as the direction, comma or
            // end.
            int32_t save = pos_;
            t = next(text);
            if (t == tok::Period) {
                if (next(text) != tok::Label)
                    return ex_.statementError(" label expected after period but not found in ORDER BY.");
                table = name;
                name = limitText(text, kNameMax);
            } else {
                pos_ = save;
            }
            slot = root_->getTableNum(table.c_str());
            if (slot < 0) return ex_.statementError(" table abreviation `%s' not valid in ORDER BY.", table.c_str());
            Table* tb = tables_[static_cast<size_t>(slot)];
            field = fieldNumber(tb, name);
            if (field < 0)
                return ex_.statementError("(4) field '%s' not found in table '%s'.\n", name.c_str(),
                                          tb->getTableName());
        } else if (t == tok::LeftParen || CalcFunction::isFunctionToken(t)) {
            // Steps back to the token that opened the expression, so the formula reader sees it. A
            // function word or a second parenthesis belongs to the formula.
            pos_ = last_;
            std::string before = clientMessage();
            calc = ex_.zone().make<CalcColumn>(ex_.zone());
            if (!calc->parseFormulaAt(pos_, ex_)) return expressionFailed(before);
            if (!ex_.bindReferences(calc, root_, firstTable_.c_str())) return 0;
            calc->setupTypes();
            field = slot = -2;
        } else {
            return ex_.statementError(" label expected in ORDER BY but not found.");
        }
        t = next(text);
        if (t == tok::RightParen && open) {
            open = false;
            t = next(text);
        }
        while (t == tok::Desc || t == tok::Asc) {
            if (t == tok::Desc) desc = 1;
            t = next(text);
        }
        if (!addKey(field, slot, calc, desc)) return 0;
        if (t == tok::RightParen && open) t = next(text);
        if (t == tok::End || t == tok::Tail) return 1;
        if (t != tok::Comma) return ex_.statementError("COMMA expected but not found in ORDER BY.");
    }
}

int32_t SelectStatement::select(bool describe) {
    std::string text;
    pos_ = static_cast<int32_t>(ex_.keywordIndex());
    int32_t t = next(text);
    if (describe) {
        if (t != tok::DescribeResults) return 0;
        t = next(text);
        if (t != tok::Select)
            return ex_.statementError(" SELECT expected after DESCRIBE RESULTS but not found.");
    } else if (t != tok::Select) {
        return 0;
    }
    if (!parseSelectList() || !parseFromList() || !resolve()) return 0;

    // DESCRIBE stops here: the names and types are known after resolve(), and neither the clauses
    // behind FROM are read nor any row searched. The read right was still checked in
    // parseFromList().
    if (describe) {
        std::vector<ResultColumn> header;
        for (const SelectColumn& c : cols_)
            header.push_back({c.calc ? std::string("derived") : std::string(tables_[static_cast<size_t>(c.slot)]->getTableName()),
                              c.title, c.type});
        ex_.beginResult(header, 0);
        ex_.endResult();
        ex_.setRowsChanged(0);
        return 1;
    }

    pos_ = afterFrom_;
    t = next(text);
    if (t == tok::Where && !ex_.parseWhere(pos_, root_, firstTable_.c_str(), conn_)) return 0;

    // A true answer means the tables should be joined in another order, and slot numbers follow
    // that order. With "from a, b" turned into b, a, a column of a moves from slot 0 to 1, so the
    // columns and the WHERE clause are bound again to the new root. GROUP BY and ORDER BY are read
    // only after this, as their keys hold slots too.
    if (root_->optimize()) {
        std::string missing;
        // The old root is kept in roots_ beside the new one and freed only with the statement's
        // tokens, under the destructor's rule. The new entry may be null, which is tested before
        // root_ is changed.
        roots_.push_back(tablesInOptimizedOrder(*root_, missing));
        if (!roots_.back()) return ex_.statementError("(1)  table '%s' does not exist.\n", missing.c_str());
        root_ = roots_.back().get();
        if (!resolve()) return 0;
        pos_ = afterFrom_;
        t = next(text);
        if (t == tok::Where && !ex_.parseWhere(pos_, root_, firstTable_.c_str(), conn_)) return 0;
    }
    // parseWhere() has moved pos_ past its clause, so the token behind it is read now. Without
    // WHERE, t already is the next clause or the end.
    if (t == tok::Where) t = next(text);

    if (t == tok::GroupBy && !groupBy(t, text)) return 0;
    if (t == tok::OrderBy && !orderBy(t, text)) return 0;
    if (t == tok::Tail) {
        if (next(text) != tok::Integer) return ex_.statementError("TAIL integer expected but not found.");
        tail_ = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
    } else if (t != tok::End) {
        return ex_.statementError("Extra token found at end of statement.");
    }
    return run();
}

// Writes the rows of one list, either all rows found or the copies of one group. Aggregates are
// worked out over the whole list given, so a caller that needs them must pass every row of the
// group.
int32_t SelectStatement::writeList(sList& list, bool& aborted) {
    char buffer[512];
    // One fetch of each slot's record a row, a few rows ahead of the row
    // written: the pins hold them while the cells are read.
    KeptRowReader reader(list, static_cast<int32_t>(tables_.size()));
    for (int32_t j = 0;; ++j) {
        tempRecord* row = list.objectAt(j);
        if (!row) return 1;
        // Asked before the TAIL test, so a list longer than the limit costs one more check than it
        // has rows written. runWriting() counts its checks to match.
        if (!ex_.rowAtHand()) {
            aborted = true;
            return 0;
        }
        if (tail_ > 0 && j >= tail_) return 1;
        // In Aggregate mode the first row stands for the list: its keys are equal throughout, and
        // its aggregates already cover all the rows.
        if (mode_ == Mode::Aggregate && j != 0) return 1;
        ex_.beginRow();
        const std::array<RecordPin, tempRecord::kSlots>& pins = *reader.pinsOf(j);
        for (const SelectColumn& c : cols_) {
            if (c.calc) {
                c.calc->setValuesUsingTempRecord(*row);
                ex_.putText(c.calc->forceToType('C').text());
            } else if (!c.funct.empty() && c.funct != "*") {
                // In a Plain list, as in "name, max(age)", this is reached for each row, and the
                // same answer over the list is repeated beside each name.
                ex_.putAggregate(ex_.sysFunction(c.funct.c_str(), c.field_, c.slot, &list, buffer, sizeof buffer));
            } else {
                const RecordPin& pin = pins[static_cast<size_t>(c.slot)];
                if (!ex_.putStored(c.type, pin ? pin.get()->getField(c.field_) : nullptr)) return 0;
            }
        }
    }
}

// ORDER BY and TAIL are not tested, since one row at most is written. Keys tagged "*" and
// expressions need the kept list.
bool SelectStatement::foldsWhileSearching() const {
    if (mode_ != Mode::Aggregate || !groupKeys_.empty() || !lockTable_.empty()) return false;
    for (const SelectColumn& c : cols_)
        if (c.calc || c.funct.empty() || c.funct == "*") return false;
    return true;
}

int32_t SelectStatement::runFolding() {
    // Runs in step with cols_: folds[i] belongs to cols_[i], both in the search below and when the
    // answers are written.
    std::vector<AggregateFold> folds;
    for (const SelectColumn& c : cols_)
        folds.emplace_back(c.funct.c_str(), c.field_, tables_[static_cast<size_t>(c.slot)]->getType(c.field_));
    root_->obtainReadPermissions();
    const int64_t rows = root_->doSearch([&](tempRecord& row) {
        for (size_t i = 0; i < folds.size(); ++i) {
            // A fold that reads no values needs only the number of rows, which answer() is given
            // at the end, so fetching the record is spared.
            if (!folds[i].readsValues()) continue;
            RecordPin hold;
            const record* r = row.readRow(cols_[i].slot, hold);
            folds[i].add(r ? r->getField(cols_[i].field_) : nullptr);
        }
    });
    std::vector<ResultColumn> header;
    for (const SelectColumn& c : cols_)
        header.push_back({tables_[static_cast<size_t>(c.slot)]->getTableName(), c.title, c.type});
    // The header counts the rows found, as for a kept list; one row of
    // answers follows when there was any.
    ex_.beginResult(header, static_cast<int32_t>(rows));
    int32_t ok = 1;
    // With no row found the client gets the header with a count of 0 and no row, not a row of
    // empty answers.
    if (rows > 0) {
        if (!ex_.rowAtHand()) {
            ok = 0;
        } else {
            ex_.beginRow();
            for (const AggregateFold& f : folds) ex_.putAggregate(f.answer(rows).c_str());
        }
    }
    root_->releaseReadPermissions();
    ex_.endResult();
    return ok;
}

// DISTINCT and TAIL do not rule this path out: the distinct marks are in the root, and
// runWriting() stops writing at the limit.
bool SelectStatement::writesWhileSearching() const {
    if (mode_ != Mode::Plain || keys_ != 0 || !groupKeys_.empty() || !lockTable_.empty()) return false;
    // runWriting() keeps a record and a pin for each slot in arrays of kSlots entries, so more
    // tables than that would run past them.
    if (tables_.empty() || tables_.size() > static_cast<size_t>(tempRecord::kSlots)) return false;
    for (const SelectColumn& c : cols_) {
        if (c.calc || !c.funct.empty()) return false;
        // An unknown type keeps the row-at-a-time writer and its error.
        if (!std::strchr("CDOTILMQF!", c.type) || c.type == 0) return false;
    }
    return true;
}

int32_t SelectStatement::runWriting() {
    // The buffer's positions are 32-bit: past this many bytes the rows go
    // through the kept list, one chunk in the buffer at a time.
    constexpr uint32_t kAheadLimit = 1u << 30;
    // The buffer position after each complete row, by which sendRowsAhead() can tell the rows
    // apart. Its size is also the number of rows written.
    std::vector<uint32_t> rowEnds;
    bool outgrown = false;
    const size_t wanted = tail_ > 0 ? static_cast<size_t>(tail_) : SIZE_MAX;
    ex_.beginRowsAhead();
    root_->obtainReadPermissions();
    // The row the search stands on is read in its view; a slot without one
    // (an outer-join slot) is pinned by key, and only those pins are reset.
    std::array<RecordPin, tempRecord::kSlots> holds;
    std::array<const record*, tempRecord::kSlots> read{};
    const int32_t slots = static_cast<int32_t>(tables_.size());
    const int64_t rows = root_->doSearch([&](tempRecord& row) {
        // The search goes on after the limit, because the header must give the number of all rows
        // found. With TAIL 10 and 50 rows, 10 are written and 50 counted.
        if (outgrown || rowEnds.size() >= wanted) return;
        bool pinned = false;
        for (int32_t s = 0; s < slots; ++s) {
            const record* view = row.viewOf(s);
            if (view && row.getRecordLocation(s) >= 0) {
                read[static_cast<size_t>(s)] = view;
            } else {
                read[static_cast<size_t>(s)] = row.readRow(s, holds[static_cast<size_t>(s)]);
                pinned = true;
            }
        }
        for (const SelectColumn& c : cols_) {
            const record* r = read[static_cast<size_t>(c.slot)];
            ex_.putStored(c.type, r ? r->getField(c.field_) : nullptr);
        }
        if (pinned)
            for (RecordPin& p : holds) p.reset();
        // The row that reaches the limit gets no entry in rowEnds. The whole attempt is dropped in
        // that case, so a partly kept result cannot arise.
        if (ex_.writePosition() >= kAheadLimit) outgrown = true;
        else rowEnds.push_back(ex_.writePosition());
    });
    if (outgrown) {
        // Both are undone before leaving: run() takes the read permissions again for the kept
        // list, and the buffer must hold none of the rows written so far, as that search writes
        // them from the start.
        root_->releaseReadPermissions();
        ex_.beginRowsAhead();
        return -1;
    }
    std::vector<ResultColumn> header;
    for (const SelectColumn& c : cols_) header.push_back({tables_[static_cast<size_t>(c.slot)]->getTableName(), c.title, c.type});
    const size_t written = rowEnds.size();
    // The header's count is every row found; the bytes wait in the buffer.
    ex_.beginResult(header, static_cast<int32_t>(rows));
    // Mirrors writeList(), which also asks once for the row at which it stops. With TAIL 10 on 50
    // rows this is 11 checks; with 7 rows it is 7.
    const size_t checks = static_cast<size_t>(rows) > written ? written + 1 : written;
    const int32_t ok = ex_.sendRowsAhead(rowEnds, checks) ? 1 : 0;
    root_->releaseReadPermissions();
    // An ended query sends no rows with its error (they went in the chunk).
    if (ok) ex_.endResult();
    return ok;
}

// Chooses the cheapest way the statement allows. The first two ways keep no rows; the last keeps
// them all, which sorting, groups, expressions and row locks need. After a -1 from runWriting()
// the search is done a second time.
int32_t SelectStatement::run() {
    if (foldsWhileSearching()) return runFolding();
    if (writesWhileSearching()) {
        const int32_t ok = runWriting();
        if (ok >= 0) return ok;
    }
    root_->obtainReadPermissions();
    rows_ = root_->doSearch();
    // The row locks come before the header, so a refused lock ends the statement with no part of a
    // result begun. Only a stored table has its rows locked; if the name is not that of one, the
    // rows are sent without locks.
    if (conn_ && rows_ && !lockTable_.empty()) {
        int32_t slot = -1;
        for (size_t s = 0; s < tables_.size(); ++s)
            if (lockTable_ == tables_[s]->getTableName()) slot = static_cast<int32_t>(s);
        auto* stored = slot >= 0 ? dynamic_cast<staticTable*>(tables_[static_cast<size_t>(slot)]) : nullptr;
        // All or none; a row another client holds fails the statement
        // (lockForUpdate has said who holds it).
        if (stored && !ex_.lockForUpdate(rows_.get(), slot, stored, conn_)) {
            root_->releaseReadPermissions();
            return 0;
        }
    }
    std::vector<ResultColumn> header;
    for (const SelectColumn& c : cols_)
        header.push_back({c.calc ? std::string("derived") : std::string(tables_[static_cast<size_t>(c.slot)]->getTableName()),
                          c.title, c.type});
    ex_.beginResult(header, rows_ ? rows_->count() : 0);
    int32_t ok = 1;
    bool aborted = false;
    if (rows_) {
        bool aggregates = false;
        // The tag "*" marks a group key and is no aggregate. Without a real aggregate a group need
        // not be copied in full below.
        for (const SelectColumn& c : cols_) aggregates = aggregates || (!c.funct.empty() && c.funct != "*");
        if (groupKeys_.empty()) {
            ok = writeList(*rows_, aborted);
        } else {
            // Groups are runs of rows equal in every group key (the group
            // keys are the first sort keys).
            int32_t n = rows_->count();
            // Each turn handles one group, from first up to but not including end. With key values
            // 3, 3, 5 the turns are 0 to 2 and 2 to 3. A failed write stops the loop through ok.
            for (int32_t first = 0; first < n && ok;) {
                tempRecord* head = rows_->objectAt(first);
                int32_t end = first + 1;
                for (; end < n; ++end) {
                    tempRecord* row = rows_->objectAt(end);
                    bool same = true;
                    for (const auto& [slot, field] : groupKeys_) {
                        // Both records stay pinned while their fields are compared, since the
                        // pointers lead into them.
                        RecordPin a = head->pin(slot), b = row->pin(slot);
                        char type = tables_[static_cast<size_t>(slot)]->getType(field);
                        if (executor::cmpValue(head->getNNField(slot, field), type, row->getNNField(slot, field), type)) {
                            same = false;
                            break;
                        }
                    }
                    if (!same) break;
                }
                // A list of its own lets writeList() and the aggregates see just this group. The
                // copies hold only the record location of each slot; rows_ keeps the original
                // rows.
                sList group;
                for (int32_t i = first; i < end; ++i) {
                    tempRecord* src = rows_->objectAt(i);
                    auto copy = std::make_unique<tempRecord>(src->infoRoot());
                    for (int32_t s = 0; s < tempRecord::kSlots; ++s) copy->setRecordLocation(s, src->getRecordLocation(s));
                    group.addObject(std::move(copy));
                    // With no aggregate to work out, rows that would not be written need not be
                    // copied. TAIL counts within a group here: with TAIL 2, groups of 5 and 1 rows
                    // give 2 rows and 1 row in a Plain list.
                    if (!aggregates && tail_ > 0 && i - first + 1 >= tail_) break;
                    if (!aggregates && mode_ == Mode::Aggregate) break;
                }
                ok = writeList(group, aborted);
                FreeLock::lock();
                group.freeObjects();
                FreeLock::unlock();
                first = end;
            }
        }
    }
    // Given back only now, because the cells are read from the tables while the rows are written,
    // not during the search.
    root_->releaseReadPermissions();
    ex_.endResult();
    // The client ended the query: the rows it was sent are not sent again
    // with the final reply's error.
    if (aborted) ex_.setResultLength(0);
    return ok;
}

} // namespace

int32_t executor::cmpValue(const void* a, char type, const void* b, char) {
    // Two missing values are equal, so rows with NULL in a key can share a group; a missing value
    // against a present one differs. This also keeps null away from the reads below.
    if (!a || !b) return a == b ? 0 : 1;
    switch (type) {
    case 'C': case 'D': case 'O': case 'T':
        // Text gives 0 or 1 only, which tells equal from different but gives no order. The number
        // types below give -1, 0 or 1.
        return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) != 0;
    // Both values are read as the type of the first; the last parameter is not looked at. Callers
    // must therefore pass two values of one type, as run() does with the same column of two rows.
    case 'I': case 'L': {
        int32_t x = static_cast<int32_t>(getLE32(static_cast<const unsigned char*>(a)));
        int32_t y = static_cast<int32_t>(getLE32(static_cast<const unsigned char*>(b)));
        return x == y ? 0 : (x > y ? 1 : -1);
    }
    case 'M': case 'Q': {
        int64_t x = getLE64s(static_cast<const unsigned char*>(a));
        int64_t y = getLE64s(static_cast<const unsigned char*>(b));
        return x == y ? 0 : (x > y ? 1 : -1);
    }
    case 'F': case '!': {
        double x = getLEDouble(static_cast<const unsigned char*>(a));
        double y = getLEDouble(static_cast<const unsigned char*>(b));
        return x == y ? 0 : (x > y ? 1 : -1);
    }
    default:
        return 0;
    }
}

int32_t executor::sysSelect(ClientConn* conn) {
    // The statement's whole state lives in this local object, so its rows and roots are freed on
    // each way out of select(), after the reply has been written.
    SelectStatement statement(*this, conn);
    return statement.select(false);
}

int32_t executor::sysDescribeSelect(ClientConn* conn) {
    SelectStatement statement(*this, conn);
    return statement.select(true);
}

} // namespace qv
