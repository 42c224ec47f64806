// A sub-query: SELECT [DISTINCT] columns FROM tables [WHERE conditions]
// [GROUP BY keys] [ORDER BY keys], read from the enclosing statement's
// tokens into a search root of its own and answered in process.
//
// Parse: the column list, the FROM tables (each checked for the select
// right of the statement's client), the columns resolved against the
// tables, the WHERE conditions filed through the search builders, one
// second pass when the join-order optimizer reorders the tables, then GROUP
// BY and ORDER BY as the search's sort keys (the group keys first, so a
// group is a run of rows). Errors are statement errors of the enclosing
// executor, so they carry the position of the offending token in the whole
// statement.
//
// Correlation: a reference of a condition that names no table of the
// sub-query (a qualified name of another table, or an unqualified name that
// none of its tables has) is moved onto the fill-in list of the expression
// that holds the sub-query; the enclosing statement binds it to its own
// tables and loads it from each of its rows, and the sub-query then
// searches again at every evaluation. An uncorrelated sub-query searches
// once, at its first evaluation, and keeps its values for the statement.
//
// Values: maxfld values per result row, row after row. A field value is
// loaded from the stored row in its own type (a double keeps every bit),
// an aggregate is the text of the executor's aggregate routine, an
// expression keeps its expression's type.
//
// Locks: the enclosing statement holds the schema lock. A search takes the
// read permission of each of its tables for the search and while its values
// are built, except a table whose write intent the statement's own
// connection holds: no other writer can change that one, and the statement
// itself may hold its write lock (UPDATE t ... (SELECT ... FROM t)), which a
// read permission would wait for. Readers never wait for a queued writer,
// only for a set write lock, so a sub-query over a table its enclosing
// SELECT reads cannot deadlock. The permissions are taken at the first
// search and kept, unused between searches, until the statement ends
// (storage/KeptReads.h): a correlated sub-query searches once per outer
// row, and the pair per search was a good part of its cost. A kept
// permission goes back before the thread waits for any table lock (the
// statement's own write lock after its search included), so keeping it adds
// no wait to a cycle; taken again at the next search if it went.
#include "executor/SubQuery.h"

#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "core/Text.h"
#include "executor/ClauseTokens.h"
#include "executor/StatementSupport.h"
#include "executor/executor.h"
#include "sql/CalcColumn.h"
#include "sql/CalcFormula.h"
#include "sql/InfoRoot.h"
#include "sql/StatementArena.h"
#include "sql/SubSelect.h"
#include "sql/TokenNumbers.h"
#include "sql/TokenSource.h"
#include "sql/Variable.h"
#include "sql/tempRecord.h"
#include "storage/KeptReads.h"
#include "storage/Table.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv {

namespace {

using namespace clause;

std::atomic<uint64_t> runs{0};

constexpr size_t kNameMax = 49;
constexpr size_t kMaxColumns = executor::kMaxResultColumns;  // 400
constexpr size_t kMaxGroupKeys = 10;
// The root holds 24 sort keys and the end mark after the last.
constexpr int32_t kMaxSortKeys = InfoRoot::kOrderKeys - 1;
// Columns of a leading DISTINCT that become DISTINCT fields of the search.
constexpr size_t kDistinctColumns = 29;
// Row lists from this many rows on are freed under FreeLock.
constexpr int32_t kBulkRows = 64;

bool startsExpression(int32_t t) { return t == tok::LeftParen || isLiteral(t) || CalcFunction::isFunctionToken(t); }
bool endsWhere(int32_t t) { return t == tok::End || t == tok::OrderBy || t == tok::GroupBy || t == tok::RightParen || t == tok::Having; }

// The aggregate routine is the executor's; it reads nothing of the executor
// it is called on, so a statement without an executor as its token source
// shares this one.
executor& aggregateExecutor() {
    static executor* shared = [] {
        auto* e = new executor;
        e->init();
        return e;
    }();
    return *shared;
}

// A value in the type asked as a key of the membership set: equal values
// give equal keys (0.0 and -0.0 alike, a double by its bits); false for a
// type without keys and for a value that equals no value (NaN).
bool numberKey(const ValueRef& v, char type, int64_t& key) {
    switch (type) {
    case '!': case 'F': {
        double d = v.real();
        if (std::isnan(d)) return false;
        if (d == 0.0) d = 0.0;
        std::memcpy(&key, &d, sizeof key);
        return true;
    }
    case 'I': case 'L': key = v.int32(); return true;
    case 'M': case 'Q': key = v.int64(); return true;
    default: return false;
    }
}

// The type in which the expression around a sub-query reads its first
// column: a field's own type, and for an aggregate over it the type its
// text stands for, so that an average of integers compares as a double
// (2.5 is not 2) and a count or a sum as a number whatever the field.
char aggregateType(const std::string& funct, char fieldType) {
    const bool integer = fieldType == 'I' || fieldType == 'L';
    const bool text = fieldType == 'C' || fieldType == 'D' || fieldType == 'O' || fieldType == 'T';
    if (funct == "^CT") return 'Q';
    if (funct == "^SUM") return integer ? 'Q' : text ? 'F' : fieldType;
    if (funct == "^AVG") return integer || text ? 'F' : fieldType;
    return fieldType;
}

class QuerySubSelect final : public SubSelect, private KeptReads::Holder {
public:
    QuerySubSelect(CalcColumn& owner, TokenSource& source) noexcept
        : owner_(owner), zone_(owner.zone()), source_(&source), ex_(dynamic_cast<executor*>(&source)) {}
    ~QuerySubSelect() override {
        // Counted here rather than per search: a correlated sub-query
        // searches once per outer row.
        runs.fetch_add(searches_, std::memory_order_relaxed);
        // The statement ends: the kept read permissions go back.
        if (readsHeld_) {
            KeptReads::remove(this);
            readsInUse_ = false;
            giveBackKeptReads();
        }
        // Search roots go under FreeLock, like every search's.
        FreeLock::lock();
        roots_.clear();
        FreeLock::unlock();
    }

    bool parseSelect(int32_t& index, ClientConn* conn, TokenSource& source) override;

    CalcNode* evaluate() override {
        if (joinsToOutside_ || !haveValues_) performSearch();
        return this;
    }
    CalcNode* objectAt(uint32_t index) override {
        if (index == 0) evaluate();
        return index < used_ ? values_[index] : nullptr;
    }
    // Evaluates first, so IF and CHOOSE over a correlated sub-query see the
    // current outer row.
    bool isNull() override {
        evaluate();
        return used_ == 0 || values_[0]->isNull();
    }
    ValueRef forceToType(char type) override {
        if (CalcNode* first = objectAt(0)) return first->forceToType(type);
        switch (type) {
        case '!': case 'F': return ValueRef(&dvalue_);
        case 'C': case 'D': case 'T': return ValueRef(charvalue_);
        case 'I': case 'L': return ValueRef(&lvalue_);
        case 'M': case 'Q': return ValueRef(&LLvalue_);
        default: return ValueRef();
        }
    }
    bool performSearchNoResult() override;
    int memberOf(const ValueRef& value, char type) override;
    void freeObjects() override {
        used_ = 0;
        haveValues_ = false;
        ++generation_;
    }

private:
    struct Column {
        std::string table;  // as written, or the first FROM table
        std::string field;  // "*" for COUNT(*) and a "*" list
        std::string funct;  // "^MAX" ... "^AVG", "*" for a group column, or empty
        bool distinct = false;
        CalcColumn* calc = nullptr;
        int32_t slot = 0;
        int32_t field_ = 0;
        char type = 'C';
    };

    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int32_t next(std::string& text) { return source_->nextToken(pos_, text); }
    std::string clientMessage() const {
        ClientConn* c = source_->clientConnection();
        return c ? std::string(c->message()) : std::string();
    }
    bool parseColumns();
    bool parseExpressionColumn(int32_t start, Column& column);
    bool parseFrom();
    bool resolve();
    bool parseWhere(int32_t& t, std::string& text);
    bool parseBoolean(char negate);
    // Binds the references of an expression to the sub-query's tables; with
    // mayHandOut, a reference none of them answers goes to the enclosing
    // expression (correlation), else it is an error.
    bool bindReferences(CalcColumn* calc, bool mayHandOut);
    // The slot of a table as the sub-query names it: by its alias, or by its
    // name when it has none (an alias hides the name, so that the same table
    // outside stays the enclosing statement's); -1.
    int32_t slotOf(const std::string& name) const {
        for (int32_t s = 0; s < root_->tableCount(); ++s)
            if (name == root_->getAlias(s)) return s;
        return -1;
    }
    int32_t defaultSlot() const { return slotOf(defaultTable_); }
    bool ownTablesHave(const std::string& field) const;
    // The key whose first name is in text: table.field or a field of the
    // default table, its slot and column; t the token after it.
    bool keyColumn(int32_t& t, std::string& text, const char* clause, int32_t& slot, int32_t& column);
    bool groupBy(int32_t& t, std::string& text);
    bool orderBy(int32_t& t, std::string& text);
    bool addKey(int32_t field, int32_t slot, int32_t desc);

    void performSearch();
    // Takes the read permissions of the search, or uses the kept ones (see
    // the file's head); keepReads keeps them after it.
    void obtainReads();
    void keepReads();
    bool giveBackKeptReads() override;
    static void freeRows(std::unique_ptr<sList>& list);
    CalcVariable* valueSlot();
    void takeRow(tempRecord& row, sList& group);

    CalcColumn& owner_;
    StatementArena& zone_;
    TokenSource* source_;
    executor* ex_;
    ClientConn* conn_ = nullptr;

    int32_t pos_ = 0;
    std::vector<Column> cols_;
    bool starList_ = false;
    std::vector<Ref<InfoRoot>> roots_;
    InfoRoot* root_ = nullptr;
    std::vector<Table*> tables_;
    std::vector<Table*> toRead_;  // the tables whose read permission a search takes
    bool readsKnown_ = false;
    bool readsHeld_ = false;   // the permissions of toRead_ are taken (registered with KeptReads)
    bool readsInUse_ = false;  // a search or its values use them
    uint64_t searches_ = 0;  // added to the process's count when the statement ends
    std::vector<std::pair<std::string, std::string>> from_;  // (name, alias)
    std::string defaultTable_;
    std::string holdLock_;  // a FROM table written with FOR UPDATE / HOLDLOCK; nothing reads it
    int32_t afterFrom_ = 0;
    std::vector<std::pair<int32_t, int32_t>> groupKeys_;  // (slot, field)
    int32_t keys_ = 0;
    int32_t functionFlag_ = -1;
    bool joinsToOutside_ = false;
    // Conditions holding references of the enclosing statement: their types
    // are worked out again once the enclosing statement has bound them.
    std::vector<CalcColumn*> outerConditions_;
    bool typesReady_ = false;

    bool performedSearch_ = false;
    bool noReturnResult_ = false;
    bool haveValues_ = false;
    std::vector<CalcVariable*> values_;  // reused from run to run; used_ of them hold the last run
    uint32_t used_ = 0;
    uint64_t generation_ = 0;

    // The membership set of the last run's values in one type.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view v) const noexcept { return std::hash<std::string_view>{}(v); }
    };
    std::unordered_set<int64_t> numbers_;
    std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
    uint64_t membersGeneration_ = ~uint64_t{0};
    char membersType_ = 0;

    char charvalue_[1] = "";
    double dvalue_ = 0.0;
    int64_t LLvalue_ = 0;
    int32_t lvalue_ = 0;
};

bool QuerySubSelect::fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (ex_) {
        ex_->vstatementError(format, args);
    } else {
        char text[executor::kMessageSize];
        std::vsnprintf(text, sizeof text, format, args);
        ServerObject::messageNotify(text, "SQL ERROR", source_->clientConnection());
    }
    va_end(args);
    return false;
}

bool QuerySubSelect::parseExpressionColumn(int32_t start, Column& column) {
    pos_ = start;
    const std::string before = clientMessage();
    CalcColumn* calc = zone_.make<CalcColumn>(zone_);
    if (!calc->parseFormulaAt(pos_, *source_)) {
        if (source_->clientConnection() && clientMessage() != before) return false;  // reported
        return fail(" (1) label expected but not found in field spec.");
    }
    column = Column{};
    column.calc = calc;
    functionFlag_ = 0;
    return true;
}

bool QuerySubSelect::parseColumns() {
    std::string text;
    for (;;) {
        if (cols_.size() >= kMaxColumns)
            return fail(" too many columns in a sub-query (%d at most).", static_cast<int>(kMaxColumns));
        const int32_t start = pos_;
        int32_t t = next(text);
        Column column;
        if (startsExpression(t)) {
            if (!parseExpressionColumn(start, column)) return false;
            t = next(text);
        } else {
            if (t == tok::Distinct) {
                column.distinct = true;
                t = next(text);
            }
            const char* tag = aggregateTag(t);
            if (t == tok::Star && cols_.empty()) {
                column.field.assign(1, '*');  // not = "*": GCC 12 misreads that as an overlapping copy
                functionFlag_ = 0;
                t = next(text);
            } else if (tag) {
                if (functionFlag_ == -1) functionFlag_ = 1;
                column.funct = tag;
                if (next(text) != tok::LeftParen) return fail(" function '(' not found.");
                t = next(text);
                if (t != tok::Label && t != tok::Star) return fail(" function label expected.");
                std::string first = t == tok::Star ? std::string("*") : limitText(text, kNameMax);
                t = next(text);
                if (t == tok::Period) {
                    if (next(text) != tok::Label) return fail(" period found but not expected in function.");
                    column.table = first;
                    column.field = limitText(text, kNameMax);
                    t = next(text);
                } else {
                    column.field = first;
                }
                if (t != tok::RightParen) return fail(" function ')' not found.");
                t = next(text);
            } else if (t == tok::Label) {
                functionFlag_ = 0;
                column.field = limitText(text, kNameMax);
                t = next(text);
                if (t == tok::Period) {
                    if (next(text) != tok::Label) return fail(" field name expected following period but not found.");
                    column.table = column.field;
                    column.field = limitText(text, kNameMax);
                    t = next(text);
                }
            } else {
                return fail(" (1) label expected but not found in field spec.");
            }
            if (isArithmetic(t) && column.field != "*") {
                // The column is an expression after all.
                if (!parseExpressionColumn(start, column)) return false;
                t = next(text);
            }
        }
        cols_.push_back(std::move(column));
        if (t == tok::From) return true;
        if (t != tok::Comma) return fail(" comma expected but not found.");
    }
}

bool QuerySubSelect::parseFrom() {
    std::string text;
    roots_.push_back(make<InfoRoot>());
    root_ = roots_.back().get();
    for (;;) {
        if (next(text) != tok::Label) return fail("(2)  label expected but not found in table spec.");
        std::string name = limitText(text, kNameMax), alias;
        afterFrom_ = pos_;
        int32_t t = next(text);
        if (t == tok::Label) {
            alias = limitText(text, kNameMax);
            afterFrom_ = pos_;
            t = next(text);
        }
        if (t == tok::ForUpdate) {
            holdLock_ = name;
            afterFrom_ = pos_;
            t = next(text);
        }
        int32_t status = 0;
        Table* table = root_->storeTable(name.c_str(), alias.c_str(), &status);
        if (!table || status != 0) return fail("(1)  table '%s' does not exist.\n", name.c_str());
        if (conn_ && !table->checkPermission(conn_->login(), conn_->group(), 1, 0, 0, 0))
            return fail(" user %s does not have permission to select from %s.\n", conn_->login(), name.c_str());
        from_.emplace_back(name, alias);
        if (defaultTable_.empty()) {
            defaultTable_ = alias.empty() ? name : alias;
            for (Column& c : cols_)
                if (c.table.empty() && !c.calc) c.table = defaultTable_;
        }
        if (t == tok::Comma) continue;
        if (t == tok::Where || endsWhere(t)) return true;
        return fail(" comma expected but not found.");
    }
}

bool QuerySubSelect::ownTablesHave(const std::string& field) const {
    for (Table* table : tables_)
        if (columnNumber(table, field) >= 0) return true;
    return false;
}

bool QuerySubSelect::bindReferences(CalcColumn* calc, bool mayHandOut) {
    QVList* refs = calc->getFillInList();
    if (!refs) return true;
    for (uint32_t i = 0; i < refs->count();) {
        auto* ref = static_cast<CalcVariable*>(refs->objectAt(i));
        int32_t slot = -1;
        if (ref->tableName()[0]) {
            slot = slotOf(ref->tableName());
        } else {
            // An unqualified name belongs to the first FROM table, or to the
            // first other table that has it; a name none of them has is the
            // enclosing statement's.
            const int32_t first = defaultSlot();
            if (columnNumber(root_->getTable(first), ref->fieldName()) >= 0) slot = first;
            for (int32_t s = 0; slot < 0 && s < root_->tableCount(); ++s)
                if (columnNumber(root_->getTable(s), ref->fieldName()) >= 0) slot = s;
            if (slot < 0 && !mayHandOut) slot = first;
        }
        if (slot < 0) {
            if (!mayHandOut) return fail(" table '%s' is not found.", ref->tableName());
            refs->removeObjectAt(i);
            owner_.addFillIn(ref);
            joinsToOutside_ = true;
            outerConditions_.push_back(calc);
            continue;
        }
        Table* table = root_->getTable(slot);
        const int32_t column = columnNumber(table, ref->fieldName());
        if (column < 0) return fail(" field '%s' is not found.", ref->fieldName());
        ref->setTableLocation(slot);
        ref->setFieldLocation(column);
        ref->setType(table->getType(column));
        ++i;
    }
    return true;
}

bool QuerySubSelect::resolve() {
    tables_.clear();
    for (int32_t s = 0; Table* t = root_->getTable(s); ++s) tables_.push_back(t);
    if (!starList_ && !cols_.empty() && cols_[0].field == "*" && cols_[0].funct.empty() && !cols_[0].calc)
        starList_ = true;
    naturalType_ = 0;
    if (starList_) {
        // Every visible column of every table in slot order; the rest of
        // the list was parsed and is replaced.
        cols_.clear();
        for (size_t s = 0; s < tables_.size(); ++s) {
            Table* table = tables_[s];
            for (int32_t f = Table::kHiddenColumns; f < table->numFields(); ++f) {
                if (cols_.size() >= kMaxColumns)
                    return fail(" too many columns in a sub-query (%d at most).", static_cast<int>(kMaxColumns));
                Column c;
                c.table = table->getTableName();
                c.field = table->getFldName(f);
                c.slot = static_cast<int32_t>(s);
                c.field_ = f;
                c.type = table->getType(f);
                cols_.push_back(std::move(c));
            }
        }
        if (!cols_.empty()) naturalType_ = cols_[0].type;
        functionFlag_ = 0;
        return true;
    }
    for (Column& c : cols_) {
        if (c.calc) {
            if (!bindReferences(c.calc, false)) return false;
            c.calc->setupTypes();
            c.type = 'C';
            continue;
        }
        c.slot = slotOf(c.table);
        if (c.slot < 0) return fail(" table '%s' is not found in FROM.", c.table.c_str());
    }
    for (size_t i = 0; i < cols_.size(); ++i) {
        Column& c = cols_[i];
        if (c.calc) continue;
        if (!c.funct.empty() && c.field == "*") {
            c.field_ = 0;
            c.type = 'C';
            continue;
        }
        Table* table = tables_[static_cast<size_t>(c.slot)];
        const int32_t f = columnNumber(table, c.field);
        if (f < 0) {
            // COUNT of a name that is not a field counts every row.
            if (c.funct == "^CT") {
                c.field_ = 0;
                c.type = 'C';
                continue;
            }
            return fail("(1) field '%s' not found in table '%s'.", c.field.c_str(), table->getTableName());
        }
        c.field_ = f;
        c.type = c.funct.empty() || c.funct == "*" ? table->getType(f) : 'C';
        if (i == 0) naturalType_ = aggregateType(c.funct, table->getType(f));
    }
    if (!cols_.empty() && cols_[0].calc) naturalType_ = cols_[0].calc->naturalType();
    return true;
}

bool QuerySubSelect::parseBoolean(char negate) {
    CalcColumn* calc = zone_.make<CalcColumn>(zone_);
    const uint32_t errors = ex_ ? ex_->statementErrorCount() : 0;
    if (!calc->parseFormulaAt(pos_, *source_)) {
        if (ex_ && ex_->statementErrorCount() != errors) return false;  // an inner sub-query has said what failed
        return fail("error: ')' expected after clause but not found.");
    }
    if (!bindReferences(calc, true)) return false;
    calc->setupTypes();
    int32_t status = 0;
    if (!root_->addFormulaBoolean(calc, negate, &status))
        return fail("%s", status == InfoRoot::TooManyConditions ? InfoRoot::kTooManyConditions : " table is not found.");
    return true;
}

bool QuerySubSelect::parseWhere(int32_t& t, std::string& text) {
    std::string valueText;
    for (;;) {
        char negate = 'N';
        int32_t start = pos_;
        t = next(text);
        if (t == tok::Not) {
            negate = 'Y';
            start = pos_;
            t = next(text);
        }
        const bool boolStart = startsBoolean(t);
        if (boolStart) {
            pos_ = start;
            if (!parseBoolean(negate)) return false;
        } else {
            if (t != tok::Label) return fail(" (3) label expected but not found in where param.");
            std::string table = defaultTable_, field = limitText(text, kNameMax);
            int32_t op = next(text);
            if (op == tok::Period) {
                if (next(text) != tok::Label) return fail(" field name expected following period but not found.");
                table = field;
                field = limitText(text, kNameMax);
                op = next(text);
            }
            if (op == tok::Not) {
                negate = negate == 'Y' ? 'N' : 'Y';
                op = next(text);
            }
            if (!isOperator(op)) return fail(" an operator was expected but not found in WHERE.");
            const int32_t valueStart = pos_;
            const int32_t value = next(valueText);
            enum { Boolean, Expression, Join, Literal } kind = Literal;
            std::string table2, field2;
            char type = 0;
            if (makesBoolean(op)) {
                kind = Boolean;
            } else if (value == tok::LeftParen || CalcFunction::isFunctionToken(value)) {
                kind = Expression;
            } else if (value == tok::Label) {
                field2 = limitText(valueText, kNameMax);
                bool qualified = false;
                int32_t p = pos_;
                std::string ahead;
                if (source_->nextToken(p, ahead) == tok::Period) {
                    pos_ = p;
                    if (next(ahead) != tok::Label) return fail(" field name expected following period but not found.");
                    table2 = field2;
                    field2 = limitText(ahead, kNameMax);
                    qualified = true;
                }
                if (!qualified && !ownTablesHave(field2))
                    kind = Boolean;  // a column of the enclosing statement
                else if (!qualified)
                    table2 = defaultTable_;
                if (kind != Boolean) {
                    if (table2 == table) kind = Expression;
                    else if (slotOf(table2) < 0) kind = Boolean;
                    else kind = Join;
                }
            } else if (isLiteral(value)) {
                if (op == tok::Star) op = tok::Equal;
                type = executor::convertType(value);
            } else {
                return fail(" invalid or misplaced param in where statement, %d.", value);
            }
            // A first field of a table the sub-query does not read makes the
            // condition the enclosing statement's business too.
            if (slotOf(table) < 0) kind = Boolean;
            if (kind == Join || kind == Literal) {
                int32_t p = pos_;
                std::string ahead;
                if (isArithmetic(source_->nextToken(p, ahead))) kind = Expression;
            }
            int32_t status = 0;
            if (kind == Expression) {
                pos_ = valueStart;
                CalcColumn* calc = zone_.make<CalcColumn>(zone_);
                const uint32_t errors = ex_ ? ex_->statementErrorCount() : 0;
                if (!calc->parseFormulaAt(pos_, *source_)) {
                    if (ex_ && ex_->statementErrorCount() != errors) return false;
                    return fail(" invalid expression in where statement.");
                }
                if (!bindReferences(calc, true)) return false;
                calc->setupTypes();
                root_->addFormulaClause(table.c_str(), field.c_str(), op, negate, calc, 'C', &status);
            } else if (kind == Join) {
                root_->addComplexMatch(table.c_str(), field.c_str(), op, negate, table2.c_str(), field2.c_str(),
                                       &status, true);
            } else if (kind == Literal) {
                // A "?" text keeps its word: the condition list makes its
                // sound code with the same routine as the stored values'.
                root_->addMatch(table.c_str(), field.c_str(), op, negate, valueText.c_str(), type, &status, true);
            }
            switch (kind == Boolean ? InfoRoot::UnknownColumn : status) {
            case InfoRoot::Filed: break;
            case InfoRoot::UnknownTable:
            case InfoRoot::UnknownColumn:
            case InfoRoot::UnknownSecondTable:
            case InfoRoot::TypesDiffer:
                // One boolean expression from the condition's start: its
                // references bind by name, or go to the enclosing statement.
                pos_ = start;
                if (!parseBoolean(negate)) return false;
                break;
            case InfoRoot::UnknownSecondColumn: return fail(" field in where statement could not be found.");
            default: return fail("%s", InfoRoot::kTooManyConditions);
            }
        }
        t = next(text);
        if (endsWhere(t)) return true;
        if (t == tok::And) continue;
        if (t == tok::Or) {
            root_->newOr();
            continue;
        }
        if (boolStart) return fail("(0)  and/or expected but not found at position %u.\n", static_cast<unsigned>(pos_));
        return fail("(0)  and expected but not found at position %u.\n", static_cast<unsigned>(pos_));
    }
}

bool QuerySubSelect::addKey(int32_t field, int32_t slot, int32_t desc) {
    if (keys_ >= kMaxSortKeys)
        return fail(" too many sort keys in a sub-query (%d at most).", static_cast<int>(kMaxSortKeys));
    root_->order(keys_, field, slot, nullptr, desc);
    ++keys_;
    root_->order(keys_, -1, -1, nullptr, 0);
    return true;
}

bool QuerySubSelect::keyColumn(int32_t& t, std::string& text, const char* clause, int32_t& slot, int32_t& column) {
    std::string table = defaultTable_, field = limitText(text, kNameMax);
    t = next(text);
    if (t == tok::Period) {
        if (next(text) != tok::Label) return fail(" label expected after period but not found in %s.", clause);
        table = field;
        field = limitText(text, kNameMax);
        t = next(text);
    }
    slot = slotOf(table);
    if (slot < 0) return fail(" table abreviation `%s' not valid in %s.", table.c_str(), clause);
    Table* tb = tables_[static_cast<size_t>(slot)];
    column = columnNumber(tb, field);
    if (column < 0) return fail("(4) field '%s' not found in table '%s'.\n", field.c_str(), tb->getTableName());
    return true;
}

bool QuerySubSelect::groupBy(int32_t& t, std::string& text) {
    t = next(text);
    if (t == tok::End) return true;
    for (;;) {
        if (groupKeys_.size() >= kMaxGroupKeys)
            return fail(" too many keys in GROUP BY of a sub-query (%d at most).", static_cast<int>(kMaxGroupKeys));
        if (t != tok::Label) return fail(" label expected in GROUP BY but not found.");
        int32_t slot = 0, f = 0;
        if (!keyColumn(t, text, "GROUP BY", slot, f) || !addKey(f, slot, 0)) return false;
        groupKeys_.emplace_back(slot, f);
        if (functionFlag_ == 0)
            for (Column& c : cols_)
                if (c.funct.empty() && !c.calc && c.slot == slot && c.field_ == f) {
                    c.funct.assign(1, '*');
                    break;
                }
        if (t == tok::OrderBy || t == tok::Having || t == tok::RightParen || t == tok::End) break;
        if (t != tok::Comma) return fail("COMMA expected but not found in GROUP BY.");
        t = next(text);
    }
    if (functionFlag_ == 0) {
        bool allTagged = true;
        for (const Column& c : cols_) allTagged = allTagged && !c.funct.empty();
        if (allTagged) functionFlag_ = 1;
    }
    return true;
}

bool QuerySubSelect::orderBy(int32_t& t, std::string& text) {
    for (;;) {
        t = next(text);
        if (t == tok::End) return true;
        if (t != tok::Label) return fail(" label expected in ORDER BY but not found.");
        int32_t slot = 0, f = 0;
        if (!keyColumn(t, text, "ORDER BY", slot, f)) return false;
        // The closing ")" may follow the direction word at once, where the
        // tokenizer reads it as a name.
        int32_t desc = 0;
        while (t == tok::Desc || t == tok::Asc ||
               (t == tok::Label && (strcasecmp(text.c_str(), "DESC") == 0 || strcasecmp(text.c_str(), "ASC") == 0))) {
            if (t == tok::Desc || strcasecmp(text.c_str(), "DESC") == 0) desc = 1;
            t = next(text);
        }
        // The keys follow every group key, so groups stay runs of rows.
        if (!addKey(f, slot, desc)) return false;
        if (t == tok::RightParen || t == tok::End) return true;
        if (t != tok::Comma) return fail("COMMA expected but not found in ORDER BY.");
    }
}

bool QuerySubSelect::parseSelect(int32_t& index, ClientConn* conn, TokenSource& source) {
    source_ = &source;
    ex_ = dynamic_cast<executor*>(&source);
    conn_ = conn ? conn : source.clientConnection();
    pos_ = index;
    std::string text;
    if (next(text) != tok::Select) return false;
    if (!parseColumns() || !parseFrom() || !resolve()) return false;

    pos_ = afterFrom_;
    int32_t t = next(text);
    if (t == tok::Where && !parseWhere(t, text)) return false;
    if (root_->optimize()) {
        // The second pass, over the tables in the optimizer's order.
        std::string missing;
        roots_.push_back(tablesInOptimizedOrder(*root_, missing));
        if (!roots_.back()) return fail("(1)  table '%s' does not exist.\n", missing.c_str());
        root_ = roots_.back().get();
        outerConditions_.clear();
        if (!resolve()) return false;
        pos_ = afterFrom_;
        t = next(text);
        if (t == tok::Where && !parseWhere(t, text)) return false;
    }

    // DISTINCT: a leading one makes every column (of the first 29) a
    // DISTINCT field; otherwise each column that carries it.
    const bool allDistinct = !cols_.empty() && cols_[0].distinct;
    for (size_t i = 0; i < cols_.size(); ++i) {
        const Column& c = cols_[i];
        if (!(allDistinct ? i < kDistinctColumns : c.distinct)) continue;
        if (!c.calc) {
            root_->setDistinct(c.field_, c.slot);
        } else if (QVList* refs = c.calc->getFillInList()) {
            for (uint32_t r = 0; r < refs->count(); ++r) {
                auto* ref = static_cast<CalcVariable*>(refs->objectAt(r));
                root_->setDistinct(ref->fieldLocation(), ref->tableLocation());
            }
        }
    }

    if (t == tok::GroupBy && !groupBy(t, text)) return false;
    if (t == tok::Having) return fail("HAVING is not supported in a sub-query.");
    if (t == tok::OrderBy && !orderBy(t, text)) return false;
    if (t != tok::RightParen) return fail("Matching right paren not found.");
    if (functionFlag_ < 0) functionFlag_ = 0;
    if (!naturalType_ && !cols_.empty()) naturalType_ = cols_[0].type;
    index = pos_;
    parsed_ = true;
    return true;
}

void QuerySubSelect::obtainReads() {
    if (!readsKnown_) {
        // Whether the statement's own connection holds a table's intent does
        // not change while the statement runs (it takes its intents before
        // its search and gives them back after), so the tables to read are
        // worked out once.
        const QVObject* own = conn_;
        for (Table* table : tables_) {
            const QVObject* holder = table->intentHolder();
            if (holder && (holder == own || (!own && holder == table))) continue;
            toRead_.push_back(table);
        }
        readsKnown_ = true;
    }
    // In use: no wait of this thread may give them back now.
    readsInUse_ = true;
    if (readsHeld_ || toRead_.empty()) return;
    for (Table* table : toRead_) table->fobtainReadPermission();
    readsHeld_ = true;
    KeptReads::add(this);
}

void QuerySubSelect::keepReads() { readsInUse_ = false; }

bool QuerySubSelect::giveBackKeptReads() {
    if (readsInUse_) return false;
    for (Table* table : toRead_) table->releaseReadPermission();
    readsHeld_ = false;
    return true;
}

// Rows go under FreeLock only in bulk: the few rows of one look-up are freed
// as they are, so a correlated sub-query does not take the process-wide lock
// at every evaluation.
void QuerySubSelect::freeRows(std::unique_ptr<sList>& list) {
    if (!list) return;
    if (list->count() < kBulkRows) {
        list.reset();
        return;
    }
    FreeLock::lock();
    list.reset();
    FreeLock::unlock();
}

bool QuerySubSelect::performSearchNoResult() {
    if (!joinsToOutside_ && performedSearch_) return noReturnResult_;
    if (!typesReady_) {
        for (CalcColumn* c : outerConditions_) c->setupTypes();
        typesReady_ = true;
    }
    ++searches_;
    // Whether any row answers needs no row kept: the rows are met and
    // counted (a group or an aggregate exists only over rows).
    static const InfoRoot::RowVisitor kCountOnly = [](tempRecord&) {};
    obtainReads();
    const int64_t met = root_->doSearch(kCountOnly);
    keepReads();
    performedSearch_ = true;
    noReturnResult_ = met > 0;
    return noReturnResult_;
}

CalcVariable* QuerySubSelect::valueSlot() {
    if (used_ == values_.size()) values_.push_back(zone_.make<CalcVariable>());
    return values_[used_++];
}

void QuerySubSelect::takeRow(tempRecord& row, sList& group) {
    ++rowsChanged_;
    // One pin per slot holds the row's records while its values are read.
    std::array<RecordPin, tempRecord::kSlots> pins;
    for (size_t s = 0; s < tables_.size() && s < pins.size(); ++s) pins[s] = row.pin(static_cast<int32_t>(s));
    char buffer[512];
    for (const Column& c : cols_) {
        CalcVariable* v = valueSlot();
        if (c.calc) {
            c.calc->setValuesUsingTempRecord(row);
            v->setType(c.calc->naturalType());
            v->setValue(c.calc);
        } else if (!c.funct.empty() && c.funct != "*") {
            v->setType('C');
            (ex_ ? *ex_ : aggregateExecutor()).sysFunction(c.funct.c_str(), c.field_, c.slot, &group, buffer, sizeof buffer);
            // No aggregate text (MIN, MAX, AVG of no value) is NULL.
            if (buffer[0]) {
                v->setCStringValue(buffer);
            } else {
                v->setCStringValue("");
                v->setNULL();
            }
        } else {
            v->setType(c.type);
            v->setTableLocation(c.slot);
            v->setFieldLocation(c.field_);
            v->setValueUsingTempRecord(row);
        }
    }
}

void QuerySubSelect::performSearch() {
    ++searches_;
    if (!typesReady_) {
        for (CalcColumn* c : outerConditions_) c->setupTypes();
        typesReady_ = true;
    }
    performedSearch_ = true;
    noReturnResult_ = false;
    used_ = 0;
    rowsChanged_ = 0;
    ++generation_;
    obtainReads();
    std::unique_ptr<sList> list = root_->doSearch();
    if (list) {
        const bool oneRowAGroup = functionFlag_ == 1;
        const int32_t n = list->count();
        if (groupKeys_.empty()) {
            for (int32_t i = 0; i < n; ++i) {
                takeRow(*list->objectAt(i), *list);
                if (oneRowAGroup) break;
            }
        } else {
            // A group is a run of rows equal in every group key (the group
            // keys are the leading sort keys).
            bool aggregates = false;
            for (const Column& c : cols_) aggregates = aggregates || (!c.funct.empty() && c.funct != "*");
            for (int32_t first = 0; first < n;) {
                tempRecord* head = list->objectAt(first);
                int32_t end = first + 1;
                for (; end < n; ++end) {
                    tempRecord* row = list->objectAt(end);
                    bool same = true;
                    for (const auto& [slot, field] : groupKeys_) {
                        RecordPin a = head->pin(slot), b = row->pin(slot);
                        const char type = tables_[static_cast<size_t>(slot)]->getType(field);
                        if (executor::cmpValue(head->getNNField(slot, field), type, row->getNNField(slot, field),
                                               type)) {
                            same = false;
                            break;
                        }
                    }
                    if (!same) break;
                }
                sList group;
                if (aggregates)
                    for (int32_t i = first; i < end; ++i) {
                        tempRecord* src = list->objectAt(i);
                        auto copy = std::make_unique<tempRecord>(src->infoRoot());
                        for (int32_t s = 0; s < tempRecord::kSlots; ++s)
                            copy->setRecordLocation(s, src->getRecordLocation(s));
                        group.addObject(std::move(copy));
                    }
                for (int32_t i = first; i < end; ++i) {
                    takeRow(*list->objectAt(i), group);
                    if (oneRowAGroup) break;
                }
                FreeLock::lock();
                group.freeObjects();
                FreeLock::unlock();
                first = end;
            }
        }
    }
    keepReads();
    freeRows(list);
    haveValues_ = true;
}

int QuerySubSelect::memberOf(const ValueRef& value, char type) {
    evaluate();
    if (type != 'C' && !std::strchr("!FILMQ", type)) return 0;
    if (membersGeneration_ != generation_ || membersType_ != type) {
        numbers_.clear();
        texts_.clear();
        for (uint32_t i = 0; i < used_; ++i) {
            CalcVariable* v = values_[i];
            if (v->isNull()) continue;  // a NULL equals no value
            const ValueRef element = v->forceToType(type);
            if (!element) continue;
            int64_t key;
            if (type == 'C')
                texts_.emplace(element.text());
            else if (numberKey(element, type, key))
                numbers_.insert(key);
        }
        membersGeneration_ = generation_;
        membersType_ = type;
    }
    if (type == 'C') return texts_.count(std::string_view(value.text())) ? 1 : 0;
    int64_t key;
    return numberKey(value, type, key) && numbers_.count(key) ? 1 : 0;
}

} // namespace

SubSelect* makeSubQuery(int32_t& index, ClientConn* conn, TokenSource& source, CalcColumn& calcCol) {
    auto* sub = calcCol.zone().make<QuerySubSelect>(calcCol, source);
    int32_t i = index;
    if (sub->parseSelect(i, conn, source)) index = i;
    return sub;
}

uint64_t subQueryRuns() { return runs.load(std::memory_order_relaxed); }

} // namespace qv
