// The statement executor: runs one SQL statement text for one client
// connection and answers 1 (done) or 0 (failed, already reported to the
// client as a statement error).
//
// A statement is tokenized, dispatched on its keyword by the dispatch table
// (executor/Dispatch.cpp: statement token, handler, schema-lock mode, what an
// open transaction does with it, log rule, result-buffer rule) and run by
// its handler under the schema lock. Handlers of statements that other
// folders build are installed into the table (installHandler) at start-up;
// a row without a handler answers "Unrecognized command.".
//
// Every parser of a statement reads it through the executor's token cursor
// (nextToken), each with a token index of its own; the token most recently
// handed out gives a statement error its "[position %d, near '%s'] " prefix.
//
// The result buffer and the query result stream (executor/ResultStream.cpp,
// docs/formats/query-result-stream.md): a header dictionary sent to the
// client at once, rows written into the buffer and shipped in chunks of 500
// rows or of the client's byte limit, the last rows left for the final
// reply.
//
// Threads: an executor runs one statement at a time on the thread that took
// it from the pool; nothing of it is shared. Schema lock rules and the three
// deadlock rules: executor/README.md.
#pragma once

#include "core/Dictionary.h"
#include "core/QVObject.h"
#include "core/ServerObject.h"
#include "sql/StatementArena.h"
#include "sql/TokenSource.h"
#include "sql/XQTokenize.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class ClientConn;
class NetConnection;
class Table;
class InfoRoot;
class sList;
class CalcColumn;
class staticTable;

// The client's side of a query result stream: where the header and the row
// chunks go. A chunk's answer is the client's reply dictionary; nothing
// (nullopt) when the client did not answer, within the request time-out of
// the network layer.
class ResultChannel {
public:
    virtual ~ResultChannel() = default;
    virtual void sendHeader(const Dictionary& header) = 0;
    virtual std::optional<Dictionary> sendChunk(const void* bytes, size_t length) = 0;
};

// A result channel over a client's network connection.
class NetResultChannel final : public ResultChannel {
public:
    explicit NetResultChannel(NetConnection* connection) noexcept : connection_(connection) {}
    void sendHeader(const Dictionary& header) override;
    std::optional<Dictionary> sendChunk(const void* bytes, size_t length) override;

private:
    NetConnection* connection_;
};

// What a result header says about one result column.
struct ResultColumn {
    std::string table;  // the table's own name, or "derived"
    std::string title;
    char type = 'C';
};

class executor final : public QVObject, public TokenSource {
public:
    // --- The dispatch table -------------------------------------------
    using Handler = int32_t (*)(executor& ex, ClientConn* conn);

    enum class SchemaMode {
        None,         // no schema lock (ROLLBACK LOCKS, unknown statements)
        Shared,
        Exclusive,
        SharedTraded, // shared; the handler trades it for the exclusive one around its change
        IntentsThenExclusive, // every table's write intent first, then the exclusive lock (cleanup)
    };
    // What an open transaction of the connection does with the statement.
    enum class InTransaction {
        Runs,             // runs as outside one
        Queued,           // its change is queued in the transaction (the handler's business)
        RunsAtOnce,       // runs and is logged at once, transaction or not
        RefusedByHandler, // the handler refuses it
        Refused,          // the dispatcher refuses it with the row's refusal text
        Required,         // needs an open transaction (the handler says so when there is none)
    };
    // When logquiry is 1 after the statement (the server logs a statement
    // that answered 1 with logquiry 1).
    enum class LogRule {
        Never,
        Always,                   // 1 whatever the handler answered
        OnSuccess,                // 1 when the handler answered 1
        SuccessOutsideTransaction,// 1 when it answered 1 and no transaction is open
        RowsOutsideTransaction,   // 1 when rowsChanged > 0 and no transaction is open
    };
    enum class ResultRule { Keep, ClearOnFailure, ClearAlways };

    struct Statement {
        int32_t token;
        const char* label;       // for the label statements (token 28): the keyword text
        bool labelAnyCase;       // the label compares without regard to case
        const char* name;
        Handler builtIn;         // the dispatcher's own handler, or nullptr (installed)
        SchemaMode schema;
        InTransaction transaction;
        const char* refusal;     // InTransaction::Refused: the statement error text
        LogRule log;
        ResultRule result;
        bool alwaysSucceeds;     // the statement answers 1 once its handler ran
        bool removeUpdateLocks;  // outside a transaction, the for-update row locks go after it
    };
    // The rows in table order.
    static const std::vector<Statement>& dispatchTable();
    // The row for a keyword token (and, for labels, its text); nullptr.
    static const Statement* findStatement(int32_t token, const char* text);
    // Installs the handler of the statements of token (all rows of a label
    // token with that label text when label is given). Done at start-up,
    // before statements run; false for a token the table does not have or
    // a row the dispatcher runs itself.
    static bool installHandler(int32_t token, Handler handler, const char* label = nullptr);
    static Handler installedHandler(int32_t token, const char* label = nullptr);

    // The view expansion of a statement's token list (the view parser
    // installs it); run under the view-list lock. Without one, no expansion.
    using ViewExpander = void (*)(QVList* tokens);
    static void setViewExpander(ViewExpander expander);
    // The checkpoint that "cleanup" runs (the server installs it: a new
    // master dump and an empty command log). Called with every table's write
    // intent held by the statement's connection and under the exclusive
    // schema lock; it must not take those intents again.
    using Checkpoint = void (*)(ClientConn* conn);
    static void setCheckpoint(Checkpoint checkpoint);

    executor();
    ~executor() override;
    executor* init();
    // Recycles the memory all executors share; the standard allocator
    // serves here, so there is nothing to recycle.
    static void cleanup() {}

    // --- Running statements -------------------------------------------
    int32_t execSQL(const char* sql, ClientConn* conn);
    // A statement of the server's own: this executor when it succeeded and
    // changed or found a row, else nullptr; never logged.
    executor* localExecute(const char* sql, ClientConn* conn);
    // Logs the statement to the command log, then runs it; answers this.
    executor* preLogExecute(const char* sql, ClientConn* conn);
    int32_t sqlToMasterServer(const char*, const char*, ClientConn*) { return 0; }
    int32_t sysWriteTables(ClientConn* conn);

    int32_t tokenize(const char* sql);
    executor* replaceViews();

    // TokenSource
    int32_t nextToken(int32_t& index, std::string& text) override;
    ClientConn* clientConnection() override { return clientConnectionObject_; }
    const char* sqlData() override { return data_.c_str(); }
    QVList* tokenList() const noexcept { return tokenList_.get(); }
    // A query's result rows and search roots, once it is done with them:
    // they go with the token list, in the same hold of FreeLock, when the
    // statement ends (rows first, then roots, then the tokens), so a query
    // takes the free lock once.
    void freeWithTokens(std::unique_ptr<sList> rows, std::vector<Ref<InfoRoot>> roots);
    // The index of the statement's keyword (0, or 1 after VOIDLOG).
    uint32_t keywordIndex() const noexcept { return keywordIndex_; }

    // --- Statement errors ---------------------------------------------
    // Composes "[position %d, near '%s'] " + the message (256 characters at
    // most, the near text cut to fit) and sends it as a "SQL ERROR" server
    // message for the running statement's connection. Answers 0.
    int32_t statementError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int32_t vstatementError(const char* format, va_list args);
    const char* lastStatementError() const noexcept { return UDPMessageFinal_; }
    // Statement errors sent so far: a parser whose part failed after a
    // statement error of its own (a sub-query's) adds no second one, so the
    // client's last message is the one that names the fault.
    uint32_t statementErrorCount() const noexcept { return statementErrors_; }

    // --- What the server reads after the statement ----------------------
    int32_t shouldlog() const noexcept { return logquiry_; }
    // Whether the statement is in the command log already: the write
    // statements log themselves while they hold the table's write lock (or
    // the exclusive schema lock), so that statements of one table reach the
    // log in the order they were applied. The statement run then only hands
    // the statement to the replication peer.
    bool loggedApplied() const noexcept { return logged_; }
    // Queues the running outermost statement (with its row-id text) for
    // the command log now, when its row's rule logs a successful run; called
    // by a handler once its change is applied and before it gives the lock
    // back, so the queue holds a table's statements in the order they were
    // applied. The outermost execSQL waits until the line reached the
    // system, after every lock is given back and before it returns (so
    // before the statement is answered): lines of statements that ran
    // meanwhile go out in the same write. Nested statements and a
    // permitted VOIDLOG are never logged.
    void logApplied();
    const char* rowidString() const noexcept { return rowidString_; }
    void setRowidString(const char* text);
    int32_t rowsChanged() const noexcept { return rowsChanged_; }
    void setRowsChanged(int32_t n) noexcept { rowsChanged_ = n; }

    // --- The pool's marks -----------------------------------------------
    void execLock() noexcept { isLocked_ = 1; }
    void execUnlock() noexcept { isLocked_ = 0; }
    int32_t isLocked() const noexcept { return isLocked_; }
    void transactionEnabled(bool on) noexcept { transactionEnabled_ = on; }
    bool isTransactionEnabled() const noexcept { return transactionEnabled_; }

    // The schema-permission test of the schema statements: true when the
    // statement has no connection, the table _SYS_TABLES does not exist, or
    // it grants the connection's user the insert right.
    static bool schemaPermission(ClientConn* conn);

    // --- The result buffer (ResultStream.cpp) ---------------------------
    static constexpr uint32_t kStandingBuffer = 500000;
    static constexpr int32_t kChunkRows = 500;
    executor* initBuffer(uint32_t size);
    uint32_t pIncr(uint32_t& position, uint32_t n);
    // Makes room for n more bytes at position (the buffer grows first), so
    // that a long cell is never written past the end.
    void ensureRoom(uint32_t position, uint32_t n);
    executor* freeBuffer();
    executor* resetBuffer();
    const char* getBuffer(int32_t* length) const noexcept;
    // Gives the bytes up without freeing them: the holder that took them
    // (getBuffer) frees them with delete[].
    executor* cutBuffer();
    uint32_t buffSize() const noexcept { return buffSize_; }
    uint32_t buffMargin() const noexcept { return buffMargin_; }
    int32_t resultLength() const noexcept { return resultLength_; }
    void setResultLength(int32_t n) noexcept { resultLength_ = n; }
    char* resultData() noexcept { return resultdata_.get(); }

    // --- The query result stream ----------------------------------------
    // Where the stream goes: the channel set here (tests, the server's own
    // statements), else the connection's network connection, else nowhere.
    void setResultChannel(ResultChannel* channel) noexcept { channelOverride_ = channel; }
    ResultChannel* resultChannel();
    // Sends the header (titles, tables, types, count, "more") and starts
    // the rows at position 0.
    void beginResult(const std::vector<ResultColumn>& columns, int32_t count);
    // The chunk rule, before each row that is at hand: a full chunk goes
    // to the client. false when the client answered "abort" or nothing: the
    // statement error " query aborted." has been sent; the query must end.
    bool rowAtHand();
    // Counts the row that is written next.
    void beginRow() noexcept {
        ++rowsChanged_;
        ++chunkRowCount_;
    }
    // Cells of the row, by the row encoding. putStored answers false (and
    // sends " bad type in constructing return data.") for an unknown type.
    void putText(const char* text, size_t length);
    void putText(const char* text);
    void putNull();
    bool putStored(char type, const unsigned char* value);
    void putAggregate(const char* text);
    // Rows written before the header: the search writes each row's cells as
    // it meets the row (no row list, no fetch by key), then the header goes
    // and sendRowsAhead hands the rows on under the chunk rule, each chunk
    // straight from the buffer. beginRowsAhead starts them at position 0.
    void beginRowsAhead();
    // rowEnds holds each written row's end position; checks is how many
    // times the chunk rule is asked (a row cut off by TAIL still asks once,
    // as the row-at-a-time writer does). The rows left for the final reply
    // end up at position 0; false after an "abort" (as rowAtHand).
    bool sendRowsAhead(const std::vector<uint32_t>& rowEnds, size_t checks);
    // After the last row: resultLength becomes the write position.
    void endResult() noexcept { resultLength_ = static_cast<int32_t>(writePos_); }
    uint32_t writePosition() const noexcept { return writePos_; }

    // --- WHERE clauses (Where.cpp) ----------------------------------------
    // The type letter of a literal token: "C", "I", "F", else 0.
    static char convertType(int32_t token) noexcept;
    // The one-table form (UPDATE, DELETE): reads the clauses from pos (the
    // first token after WHERE) to the end of the statement, files them in a
    // new root over table and runs the search. 1 with the matching rows in
    // result and their root in root (both empty when no row matched); 0
    // after a statement error, both empty. The caller holds the table.
    int32_t searchWhere(int32_t pos, Table* table, Ref<InfoRoot>& root, std::unique_ptr<sList>& result,
                        ClientConn* conn);
    // searchWhere's first half: the new root over table with the clauses
    // from pos filed, no search run (it needs no lock of the table, so a
    // writer files its WHERE before it queues for the table's intent). 1,
    // or 0 after a statement error with root empty.
    int32_t fileWhere(int32_t pos, Table* table, Ref<InfoRoot>& root);
    // searchWhere's second half over a filed root: the matching rows in
    // result, or both root and result emptied when no row matched.
    static void searchFiled(Ref<InfoRoot>& root, std::unique_ptr<sList>& result);
    // The multi-table form over a root holding the FROM tables (SELECT):
    // files the clauses from pos on and leaves pos on the first token that
    // is not the WHERE's (ORDER BY, GROUP BY, TAIL, FOR UPDATE or the end).
    // firstTable is the name (as written) of the first FROM table, which
    // unqualified fields belong to. 1, or 0 after a statement error.
    int32_t parseWhere(int32_t& pos, InfoRoot* root, const char* firstTable, ClientConn* conn);
    // Reads one boolean expression at pos and files it with the negation
    // ("Y" or "N"); pos is left after it.
    int32_t parseBooleanFomula(int32_t& pos, char negate, InfoRoot* root, const char* firstTable, ClientConn* conn);
    // Binds the column references of an expression to the root's slots and
    // columns; 0 after a statement error.
    int32_t bindReferences(CalcColumn* formula, InfoRoot* root, const char* firstTable);
    // The memory of the running statement's expressions (reset when the
    // outermost statement ends).
    StatementArena& zone() noexcept { return zone_; }

    // SELECT ... FOR UPDATE / HOLDLOCK: locks the rows of slot for update
    // for the client. 1 when every row is locked for it (rows it holds
    // already included); 0 after the statement error "Record already
    // locked by <login>" when another client holds one of them (nothing is
    // locked then).
    int32_t lockForUpdate(sList* rows, int32_t slot, staticTable* table, ClientConn* conn);

    // --- Aggregates (Aggregates.cpp) --------------------------------------
    // The aggregate of column field of slot over the rows of list, as text
    // into buffer (size bytes): "^CT", "^SUM", "^AVG", "^MAX", "^MIN".
    // The empty text means NULL.
    char* sysFunction(const char* tag, int32_t field, int32_t slot, sList* list, char* buffer, size_t size);

    // --- Schema statements (Schema.cpp, SchemaTables.cpp, Alter.cpp,
    // Grant.cpp) ------------------------------------------------------------
    // Installs the handlers of CREATE TABLE, CREATE [UNIQUE] INDEX, ALTER
    // TABLE, DROP, RENAME, rebuild and GRANT into the dispatch table; the
    // server calls it at start-up.
    static void installSchemaStatements();
    int32_t sysCreateTable(ClientConn* conn);
    int32_t sysIndex(ClientConn* conn);
    int32_t sysAlterTable(ClientConn* conn);
    int32_t sysDropTable(ClientConn* conn);
    int32_t sysRenameTable(ClientConn* conn);
    int32_t sysRebuildTable(ClientConn* conn);
    int32_t sysGrantAccess(ClientConn* conn);
    // Reads column definitions from pos into list (FieldDescriptor
    // objects, owned by the list); 1, pos at the first token after them, or
    // 0 after a statement error with the list emptied.
    int32_t getColumnSpec(QVList* list, int32_t& pos, ClientConn* conn);
    // The catalogue rows of _SYS_TABLES and the rows of _SYS_PERM, written
    // by statements of the server's own (nestedExecute). Each answers this.
    executor* insertSysTables(const char* table, const char* field, char type, int32_t length,
                              const char* defaultValue, int32_t notNull, int32_t indexType, int32_t generateValues,
                              ClientConn* conn);
    executor* removeSysColumn(const char* column, const char* table, ClientConn* conn);
    executor* renameTable(const char* oldName, const char* newName, ClientConn* conn);
    executor* dropTable(const char* table, ClientConn* conn);
    executor* grantSysAlias(const char* name, const char* table, int select, int insert, int update, int del,
                            ClientConn* conn);
    // The name of a view of ServerObject::viewList (the view parser
    // installs it); without one no view is found by name.
    using ViewName = const char* (*)(QVObject* view);
    static void setViewName(ViewName viewName);
    // The view of exactly name (under the view-list lock), or nullptr.
    static QVObject* findView(const char* name);
    // A statement that a running statement makes (catalogue and permission
    // rows): part of the running one. It runs outside the connection's
    // transaction (its change is not queued there a second time), under the
    // schema lock the running statement holds, and the running statement's
    // tokens, text and position come back afterwards, so its own errors
    // still point into its own text. Never logged; this when it succeeded
    // and changed or found a row, else nullptr.
    executor* nestedExecute(const char* sql, ClientConn* conn);

    // --- Statements of Select.cpp, Modify.cpp, Insert.cpp, RecordLocks.cpp
    // Result columns of a select list (or its star expansion) at most.
    static constexpr size_t kMaxResultColumns = 400;
    int32_t sysSelect(ClientConn* conn);
    int32_t sysDescribeSelect(ClientConn* conn);
    // 0 when the two stored values are equal under type (grouping); the
    // second type is not read.
    static int32_t cmpValue(const void* value, char type, const void* cmpVal, char cmptype);
    int32_t sysUpdate(ClientConn* conn);
    int32_t sysDelete(ClientConn* conn);
    int32_t sysInsertInto(ClientConn* conn);
    int32_t sysNewId(ClientConn* conn);
    int32_t sysUpdateSeed(ClientConn* conn);
    int32_t sysServerSeed(ClientConn* conn);
    // The next row id of column 0 of the open table named table, as decimal
    // text into buffer (size bytes); nullptr (buffer emptied) without one.
    executor* newId(char* buffer, size_t size, const char* table, char withLog);
    int32_t sysLockRecord(ClientConn* conn);
    int32_t sysUnlockRecord(ClientConn* conn);
    static constexpr size_t kMessageSize = 256;

private:
    friend struct DispatchAccess;
    int32_t dispatch(ClientConn* conn);
    int32_t runRow(const Statement& row, ClientConn* conn);
    bool voidlogAllowed(ClientConn* conn) const;
    void releaseTokens();
    int32_t whereClauses(int32_t& pos, InfoRoot* root, const char* firstTable, bool oneTable);

    uint32_t currentPos_ = 0;
    std::string data_;
    char rowidString_[256] = "";
    TokenList tokenList_;
    // freeWithTokens's objects, freed by releaseTokens.
    std::vector<std::unique_ptr<sList>> spentRows_;
    std::vector<Ref<InfoRoot>> spentRoots_;
    int32_t logquiry_ = 0;
    // The outermost statement's row, its VOIDLOG mark and whether it is
    // logged already (logApplied).
    const Statement* currentRow_ = nullptr;
    bool voidlog_ = false;
    bool logged_ = false;
    // The line logApplied queued, awaited when the outermost statement ends.
    ServerObject::LogTicket logTicket_;
    // localExecute and preLogExecute: the caller decides the logging.
    bool callerLogs_ = false;
    int32_t rowsChanged_ = 0;
    int32_t isLocked_ = 0;
    bool transactionEnabled_ = false;
    uint32_t buffSize_ = 0;
    uint32_t buffMargin_ = 0;
    int32_t resultLength_ = 0;
    std::unique_ptr<char[]> resultdata_;
    char UDPMessage_[kMessageSize] = "";
    char UDPMessageFinal_[kMessageSize] = "";
    uint32_t currentToken_ = 0;
    uint32_t statementErrors_ = 0;
    ClientConn* clientConnectionObject_ = nullptr;
    uint32_t keywordIndex_ = 0;
    // Runs of execSQL in progress on this executor: a nested run (a
    // handler running statements of its own) takes no schema lock, since
    // the outer run holds it.
    int32_t depth_ = 0;
    StatementArena zone_;

    // The stream.
    ResultChannel* channelOverride_ = nullptr;
    std::unique_ptr<NetResultChannel> netChannel_;
    uint32_t writePos_ = 0;
    int32_t chunkRowCount_ = 0;
};

} // namespace qv
