// Stand-in handlers for the console's tests: CREATE TABLE, INSERT INTO, a
// plain SELECT (columns FROM one table, WHERE column = literal AND ...,
// TAIL n) and NEWID FOR over tables held in memory, so a console session's
// bytes (result tables, bulk files, backups) can be checked against rows the
// test controls. They read their statements through the executor's real
// token cursor and answer through its real result stream.
#pragma once

#include "core/ClientConn.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvtest::memtables {

// A row has one cell for each column, in the same order; an empty optional is NULL, distinct from
// an empty text.
struct MemTable {
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

// Handlers take m for any access to tables, as sessions may run them from different threads.
struct Store {
    std::mutex m;
    std::map<std::string, MemTable> tables;
};

// Made on first use and never deleted, so a handler still running while the process exits does not
// meet a destroyed map or mutex.
inline Store& store() {
    static Store* s = new Store;
    return *s;
}

inline std::optional<std::string> cell(const std::string& text, int32_t token) {
    // NULL is recognized as a String token whose text is a single newline; other tokens keep their
    // text, so numbers are stored as written.
    if (token == qv::tok::String && text == "\n") return std::nullopt;  // NULL
    return text;
}

inline int32_t createTable(qv::executor& ex, qv::ClientConn*) {
    // nextToken moves i forward and fills text; 0 means the statement has ended. The first call in
    // each handler takes the statement's own keyword, which is one token even when it is two
    // words.
    int32_t i = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    ex.nextToken(i, text);  // CREATE TABLE
    if (ex.nextToken(i, text) != qv::tok::Label) return ex.statementError("Table name expected.");
    std::string name = text;
    MemTable table;
    // Column names: the label after "(" and after each "," at depth 1.
    int depth = 0;
    // Set while the next token is a column name, so types and lengths are passed over. For (name
    // char(20), iage int) the inner parenthesis raises depth to 2 and sets nothing, and the comma
    // at depth 1 announces iage: the columns are name and iage.
    bool expectName = false;
    for (int32_t t; (t = ex.nextToken(i, text)) != 0;) {
        if (t == qv::tok::LeftParen) {
            ++depth;
            if (depth == 1) expectName = true;
        } else if (t == qv::tok::RightParen) {
            --depth;
        } else if (t == qv::tok::Comma && depth == 1) {
            expectName = true;
        } else if (expectName) {
            table.columns.push_back(text);
            expectName = false;
        }
    }
    // The check and the store happen under one lock, so two sessions creating the same table
    // cannot both succeed.
    std::lock_guard g(store().m);
    if (store().tables.count(name)) return ex.statementError("Table already exists.");
    store().tables[name] = table;
    return 1;
}

inline int32_t insertInto(qv::executor& ex, qv::ClientConn*) {
    int32_t i = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    ex.nextToken(i, text);  // INSERT INTO
    if (ex.nextToken(i, text) != qv::tok::Label) return ex.statementError("Table name expected.");
    std::string name = text;
    std::vector<std::string> columns;
    std::vector<std::optional<std::string>> values;
    bool inValues = false;
    // The VALUES token divides the two lists: texts before it are columns, those after it values.
    // For (name, iage) values ('Ann', '42') that gives name, iage and then Ann, 42.
    for (int32_t t; (t = ex.nextToken(i, text)) != 0;) {
        if (t == qv::tok::Values) inValues = true;
        else if (t == qv::tok::LeftParen || t == qv::tok::RightParen || t == qv::tok::Comma) continue;
        else if (!inValues) columns.push_back(text);
        else values.push_back(cell(text, t));
    }
    std::lock_guard g(store().m);
    auto it = store().tables.find(name);
    if (it == store().tables.end()) return ex.statementError("Table not found.");
    // Starts with every cell NULL, so a column the statement leaves out stays NULL.
    std::vector<std::optional<std::string>> row(it->second.columns.size());
    // Names and values pair up by position, up to the end of the shorter list; the inner loop
    // finds the place in the table's own column order.
    for (size_t c = 0; c < columns.size() && c < values.size(); ++c) {
        for (size_t k = 0; k < it->second.columns.size(); ++k)
            if (it->second.columns[k] == columns[c]) row[k] = values[c];
    }
    it->second.rows.push_back(std::move(row));
    ex.setRowsChanged(1);
    return 1;
}

inline int32_t select(qv::executor& ex, qv::ClientConn*) {
    int32_t i = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    ex.nextToken(i, text);  // SELECT
    std::vector<std::string> columns;
    int32_t t;
    // Stops at FROM or at the end of the statement; the check below turns the second case into an
    // error.
    while ((t = ex.nextToken(i, text)) != 0 && t != qv::tok::From) {
        if (t != qv::tok::Comma) columns.push_back(text);
    }
    if (t != qv::tok::From || ex.nextToken(i, text) != qv::tok::Label) return ex.statementError("FROM expected.");
    std::string name = text;
    std::vector<std::pair<std::string, std::string>> where;
    int tail = 0;
    // WHERE and AND carry no information here, since conditions can only be joined by AND; what is
    // left is TAIL with its number or a column, an equal sign and a literal.
    while ((t = ex.nextToken(i, text)) != 0) {
        if (t == qv::tok::Where || t == qv::tok::And) continue;
        if (t == qv::tok::Tail) {
            ex.nextToken(i, text);
            tail = std::stoi(text);
            continue;
        }
        std::string column = text;
        if (ex.nextToken(i, text) != qv::tok::Equal) return ex.statementError("= expected.");
        ex.nextToken(i, text);
        where.emplace_back(column, text);
    }
    std::unique_lock lock(store().m);
    auto it = store().tables.find(name);
    if (it == store().tables.end()) return ex.statementError("Table %s not found.", name.c_str());
    // Copied under the lock and read without it, so a slow client does not hold up other sessions.
    // The pointers collected in found refer to this copy and stay valid while other sessions
    // insert rows.
    MemTable table = it->second;
    lock.unlock();
    std::vector<int> picked;
    std::vector<qv::ResultColumn> header;
    for (const std::string& c : columns) {
        for (size_t k = 0; k < table.columns.size(); ++k) {
            // picked and header grow together, so the cells sent later line up with the header. A
            // star takes all columns in table order.
            if (c == table.columns[k] || c == "*") {
                picked.push_back(static_cast<int>(k));
                header.push_back({name, table.columns[k], 'C'});
            }
        }
    }
    std::vector<const std::vector<std::optional<std::string>>*> found;
    for (const auto& row : table.rows) {
        bool match = true;
        for (const auto& [column, value] : where) {
            // Values compare as text, so '5' does not match '05', and a NULL cell matches no
            // literal. One failed condition drops the row.
            for (size_t k = 0; k < table.columns.size(); ++k)
                if (table.columns[k] == column && (!row[k] || *row[k] != value)) match = false;
        }
        if (match) found.push_back(&row);
    }
    ex.beginResult(header, static_cast<int32_t>(found.size()));
    int written = 0;
    for (const auto* row : found) {
        // Asked before each row; on false the handler gives up with 0 and leaves the result
        // without its end.
        if (!ex.rowAtHand()) return 0;
        if (tail > 0 && written == tail) break;
        ex.beginRow();
        ++written;
        for (int k : picked) {
            // A NULL cell still needs its own call, or the cells after it would move one column to
            // the left.
            if ((*row)[k]) ex.putText((*row)[k]->c_str());
            else ex.putNull();
        }
    }
    ex.endResult();
    return 1;
}

// NEWID FOR: one row "id-<table>", then a failure when the table is named
// "broken" (a statement that fails with result bytes left).
inline int32_t newId(qv::executor& ex, qv::ClientConn*) {
    int32_t i = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    ex.nextToken(i, text);
    // The second token is the table's name: for people the row holds "id-people".
    ex.nextToken(i, text);
    ex.beginResult({{text, "id", 'C'}}, 1);
    ex.beginRow();
    ex.putText(("id-" + text).c_str());
    ex.endResult();
    // Comes after endResult, so the client has a whole result to read before it learns of the
    // failure.
    if (text == "broken") return ex.statementError("Seed file unreadable.");
    return 1;
}

// Installs the handlers (once per process).
inline void install() {
    // The registration belongs to this process, so it must run in the process that executes the
    // statements, before the first of them.
    qv::executor::installHandler(qv::tok::NewIdFor, &newId);
    qv::executor::installHandler(qv::tok::CreateTable, &createTable);
    qv::executor::installHandler(qv::tok::InsertInto, &insertInto);
    qv::executor::installHandler(qv::tok::Select, &select);
}

} // namespace qvtest::memtables
