// The client library of Quorvale: a connection to one database server, its
// login, statements and their results, blobs and server notifications. The
// console and the administration application reach servers only through it.
//
// A statement goes as the request "call_executeSQL" (docs/formats/
// server-requests.md). A query's rows come as a stream (docs/formats/
// query-result-stream.md): the server first sends the result header, then
// chunks of rows, each waiting for this side's answer ("more" or "abort"),
// and the last rows with the final reply. The library reads the stream
// lazily: executeCommand returns once the header and the first rows are
// here. A chunk is answered "more" as soon as it has arrived while the
// caller holds few chunks not used up (fewer than one more than it has used
// up, at most 8, under 4 MiB), else once getRow has brought them down to
// half that; so the server makes the next chunks
// while the caller reads this one, and a client holds a bounded number of
// chunks whatever the size of the answer. A new statement (or clearResult) while rows remain answers "abort".
//
// Threads: one connection is used by one thread at a time (a console or a
// worker of the application). A statement's request is sent without waiting
// (NetConnection::sendAsync); the network layer's thread that reads the
// connection hands the result header, the chunks and the final reply over to
// the caller through the result state, guarded by one mutex, so a statement
// costs no thread of its own.
//
// Column type codes (resultColumnType): 1 text, 2 integer, 3 long integer,
// 4 money, 5 float, 6 date, 7 time, 8 object (blob), 9 date-time, 10 64-bit
// integer, 0 unknown. Object references are the blob keys of the server.
#pragma once

#include "core/Dictionary.h"
#include "core/QVObject.h"
#include "core/QVStorage.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {

class NetConnection;
class NetDelegate;

// Receives the server's notifications (change notifications and server
// messages, one text per line of a batch) on a thread of the network layer.
class QuorvaleNotifyDelegate : public QVObject {
public:
    virtual void notification(const std::string& text) = 0;
};

class Quorvale;

// The application object told when a connection became invalid (its server
// went away).
class QuorvaleInvalidHandler : public QVObject {
public:
    virtual void reconnectToServer(Quorvale* connection) = 0;
    virtual void removeViewsUsing(Quorvale* connection) = 0;
};

namespace client {
struct ResultState;
// Where a cell's text lies in the bytes of its rows.
struct ChunkCell {
    static constexpr size_t kNull = SIZE_MAX; // the size of a NULL cell
    size_t begin;
    size_t size;
};
struct Pipelined;
}
class ClientDelegate;
class ClientCallback;

class Quorvale : public QVObject {
public:
    // Connect error codes (the login's own return code, such as 6, passes
    // through unchanged).
    static constexpr int kNoServer = 1;    // no server of that name answered
    static constexpr int kNoAnswer = 2;    // the server did not answer the login
    static constexpr int kWrongLogin = 6;  // login and password match no user

    Quorvale();
    ~Quorvale() override;
    Quorvale(const Quorvale&) = delete;
    Quorvale& operator=(const Quorvale&) = delete;

    // Connects to the server of database on host ("*": any host the name
    // server knows) and logs in. *code (may be NULL) receives 0, or the
    // reason of a failure. A connection that was open is closed first.
    bool connectToDatabase(const char* database, const char* host, const char* login, const char* password,
                           int* code);
    // The text to show for a connect error code.
    static const char* connectErrorMessage(int code);
    // The server's host name, empty before a connect.
    const char* hostName() const noexcept { return hostName_.c_str(); }

    // --- Statements
    void makeCommand(const char* text);
    void clearCommands() { command_.clear(); }
    // Runs the command buffer and empties it. true when the statement ran;
    // false when it failed (serverMessage says why) or no answer came. For
    // a query the rows are then read with getRow / nextRow.
    bool executeCommand();
    // The server's message about the last statement; may be empty.
    const char* serverMessage() const noexcept { return message_.c_str(); }
    // The rows changed or found; for a query being read, the rows the search
    // found until the last row is read, then the rows the query returned.
    int32_t rowsAffected();

    // --- The result (columns counted from 0)
    int resultColumnCount();
    const char* resultColumnName(int column);
    int resultColumnType(int column);
    // The table of the n-th (from 1) distinct table of the result, "" past
    // the last.
    const char* resultTableName(int n);
    // Each fetched value is copied as text into buffer (256 bytes, the text
    // cut to 255) or converted into an int. A NULL gives "" and 0. The
    // bindings last until the next statement runs.
    void bindString(char* buffer, int column);
    void bindInt(int* target, int column);
    // 0 when a row was fetched, non-zero at the end of the rows.
    int getRow();
    bool nextRow() { return getRow() == 0; }
    bool isColumnNULL(int column);
    // Display widths (int) of the columns: the longer of the title and the
    // type's natural width.
    Ref<QVStorage> calculateColumnWidths();
    // Ends the result of the last query; rows not read are not asked for.
    void clearResult();

    // --- Objects (blobs)
    // The bytes of the object, nothing when there is none.
    std::optional<std::string> getBinaryWithId(const char* reference);
    // The name given to the object when this client stored it, else its
    // reference.
    std::string getNameForId(const char* reference);
    // Stores the bytes as a new object; its reference, nothing on failure.
    std::optional<std::string> insertBinary(const void* bytes, size_t size, const char* name);

    // --- Pipelined statements
    // Sends a statement without waiting for its answer, so that several
    // are on their way at once (a bulk load); the server runs a
    // connection's statements one at a time in the order they were sent.
    // For statements without rows: a query's rows are not read (a chunk of
    // them is answered "abort"). The result being read ends first. Every
    // answer is to be taken (takeAnswer) before the next executeCommand.
    // A server serves 8 requests of a connection at once; those behind wait
    // their turn (while its replies, such as a chunk's answer, are still
    // read), up to 64, after which it reads no more of the connection until
    // one is served: keep well below that on the way.
    void sendStatement(const std::string& sql);
    // Statements sent whose answers were not taken yet.
    size_t statementsOnTheirWay() const noexcept { return pipelined_.size(); }
    // Waits for the answer of the oldest statement sent and not taken (at
    // most the request time-out from its send) and takes it, as
    // executeCommand answers: true when it ran; rowsAffected and
    // serverMessage tell about it. false without a statement on its way.
    bool takeAnswer();

    // --- Notifications
    // The delegate that hears server notifications of connections made from
    // now on (they register for them after their login; only "admin" is
    // accepted by the server).
    static void setNotifyDelegate(Ref<QuorvaleNotifyDelegate> delegate);
    static Ref<QuorvaleNotifyDelegate> notifyDelegate();
    static void notifyWhenInvalid(Ref<QuorvaleInvalidHandler> handler);
    static Ref<QuorvaleInvalidHandler> invalidHandler();
    // Whether the notification registration of the last connect was
    // accepted.
    bool receivesNotifications() const noexcept { return notifying_; }

    bool isConnected();

protected:
    // One request on the logged-in connection; nothing when no answer came.
    std::optional<Dictionary> request(const Dictionary& dictionary);
    void closeConnection();
    // The value of column of the current row: nullptr for NULL.
    const std::string* currentValue(int column);
    // The same without making a text: valid until the next getRow (or
    // statement); nothing for NULL.
    std::optional<std::string_view> currentView(int column) const {
        // Inline: the save loop of the console asks for every cell.
        if (!haveRow_ || column < 0 || static_cast<size_t>(column) >= cells_.size()) return std::nullopt;
        const client::ChunkCell& cell = rowCells_[column];
        if (cell.size == client::ChunkCell::kNull) return std::nullopt;
        return std::string_view(rowBytes_ + cell.begin, cell.size);
    }
    // The current row's cells and the bytes they lie in; nullptr without a
    // row.
    const client::ChunkCell* currentCells(const char** bytes) const {
        if (!haveRow_) return nullptr;
        *bytes = rowBytes_;
        return rowCells_;
    }
    // The table that supplies column ("derived" for an expression).
    const char* resultTableNameOf(int column);
    // The result being read (another one with every statement).
    const void* currentStream() const noexcept { return result_.get(); }
    bool displayObjectsAsPointers_ = true;
    std::string database_;
    std::string login_;
    std::string targetHost_;

private:
    friend class ClientDelegate;
    void finishStatement();
    // Waits on the result state (locked) until ready() holds, or until the
    // statement's request time-out, when the request is given up.
    template <class Ready>
    void awaitResult(std::unique_lock<std::mutex>& lock, Ready ready);
    void fillBindings();
    // The chunk being read is used up (counted once).
    void releaseChunk();
    // Copies the current row out of the chunk that holds it.
    void keepRow();
    std::string cellText(int column);
    // Takes a statement's final reply: its row count and, for a failed or
    // missing one, the message; answers whether the statement ran.
    bool takeReply(const std::optional<Dictionary>& reply);

    Ref<NetConnection> connection_;
    Ref<ClientDelegate> results_;
    Ref<ClientCallback> callback_;
    std::shared_ptr<client::ResultState> result_;
    // The current row: its cells in the bytes of the chunk being read (which
    // the caller's thread alone replaces, in getRow), and the texts made of
    // them on demand (storage kept from row to row).
    const char* rowBytes_ = nullptr;
    const client::ChunkCell* rowCells_ = nullptr;
    std::vector<std::string> cells_;
    std::vector<bool> madeCells_;
    // The current row copied out of its chunk when the result goes (its
    // cells stay readable until the next row, as they always were).
    std::string keptBytes_;
    std::vector<client::ChunkCell> keptCells_;
    bool haveRow_ = false;
    bool streaming_ = false; // executeCommand returned before the final reply
    std::string command_;
    std::string message_;
    std::string hostName_;
    int32_t rowsAffected_ = 0;
    bool notifying_ = false;
    std::map<std::string, std::string> objectNames_;
    std::vector<std::pair<char*, int>> stringBindings_;
    std::vector<std::pair<int*, int>> intBindings_;
    std::deque<std::shared_ptr<client::Pipelined>> pipelined_; // oldest first
};

// A connection with the advanced interface: columns counted from 1 in its
// own bind operations, the editable result context.
class QuorvaleResultContext;

class QuorvaleAdvancedConnection : public Quorvale {
public:
    // The host to connect to when connectToDatabase gets none.
    void setTargetHost(const char* host) { targetHost_ = host ? host : ""; }
    static const char* getMessage(int code) { return connectErrorMessage(code); }
    const char* databaseName() const noexcept { return database_.c_str(); }
    const char* loginName() const noexcept { return login_.c_str(); }
    void invalidate() { closeConnection(); }

    // 0 when the last statement left a result to read.
    int getResult();
    using Quorvale::bindString;
    void bindStr(char* buffer, int location) { Quorvale::bindString(buffer, location - 1); }
    // bindInt of the advanced interface (columns from 1); Quorvale::bindInt
    // keeps counting from 0.
    void bindIntLocation(int* target, int location) { Quorvale::bindInt(target, location - 1); }
    void bindString(char* buffer) { Quorvale::bindString(buffer, 0); }
    const char* getSQLMessage() const noexcept { return serverMessage(); }
    // A new unique row id for table ("NEWID FOR"); "" on failure or for a
    // name that is not a plain label.
    std::string uniqueRowIdForTable(const char* table);
    // Every remaining row, keyed "table.column".
    std::vector<Dictionary> fetchResults();
    void setDisplayObjectsAsPointers(bool pointers) { displayObjectsAsPointers_ = pointers; }
    // The result chunk limit of this client on the server, in bytes.
    bool setMaxBufferSize(uint32_t bytes);
    // The result of the last query as an editable context; its rows are
    // read as the context is asked for them, until this connection runs its
    // next statement.
    Ref<QuorvaleResultContext> fetchContext();
    // The cell of the current row as it came, whole; nullptr for NULL.
    const std::string* cellValue(int column) { return currentValue(column); }
    // The cell of the current row without a copy, valid until the next
    // getRow; nothing for NULL.
    std::optional<std::string_view> cellView(int column) const { return currentView(column); }
    // Every cell of the current row at once, in place: cell k's text is
    // the cells[k].size bytes at *bytes + cells[k].begin (size
    // ChunkCell::kNull for NULL); nullptr without a row. Valid until the
    // next getRow; resultColumnCount cells.
    const client::ChunkCell* rowCells(const char** bytes) const { return currentCells(bytes); }

private:
    friend class QuorvaleResultContext;
};

// The editable rows of one query's result, read from the connection as they
// are asked for (fetchMore), so a viewer over a large result holds only the
// rows it has shown. Rows are edited through the connection that ran the
// query: a changed cell is written by an UPDATE naming the row's "_rowid",
// after LOCK RECORD of the row (kept until another row becomes current or
// unlockCurrent); insertRecord makes a row with a new row id, and
// deleteRecordList deletes rows by row id. Before any such statement the
// rows still on the way are read: a new statement would end the result.
// Typed values reach the statements only as quoted literals; table and
// column names only when they are label tokens.
//
// Used by one thread at a time, as its connection is.
class QuorvaleResultContext : public QVObject {
public:
    // Shows every column (objects as their references).
    void displayAllAsColumns() { allColumns_ = true; }
    // "table.column" per column, in display order.
    const std::vector<std::string>& internalColumnNames() const noexcept { return internal_; }
    // Keyed by internal name: the column title, and the table.
    const Dictionary& columnNames() const noexcept { return columnNames_; }
    const Dictionary& tableNames() const noexcept { return tableNames_; }

    // The rows read so far.
    size_t rowCount() const noexcept { return rows_.size(); }
    // Whether every row of the result has been read.
    bool atEnd() const noexcept { return !streaming_; }
    // Reads up to count more rows; answers how many came.
    size_t fetchMore(size_t count);
    void fetchAll() { fetchMore(SIZE_MAX); }
    // The cell, nothing for NULL or outside the rows read.
    std::optional<std::string> value(size_t row, size_t column) const;
    // One row keyed by internal name (NULL as "").
    Dictionary rowValues(size_t row) const;

    // The table that insertRecord adds to: the first column's table unless
    // set.
    const std::string& primaryTable() const noexcept { return primaryTable_; }
    void setPrimaryTable(std::string table) { primaryTable_ = std::move(table); }

    // Makes row the current row; the lock of the previous current row is
    // given back. false for a row not read.
    bool selectCurrentRow(size_t row);
    std::optional<size_t> currentRow() const noexcept { return selected_; }
    // The current row keyed by internal name; empty without one.
    Dictionary selectedDataValues() const;

    // Whether column can be written: its table's "_rowid" is in the result
    // and it is not the row id itself.
    bool isEditable(size_t column) const;
    // Writes text into the cell: LOCK RECORD of the row (once while it stays
    // current), then UPDATE by row id. false, with message(), when the lock
    // or the update was refused; the cell keeps its value then.
    bool setValue(size_t row, size_t column, std::string_view text);
    // A new row in the primary table with a new row id, read back and put
    // after the rows; it becomes the current row. false when no row was
    // made.
    bool insertRecord();
    // Deletes each row (as selectedDataValues gives them) by its row id,
    // under LOCK RECORD of the row (a row locked by another client stays,
    // with message()), and takes it out of the rows; answers how many went.
    size_t deleteRecordList(const std::vector<Dictionary>& rows);
    // Gives back the lock of the current row, when this context holds one.
    bool unlockCurrent();
    // The server's text about the last refused edit.
    const std::string& message() const noexcept { return message_; }
    // Lets go of the connection: no more rows are read, no edit is written.
    void invalidate();

private:
    friend class QuorvaleAdvancedConnection;
    // A row as one text: per cell a 4-byte length (kNullCell for NULL) and
    // the bytes, so a row costs one allocation.
    static constexpr uint32_t kNullCell = 0xFFFFFFFFu;
    static std::string encodeRow(const std::vector<std::optional<std::string>>& cells);
    static std::vector<std::optional<std::string>> decodeRow(const std::string& row);
    // The column of table's "_rowid", if in the result.
    std::optional<size_t> rowIdColumn(const std::string& table) const;
    // Runs one statement of an edit; false with message_ set.
    bool run(const std::string& sql);
    // Reads the rest of the result before a statement of an edit.
    void settle();
    size_t indexOfRow(const std::string& table, const std::string& rowid) const;

    Ref<QuorvaleAdvancedConnection> connection_;
    const void* stream_ = nullptr;  // the connection's result these rows come from
    bool streaming_ = false;
    bool allColumns_ = false;
    std::vector<std::string> internal_;
    Dictionary columnNames_;
    Dictionary tableNames_;
    std::vector<std::string> rows_;
    std::optional<size_t> selected_;
    std::string primaryTable_;
    std::string lockedTable_, lockedRowId_;  // the row this context locked
    std::string message_;
};

} // namespace qv
