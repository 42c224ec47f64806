// The editable result context: rows read from the connection on demand,
// kept one text per row, and the edit statements (LOCK RECORD, UPDATE,
// INSERT, DELETE, UNLOCK RECORD by "_rowid").
#include "client/Quorvale.h"
#include "client/SqlText.h"

#include <cstring>

namespace qv {

// Takes names and tables from the result header and reads no row, so rows come only through
// fetchMore. Columns that share a table and a name keep separate places in internal_ but share one
// entry in the dictionaries. The context retains the connection until invalidate.
Ref<QuorvaleResultContext> QuorvaleAdvancedConnection::fetchContext() {
    auto context = make<QuorvaleResultContext>();
    int columns = resultColumnCount();
    for (int c = 0; c < columns; ++c) {
        std::string key = std::string(resultTableNameOf(c)) + "." + resultColumnName(c);
        context->internal_.push_back(key);
        context->columnNames_[key] = resultColumnName(c);
        context->tableNames_[key] = resultTableNameOf(c);
    }
    if (columns > 0) context->primaryTable_ = resultTableNameOf(0);
    context->connection_ = Ref<QuorvaleAdvancedConnection>::retaining(this);
    // Kept only to be compared with the connection's current result. It is never followed as a
    // pointer.
    context->stream_ = currentStream();
    context->streaming_ = columns > 0 && context->stream_ != nullptr;
    return context;
}

// The cells "ab", NULL and "" take 4+2, 4 and 4 bytes, 14 in all. The length tells NULL
// (kNullCell) from an empty text (0). Lengths are in the machine's own byte order, which value and
// decodeRow rely on.
std::string QuorvaleResultContext::encodeRow(const std::vector<std::optional<std::string>>& cells) {
    size_t size = 0;
    for (const auto& cell : cells) size += 4 + (cell ? cell->size() : 0);
    std::string row;
    row.reserve(size);
    for (const auto& cell : cells) {
        uint32_t length = cell ? static_cast<uint32_t>(cell->size()) : kNullCell;
        char bytes[4];
        std::memcpy(bytes, &length, 4);
        row.append(bytes, 4);
        if (cell) row += *cell;
    }
    return row;
}

std::vector<std::optional<std::string>> QuorvaleResultContext::decodeRow(const std::string& row) {
    std::vector<std::optional<std::string>> cells;
    size_t pos = 0;
    while (pos + 4 <= row.size()) {
        uint32_t length;
        std::memcpy(&length, row.data() + pos, 4);
        pos += 4;
        if (length == kNullCell) {
            cells.emplace_back(std::nullopt);
        } else {
            cells.emplace_back(row.substr(pos, length));
            pos += length;
        }
    }
    return cells;
}

// Once streaming_ is false, nothing sets it again, so later calls answer 0 and the rows already
// read stay.
size_t QuorvaleResultContext::fetchMore(size_t count) {
    size_t read = 0;
    // Rows of this result only: once the connection ran another statement
    // the rest of this one is gone.
    if (streaming_ && (!connection_ || connection_->currentStream() != stream_)) streaming_ = false;
    std::vector<std::optional<std::string>> cells(internal_.size());
    while (streaming_ && read < count) {
        if (connection_->getRow() != 0) {
            streaming_ = false;
            break;
        }
        for (size_t c = 0; c < cells.size(); ++c) {
            const std::string* cell = connection_->currentValue(static_cast<int>(c));
            // Copied because the connection's text belongs to its current row, which the next
            // getRow replaces.
            cells[c] = cell ? std::optional<std::string>(*cell) : std::nullopt;
        }
        rows_.push_back(encodeRow(cells));
        ++read;
    }
    return read;
}

// Steps over the length prefixes instead of decoding the whole row. For column 2 of the row "ab",
// NULL, "" the position goes 0, 4, 6, 10, 14, and a length of 0 gives an empty text, not NULL.
std::optional<std::string> QuorvaleResultContext::value(size_t row, size_t column) const {
    if (row >= rows_.size()) return std::nullopt;
    const std::string& bytes = rows_[row];
    size_t pos = 0;
    for (size_t c = 0; pos + 4 <= bytes.size(); ++c) {
        uint32_t length;
        std::memcpy(&length, bytes.data() + pos, 4);
        pos += 4;
        if (c == column) {
            if (length == kNullCell) return std::nullopt;
            return bytes.substr(pos, length);
        }
        // A NULL has no bytes after its prefix; adding kNullCell would jump past the end of the
        // row.
        if (length != kNullCell) pos += length;
    }
    return std::nullopt;
}

// Where columns share an internal name, the last one's cell is the one kept.
Dictionary QuorvaleResultContext::rowValues(size_t row) const {
    Dictionary values;
    if (row >= rows_.size()) return values;
    std::vector<std::optional<std::string>> cells = decodeRow(rows_[row]);
    for (size_t c = 0; c < internal_.size() && c < cells.size(); ++c)
        values[internal_[c]] = cells[c] ? Value(*cells[c]) : Value();
    return values;
}

// Choosing the current row again keeps its lock. The selection moves even when the unlock is
// refused.
bool QuorvaleResultContext::selectCurrentRow(size_t row) {
    if (row >= rows_.size()) return false;
    if (selected_ != row) unlockCurrent();
    selected_ = row;
    return true;
}

Dictionary QuorvaleResultContext::selectedDataValues() const {
    return selected_ ? rowValues(*selected_) : Dictionary{};
}

std::optional<size_t> QuorvaleResultContext::rowIdColumn(const std::string& table) const {
    for (size_t c = 0; c < internal_.size(); ++c)
        if (internal_[c] == table + "._rowid") return c;
    return std::nullopt;
}

// Both names must be label tokens because setValue writes them unquoted into its UPDATE.
bool QuorvaleResultContext::isEditable(size_t column) const {
    if (column >= internal_.size()) return false;
    const std::string table = tableNames_.textOr(internal_[column]);
    const std::string name = columnNames_.textOr(internal_[column]);
    return name != "_rowid" && rowIdColumn(table).has_value() && isLabelToken(table) && isLabelToken(name);
}

void QuorvaleResultContext::settle() {
    if (streaming_) fetchAll();
}

// message_ takes the server's text on success too, so a caller that needs an earlier text must
// save it first, as unlockCurrent does.
bool QuorvaleResultContext::run(const std::string& sql) {
    if (!connection_) {
        message_ = "Not connected.";
        return false;
    }
    settle();
    connection_->clearCommands();
    connection_->makeCommand(sql.c_str());
    bool ok = connection_->executeCommand();
    message_ = connection_->serverMessage();
    if (ok) connection_->clearResult();
    return ok;
}

// For row id 17 of table items this sends LOCK RECORD 17 items, then UPDATE items SET ... WHERE
// _rowid = 17. A second edit of that row and table sends only the UPDATE. A refused UPDATE leaves
// the lock held.
bool QuorvaleResultContext::setValue(size_t row, size_t column, std::string_view text) {
    message_.clear();
    if (row >= rows_.size() || !isEditable(column)) {
        message_ = "This column cannot be edited.";
        return false;
    }
    const std::string table = tableNames_.textOr(internal_[column]);
    const std::string name = columnNames_.textOr(internal_[column]);
    std::optional<std::string> rowid = value(row, *rowIdColumn(table));
    // The row id goes into the statements unquoted, so only an optional sign and digits may pass.
    if (!rowid || !isRowIdText(*rowid)) {
        message_ = "The row has no row id.";
        return false;
    }
    settle();
    selectCurrentRow(row);
    // A joined result can hold row ids of several tables in one row, so editing another table's
    // column moves the lock although the current row stays the same.
    if (lockedTable_ != table || lockedRowId_ != *rowid) {
        unlockCurrent();
        if (!run("LOCK RECORD " + *rowid + " " + table)) return false;
        // Recorded only after the server granted the lock, so unlockCurrent never gives back one
        // that was refused.
        lockedTable_ = table;
        lockedRowId_ = *rowid;
    }
    if (!run("UPDATE " + table + " SET " + name + " = " + quotedLiteral(text) + " WHERE _rowid = " + *rowid))
        return false;
    // The stored row changes only after the server took the UPDATE. It keeps the text as given,
    // without reading it back.
    std::vector<std::optional<std::string>> cells = decodeRow(rows_[row]);
    cells[column] = std::string(text);
    rows_[row] = encodeRow(cells);
    return true;
}

// Inserts a row holding only its row id, then selects it to pick up what the server filled in. The
// new row becomes current but is not locked.
bool QuorvaleResultContext::insertRecord() {
    message_.clear();
    if (!connection_ || !isLabelToken(primaryTable_)) return false;
    settle();
    unlockCurrent();
    std::string rowid = connection_->uniqueRowIdForTable(primaryTable_.c_str());
    if (!isRowIdText(rowid)) {
        message_ = connection_->serverMessage();
        return false;
    }
    if (!run("INSERT INTO " + primaryTable_ + " (_rowid) VALUES (" + quotedLiteral(rowid) + ")")) return false;
    // The new row as the server has it (defaults filled in), in this
    // result's columns: those of other tables stay NULL.
    std::vector<std::optional<std::string>> cells(internal_.size());
    std::string list;
    // Maps the SELECT's columns back to the result's. With t._rowid, u.name, t.qty and primary
    // table t, the list is "_rowid, qty" and positions is 0, 2.
    std::vector<size_t> positions;
    for (size_t c = 0; c < internal_.size(); ++c) {
        const std::string name = columnNames_.textOr(internal_[c]);
        if (tableNames_.textOr(internal_[c]) != primaryTable_ || !isLabelToken(name)) continue;
        list += (list.empty() ? "" : ", ") + name;
        positions.push_back(c);
    }
    if (!list.empty()) {
        connection_->clearCommands();
        connection_->makeCommand(("SELECT " + list + " FROM " + primaryTable_ + " WHERE _rowid = " + rowid).c_str());
        // Not sent through run, whose clearResult would end the result before its row is read. If
        // the read-back fails the row still exists on the server, so it is kept with just its row
        // id where that column is shown.
        if (connection_->executeCommand() && connection_->getRow() == 0) {
            for (size_t i = 0; i < positions.size(); ++i) {
                const std::string* cell = connection_->currentValue(static_cast<int>(i));
                cells[positions[i]] = cell ? std::optional<std::string>(*cell) : std::nullopt;
            }
        } else if (std::optional<size_t> id = rowIdColumn(primaryTable_)) {
            cells[*id] = rowid;
        }
        connection_->clearResult();
    }
    rows_.push_back(encodeRow(cells));
    selected_ = rows_.size() - 1;
    return true;
}

// Answers rows_.size() when nothing matches. A NULL row id matches no text.
size_t QuorvaleResultContext::indexOfRow(const std::string& table, const std::string& rowid) const {
    std::optional<size_t> column = rowIdColumn(table);
    if (!column) return rows_.size();
    for (size_t r = 0; r < rows_.size(); ++r)
        if (value(r, *column) == rowid) return r;
    return rows_.size();
}

// Handles each row by itself: one without a usable row id, or refused by the server, is passed
// over and the rest go on. These locks are not recorded in lockedTable_, so a refused DELETE has
// to give its lock back here.
size_t QuorvaleResultContext::deleteRecordList(const std::vector<Dictionary>& rows) {
    message_.clear();
    if (!isLabelToken(primaryTable_)) return 0;
    settle();
    unlockCurrent();
    size_t deleted = 0;
    const std::string key = primaryTable_ + "._rowid";
    for (const Dictionary& row : rows) {
        std::string rowid = row.textOr(key);
        if (!isRowIdText(rowid)) continue;
        // A row another client holds locked is not deleted under it.
        if (!run("LOCK RECORD " + rowid + " " + primaryTable_)) continue;
        if (!run("DELETE FROM " + primaryTable_ + " WHERE _rowid = " + rowid)) {
            // The UNLOCK overwrites message_, so the reason for the refusal is put aside and
            // restored.
            std::string refusal = message_;
            run("UNLOCK RECORD " + rowid + " " + primaryTable_);
            message_ = std::move(refusal);
            continue;
        }
        size_t at = indexOfRow(primaryTable_, rowid);
        if (at < rows_.size()) {
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(at));
            // Keeps the selection on the same record: with row 5 current, deleting row 2 makes it
            // 4, and deleting row 5 leaves none.
            if (selected_ && *selected_ == at) selected_.reset();
            else if (selected_ && *selected_ > at) --*selected_;
        }
        ++deleted;
    }
    return deleted;
}

bool QuorvaleResultContext::unlockCurrent() {
    if (lockedTable_.empty()) return false;
    std::string table = std::move(lockedTable_), rowid = std::move(lockedRowId_);
    // An empty lockedTable_ means that no lock is held, and a moved-from string is not sure to be
    // empty. Clearing before the statement also means a failed unlock is not tried again.
    lockedTable_.clear();
    lockedRowId_.clear();
    std::string message = message_;
    bool ok = run("UNLOCK RECORD " + rowid + " " + table);
    message_ = std::move(message);
    return ok;
}

// The unlock needs the connection, so it comes before letting go. Rows already read stay readable;
// later edits fail in run.
void QuorvaleResultContext::invalidate() {
    if (connection_ && connection_->isConnected()) unlockCurrent();
    streaming_ = false;
    connection_ = nullptr;
}

} // namespace qv
