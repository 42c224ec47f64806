// The client library of Quorvale: a connection to one database server, its
// login, statements and their results, blobs and server notifications. The
// console and the administration application reach servers only through it.
//
// A statement goes as the request "call_executeSQL" (docs/formats/
// server-requests.md). A query's rows come as a stream (docs/formats/
// query-result-stream.md): the server first sends the result header, then
// chunks of rows, each waiting for this side's answer ("more" or "abort"),
// and the last rows with the final reply. The library reads the stream
// lazily: executeCommand returns once the header is here, getRow takes the
// rows of the chunk at hand and answers "more" only when they are used up,
// so a client holds one chunk at a time whatever the size of the answer. A
// new statement (or clearResult) while rows remain answers "abort".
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
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    // cut to 255) or converted into an int. A NULL gives "" and 0. Bindings
    // hold for the rows of the statement last run; the next executeCommand
    // drops them.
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
    // The table that supplies column ("derived" for an expression).
    const char* resultTableNameOf(int column);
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
    std::string cellText(int column);

    Ref<NetConnection> connection_;
    Ref<ClientDelegate> results_;
    Ref<ClientCallback> callback_;
    std::shared_ptr<client::ResultState> result_;
    std::vector<std::optional<std::string>> currentRow_;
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
    // Every remaining row as a context (the rows are read now).
    Ref<QuorvaleResultContext> fetchContext();
};

// The rows of one result held for display and selection.
class QuorvaleResultContext : public QVObject {
public:
    // Shows every column (objects as their references).
    void displayAllAsColumns() { allColumns_ = true; }
    // "table.column" per column, in display order.
    const std::vector<std::string>& internalColumnNames() const noexcept { return internal_; }
    // Keyed by internal name: the column title, and the table.
    const Dictionary& columnNames() const noexcept { return columnNames_; }
    const Dictionary& tableNames() const noexcept { return tableNames_; }
    size_t rowCount() const noexcept { return rows_.size(); }
    bool selectCurrentRow(size_t row);
    // The selected row keyed by internal name; empty without a selection.
    Dictionary selectedDataValues() const;

private:
    friend class QuorvaleAdvancedConnection;
    bool allColumns_ = false;
    std::vector<std::string> internal_;
    Dictionary columnNames_;
    Dictionary tableNames_;
    std::vector<Dictionary> rows_;
    std::optional<size_t> selected_;
};

} // namespace qv
