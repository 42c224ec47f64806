/*
 * Turns ticks, header moves and search input into SELECT text. The builder part reads table and
 * column names from _SYS_TABLES, numbers the ticks and passes the ticked columns in that order to
 * buildSelect(). The viewer part takes its columns from a result context, changes their list as
 * headers are moved or hidden, and composes the statement anew in refreshSQL() from that list and
 * the clauses search() stored. Both paths go through buildSelect(), which refuses a name that is
 * not a label token, because names are written without quotes.
 */
#include "manager/DataBrowser.h"

#include "client/Quorvale.h"
#include "client/SqlText.h"

#include <algorithm>

namespace qv {

bool isUntickedColumn(const std::string& column) {
    for (const char* hidden : {"_created", "_lock", "_owner", "_timestamp", "_version"})
        if (column == hidden) return true;
    return false;
}

// The pieces bring their own blanks, so doubled blanks in the result are normal: columns a and b
// of table t give "SELECT  a , b , _rowid  FROM t ". With no columns the statement selects _rowid
// alone.
std::optional<std::string> buildSelect(const std::vector<std::string>& columns, const std::string& table) {
    if (!isLabelToken(table)) return std::nullopt;
    std::string sql = "SELECT ";
    bool rowid = false;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (!isLabelToken(columns[i])) return std::nullopt;
        sql += (i == 0 ? " " : ", ") + columns[i] + " ";
        if (columns[i] == "_rowid") rowid = true;
    }
    if (!rowid) sql += columns.empty() ? " _rowid " : ", _rowid ";
    return sql + " FROM " + table + " ";
}

// ------------------------------------------------------------ builder

bool QueryBuilderRules::loadTables() {
    tables_.clear();
    columns_.clear();
    table_.clear();
    database_.clearCommands();
    database_.makeCommand("select distinct tablename from _SYS_TABLES order by tablename ");
    if (!database_.executeCommand()) return false;
    char name[256];
    // The buffer is bound once and getRow() refills it while it answers 0, so the text is copied
    // out inside the loop.
    database_.bindStr(name, 1);
    while (database_.getRow() == 0) tables_.emplace_back(name);
    return true;
}

bool QueryBuilderRules::chooseTable(const std::string& table) {
    columns_.clear();
    table_ = table;
    nextOrder_ = 1;
    database_.clearCommands();
    database_.makeCommand(
        ("select fieldname from _SYS_TABLES where tablename = " + quotedLiteral(table) + " order by fieldname").c_str());
    if (!database_.executeCommand()) return false;
    char name[256];
    database_.bindStr(name, 1);
    while (database_.getRow() == 0) columns_.push_back({name, false, 0});
    for (size_t c = 0; c < columns_.size(); ++c)
        if (!isUntickedColumn(columns_[c].name)) setSelected(c, true);
    return true;
}

// Ticking takes a fresh number even if the column is ticked already, which moves it to the end of
// the SELECT. Example: a, b, c hold 1, 2, 3; unticking b and ticking it again gives it 4, and the
// order becomes a, c, b.
void QueryBuilderRules::setSelected(size_t column, bool selected) {
    if (column >= columns_.size()) return;
    Column& c = columns_[column];
    c.selected = selected;
    c.orderNumber = selected ? nextOrder_++ : 0;
}

void QueryBuilderRules::flipSelected(size_t column) {
    if (column < columns_.size()) setSelected(column, !columns_[column].selected);
}

// Skips ticked columns, since setSelected() would renumber them and lose the order they were
// ticked in.
void QueryBuilderRules::selectAll() {
    for (size_t c = 0; c < columns_.size(); ++c)
        if (!columns_[c].selected) setSelected(c, true);
}

void QueryBuilderRules::deselectAll() {
    for (size_t c = 0; c < columns_.size(); ++c)
        if (columns_[c].selected) setSelected(c, false);
}

std::vector<std::string> QueryBuilderRules::selectedColumnList() const {
    std::vector<const Column*> ticked;
    for (const Column& c : columns_)
        if (c.selected) ticked.push_back(&c);
    std::stable_sort(ticked.begin(), ticked.end(),
                     [](const Column* a, const Column* b) { return a->orderNumber < b->orderNumber; });
    std::vector<std::string> names;
    for (const Column* c : ticked) names.push_back(c->name);
    return names;
}

// ------------------------------------------------------------ viewer

const std::vector<std::string>& DataViewerRules::searchOperators() {
    static const std::vector<std::string> ops = {"=", "<>", "<", ">", "<=", ">=", "LIKE", "Sounds Like"};
    return ops;
}

// names_ keeps column and table for the whole result, while internal_ shrinks as columns are
// hidden. The search condition and sort from before stay in force.
void DataViewerRules::setContext(const QuorvaleResultContext& context) {
    internal_ = context.internalColumnNames();
    names_.clear();
    for (const std::string& name : internal_)
        names_.emplace_back(context.columnNames().textOr(name), context.tableNames().textOr(name));
}

std::string DataViewerRules::columnOf(const std::string& internal) const {
    for (const auto& [column, table] : names_)
        if (table + "." + column == internal) return column;
    return {};
}

std::string DataViewerRules::table(const std::string& internal) const {
    for (const auto& [column, table] : names_)
        if (table + "." + column == internal) return table;
    return {};
}

void DataViewerRules::moveColumn(size_t from, size_t to) {
    if (from >= internal_.size() || to >= internal_.size() || from == to) return;
    std::string name = internal_[from];
    internal_.erase(internal_.begin() + static_cast<std::ptrdiff_t>(from));
    // The target is the place after the move: with a, b, c, moving 0 to 2 first leaves b, c and
    // then inserts a at 2, giving b, c, a.
    internal_.insert(internal_.begin() + static_cast<std::ptrdiff_t>(to), std::move(name));
}

void DataViewerRules::hideColumn(const std::string& internal) {
    auto at = std::find(internal_.begin(), internal_.end(), internal);
    if (at != internal_.end()) internal_.erase(at);
}

bool DataViewerRules::search(const std::string& internal, const std::string& op, const std::string& value,
                             int sortTag) {
    const std::string column = columnOf(internal);
    if (!isLabelToken(column)) return false;
    const auto& ops = searchOperators();
    // The operator goes into the statement unquoted, so it must be one of the listed ones. A
    // refusal up to here leaves the earlier condition and sort untouched.
    if (std::find(ops.begin(), ops.end(), op) == ops.end()) return false;
    where_.clear();
    if (!value.empty()) {
        if (op == "LIKE") where_ = column + " LIKE " + quotedLiteral(value + "*");
        else if (op == "Sounds Like") where_ = column + " ? " + quotedLiteral(value);
        else where_ = column + " " + op + " " + quotedLiteral(value);
    }
    orderBy_.clear();
    // Any other tag, NoSort included, leaves the statement without an ORDER BY.
    if (sortTag == Ascending) orderBy_ = column;
    else if (sortTag == Descending) orderBy_ = column + " DESC";
    return true;
}

std::optional<std::string> DataViewerRules::refreshSQL() const {
    if (internal_.empty()) return std::nullopt;
    std::vector<std::string> columns;
    for (const std::string& name : internal_) columns.push_back(columnOf(name));
    // FROM takes the table of the first shown column.
    std::optional<std::string> sql = buildSelect(columns, table(internal_.front()));
    if (!sql) return std::nullopt;
    if (!where_.empty()) *sql += " WHERE " + where_ + " ";
    if (!orderBy_.empty()) *sql += " ORDER BY " + orderBy_ + " ";
    return sql;
}

std::string DataViewerRules::withTail(const std::string& select, int tail) {
    return select + " TAIL " + std::to_string(tail) + " ";
}

} // namespace qv
