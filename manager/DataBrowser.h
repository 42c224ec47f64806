// The query builder and the data viewer without their widgets: the tables
// and the ticked columns of the builder with the order of their ticks, the
// SELECT it builds, and the viewer's SELECT text rebuilt from the shown
// columns, the search condition and the sort.
//
// Table and column names come from the catalogue and the result header and
// stand outside quotes only when they are label tokens; a searched value
// goes in only as a quoted literal, so nothing typed changes the statement.
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

class QuorvaleAdvancedConnection;
class QuorvaleResultContext;

// Columns the builder leaves unticked when it lists a table.
bool isUntickedColumn(const std::string& column);

// A SELECT of columns in order from table: "_rowid" added unless named.
// Nothing when a name is not a label token.
std::optional<std::string> buildSelect(const std::vector<std::string>& columns, const std::string& table);

// The builder's browser: tables, then the chosen table's columns with a
// tick each. A tick takes the next number of the builder's counter (from
// 1); the SELECT lists the ticked columns by their numbers.
class QueryBuilderRules {
public:
    struct Column {
        std::string name;
        bool selected = false;
        int orderNumber = 0;
    };

    explicit QueryBuilderRules(QuorvaleAdvancedConnection& database) : database_(database) {}
    // Column 0: the tables of the catalogue; false (no tables) when the
    // query failed.
    bool loadTables();
    const std::vector<std::string>& tables() const noexcept { return tables_; }
    // Column 1: the columns of table, every one ticked in order except the
    // hidden ones. The counter starts again at 1.
    bool chooseTable(const std::string& table);
    const std::string& chosenTable() const noexcept { return table_; }
    const std::vector<Column>& columns() const noexcept { return columns_; }
    // Ticks or unticks a column (a click on its cell).
    void flipSelected(size_t column);
    void setSelected(size_t column, bool selected);
    void selectAll();
    void deselectAll();
    // The ticked columns ordered by their numbers (equal numbers keep their
    // row order).
    std::vector<std::string> selectedColumnList() const;
    // The SELECT the view button hands to the viewer.
    std::optional<std::string> viewSelect() const { return buildSelect(selectedColumnList(), table_); }

private:
    QuorvaleAdvancedConnection& database_;
    std::vector<std::string> tables_;
    std::string table_;
    std::vector<Column> columns_;
    int nextOrder_ = 1;
};

// The data viewer's SELECT text.
class DataViewerRules {
public:
    // The search panel's operators; "LIKE" adds the wildcard "*" to the
    // value, "Sounds Like" is the operator "?".
    static const std::vector<std::string>& searchOperators();
    enum SortTag { NoSort = 0, Ascending = 1, Descending = 2 };

    // A new result: its columns in display order.
    void setContext(const QuorvaleResultContext& context);
    const std::vector<std::string>& internalColumnNames() const noexcept { return internal_; }
    // The title of an internal name (its column).
    std::string columnOf(const std::string& internal) const;
    // A header dragged from one place to another.
    void moveColumn(size_t from, size_t to);
    // "Hide": the column leaves the SELECT.
    void hideColumn(const std::string& internal);
    // The search: a condition from the column, the operator and the value
    // (none for an empty value) and the sort; false when the column or the
    // operator cannot be written.
    bool search(const std::string& internal, const std::string& op, const std::string& value, int sortTag);
    const std::string& whereClause() const noexcept { return where_; }
    const std::string& orderByClause() const noexcept { return orderBy_; }
    // The SELECT of the shown columns with the clauses; nothing without a
    // column or when a name cannot be written.
    std::optional<std::string> refreshSQL() const;
    // The text that runs: the SELECT and " TAIL n ".
    static std::string withTail(const std::string& select, int tail);

private:
    std::vector<std::string> internal_;
    std::vector<std::pair<std::string, std::string>> names_;  // internal: column, table
    std::string where_, orderBy_;
    std::string table(const std::string& internal) const;
};

} // namespace qv
