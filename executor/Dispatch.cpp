// The dispatch table and the run of one statement: tokenizing, the token
// cursor, the schema lock around the handler, the log mark and the
// statement error.
#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "core/Text.h"
#include "executor/executor.h"
#include "executor/Views.h"
#include "sql/InfoRoot.h"
#include "sql/TokenNumbers.h"
#include "sql/XQOptimize.h"
#include "sql/XQToken.h"
#include "sql/tempRecord.h"
#include "storage/Table.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

namespace qv {

// One function stands behind six statements of the table; its token argument says which one is
// running.
int32_t transactionStatement(executor& ex, ClientConn* conn, int32_t token);  // Transactions.cpp
int32_t rollbackLocks(executor& ex, ClientConn* conn);
int32_t writeTables(executor& ex, ClientConn* conn);
int32_t cleanupStatement(executor& ex, ClientConn* conn);

namespace {

// A Handler gets just the executor and the client, so each of these wrappers adds the token that
// transactionStatement needs to tell the six statements apart.
int32_t startTransaction(executor& ex, ClientConn* c) { return transactionStatement(ex, c, tok::StartTransaction); }
int32_t commitTransaction(executor& ex, ClientConn* c) { return transactionStatement(ex, c, tok::Commit); }
int32_t rollbackTransaction(executor& ex, ClientConn* c) { return transactionStatement(ex, c, tok::Rollback); }
int32_t nestedTransaction(executor& ex, ClientConn* c) { return transactionStatement(ex, c, tok::NestedTransaction); }
int32_t nestedCommit(executor& ex, ClientConn* c) { return transactionStatement(ex, c, tok::NestedCommit); }
int32_t nestedRollback(executor& ex, ClientConn* c) { return transactionStatement(ex, c, tok::NestedRollback); }
// The row and query statements (Select.cpp, Modify.cpp, Insert.cpp, RecordLocks.cpp).
int32_t selectStatement(executor& ex, ClientConn* c) { return ex.sysSelect(c); }
int32_t describeResults(executor& ex, ClientConn* c) { return ex.sysDescribeSelect(c); }
int32_t updateStatement(executor& ex, ClientConn* c) { return ex.sysUpdate(c); }
int32_t deleteStatement(executor& ex, ClientConn* c) { return ex.sysDelete(c); }
int32_t insertStatement(executor& ex, ClientConn* c) { return ex.sysInsertInto(c); }
int32_t newIdStatement(executor& ex, ClientConn* c) { return ex.sysNewId(c); }
int32_t idSeedStatement(executor& ex, ClientConn* c) { return ex.sysUpdateSeed(c); }
int32_t serverSeedStatement(executor& ex, ClientConn* c) { return ex.sysServerSeed(c); }
int32_t lockRecordStatement(executor& ex, ClientConn* c) { return ex.sysLockRecord(c); }
int32_t unlockRecordStatement(executor& ex, ClientConn* c) { return ex.sysUnlockRecord(c); }

using S = executor::SchemaMode;
using T = executor::InTransaction;
using L = executor::LogRule;
using R = executor::ResultRule;

// Built on first use, so start-up code elsewhere may call it before this file's own globals are
// set up. A row's position is also its slot number in installed(), and pointers to rows are kept
// in currentRow_, so the vector must stay unchanged once built. Two rows share tok::Label and are
// told apart by their label alone.
const std::vector<executor::Statement>& table() {
    static const std::vector<executor::Statement> rows = {
        // Each row has a handler slot in installed(): at most 64 rows.
        // token, label, any case, name, built-in, schema, transaction, refusal, log, result, always 1, update locks
        {tok::Select, nullptr, false, "SELECT", nullptr, S::Shared, T::Runs, nullptr, L::Never, R::ClearOnFailure, false, false},
        {tok::Update, nullptr, false, "UPDATE", nullptr, S::Shared, T::Queued, nullptr, L::RowsOutsideTransaction, R::Keep, false, true},
        {tok::InsertInto, nullptr, false, "INSERT INTO", nullptr, S::Shared, T::Queued, nullptr, L::SuccessOutsideTransaction, R::Keep, false, false},
        {tok::Delete, nullptr, false, "DELETE FROM", nullptr, S::Shared, T::Queued, nullptr, L::RowsOutsideTransaction, R::Keep, false, false},
        {tok::CreateTable, nullptr, false, "CREATE TABLE", nullptr, S::Exclusive, T::RefusedByHandler, nullptr, L::Always, R::Keep, false, false},
        {tok::NewIdFor, nullptr, false, "NEWID FOR", nullptr, S::Shared, T::Runs, nullptr, L::Never, R::Keep, false, false},
        {tok::Label, "rebuild", true, "rebuild", nullptr, S::Exclusive, T::Refused,
         "Can not rebuild table while a transaction is in progress.", L::Never, R::Keep, false, false},
        {tok::Label, "cleanup", false, "cleanup", cleanupStatement, S::IntentsThenExclusive, T::Refused,
         "Can not clean up while a transaction is in progress.", L::Never, R::Keep, false, false},
        {tok::Rename, nullptr, false, "RENAME", nullptr, S::SharedTraded, T::RunsAtOnce, nullptr, L::Always, R::Keep, false, false},
        {tok::Drop, nullptr, false, "DROP", nullptr, S::SharedTraded, T::RefusedByHandler, nullptr, L::Always, R::Keep, false, false},
        {tok::Grant, nullptr, false, "GRANT", nullptr, S::Shared, T::RunsAtOnce, nullptr, L::Always, R::Keep, false, false},
        {tok::StartTransaction, nullptr, false, "START TRANSACTION", startTransaction, S::Shared, T::Refused, nullptr, L::Never, R::Keep, false, false},
        {tok::Rollback, nullptr, false, "ROLLBACK", rollbackTransaction, S::Shared, T::Required, nullptr, L::Never, R::Keep, false, false},
        {tok::Commit, nullptr, false, "COMMIT", commitTransaction, S::Shared, T::Required, nullptr, L::Never, R::Keep, false, false},
        {tok::SetIdSeed, nullptr, false, "SET ID SEED", nullptr, S::Shared, T::Runs, nullptr, L::Never, R::Keep, false, false},
        {tok::RollbackLocks, nullptr, false, "ROLLBACK LOCKS", rollbackLocks, S::None, T::Runs, nullptr, L::Never, R::ClearAlways, true, false},
        {tok::CreateView, nullptr, false, "CREATE VIEW", nullptr, S::Exclusive, T::RefusedByHandler, nullptr, L::OnSuccess, R::ClearOnFailure, false, false},
        {tok::WriteTables, nullptr, false, "WRITE TABLES", writeTables, S::Shared, T::Required, nullptr, L::Never, R::ClearAlways, false, false},
        {tok::AlterTable, nullptr, false, "ALTER TABLE", nullptr, S::Exclusive, T::RefusedByHandler, nullptr, L::Always, R::Keep, false, false},
        {tok::LockRecord, nullptr, false, "LOCK RECORD", nullptr, S::Shared, T::Runs, nullptr, L::Never, R::ClearAlways, false, false},
        {tok::UnlockRecord, nullptr, false, "UNLOCK RECORD", nullptr, S::Shared, T::Runs, nullptr, L::Never, R::ClearAlways, false, false},
        {tok::CreateIndex, nullptr, false, "CREATE INDEX", nullptr, S::Shared, T::RunsAtOnce, nullptr, L::Always, R::Keep, false, false},
        {tok::SetServerSeed, nullptr, false, "SET SERVER SEED", nullptr, S::Shared, T::Runs, nullptr, L::Never, R::Keep, false, false},
        {tok::CreateUniqueIndex, nullptr, false, "CREATE UNIQUE INDEX", nullptr, S::Shared, T::RunsAtOnce, nullptr, L::Always, R::Keep, false, false},
        {tok::NestedTransaction, nullptr, false, "NESTED TRANSACTION", nestedTransaction, S::Shared, T::Required, nullptr, L::Never, R::Keep, false, false},
        {tok::NestedCommit, nullptr, false, "NESTED COMMIT", nestedCommit, S::Shared, T::Required, nullptr, L::Never, R::Keep, false, false},
        {tok::NestedRollback, nullptr, false, "NESTED ROLLBACK", nestedRollback, S::Shared, T::Required, nullptr, L::Never, R::Keep, false, false},
        {tok::DescribeResults, nullptr, false, "DESCRIBE RESULTS", nullptr, S::Shared, T::Runs, nullptr, L::Never, R::ClearOnFailure, false, false},
    };
    return rows;
}

// Installed handlers, one per row of the table; set at start-up, read by
// every statement.
// The handlers this folder builds outside the dispatcher, installed before
// any other: a test or another folder may install its own over them.
executor::Handler standardHandler(int32_t token) {
    // A token that falls to the default leaves its row's slot null. Such a statement, CREATE TABLE
    // for example, is answered with "Unrecognized command." until installHandler fills the slot.
    switch (token) {
    case tok::Select: return selectStatement;
    case tok::DescribeResults: return describeResults;
    case tok::Update: return updateStatement;
    case tok::Delete: return deleteStatement;
    case tok::InsertInto: return insertStatement;
    case tok::NewIdFor: return newIdStatement;
    case tok::SetIdSeed: return idSeedStatement;
    case tok::SetServerSeed: return serverSeedStatement;
    case tok::LockRecord: return lockRecordStatement;
    case tok::UnlockRecord: return unlockRecordStatement;
    case tok::CreateView: return sysCreateView;
    default: return nullptr;
    }
}

// Slots are atomic because a handler may be stored while statements on other threads load theirs.
// Slots of rows with a built-in handler stay null: readers of the table look at builtIn first and
// go to the slot only when it is null.
std::array<std::atomic<executor::Handler>, 64>& installed() {
    static std::array<std::atomic<executor::Handler>, 64> slots{};
    // The initializer of this static runs once, during the first call. Every store by
    // installHandler comes through this function, so the standard handlers are in place before it
    // and cannot overwrite a handler installed later.
    static const bool standard = [] {
        const auto& rows = table();
        for (size_t i = 0; i < rows.size(); ++i)
            if (!rows[i].builtIn) slots[i].store(standardHandler(rows[i].token));
        return true;
    }();
    (void)standard;
    return slots;
}

// Null until setViewExpander is called; replaceViews then leaves the token list as it is.
std::atomic<executor::ViewExpander> viewExpander{nullptr};
std::atomic<executor::Checkpoint> checkpointHook{nullptr};

// A row without a label accepts any text, because its token alone identifies it. With a label the
// text decides: "REBUILD" matches the rebuild row, which ignores case, while "Cleanup" does not
// match the cleanup row.
bool labelMatches(const executor::Statement& row, const char* text) {
    if (!row.label) return true;
    if (!text) return false;
    return row.labelAnyCase ? strcasecmp(row.label, text) == 0 : std::strcmp(row.label, text) == 0;
}

// The row must be an element of table() itself, not a copy: the index is the distance from the
// vector's first element, and for a pointer from elsewhere that subtraction has no meaning.
size_t rowIndex(const executor::Statement* row) {
    size_t i = static_cast<size_t>(row - table().data());
    if (i >= installed().size()) std::abort();  // the table outgrew its handler slots
    return i;
}

} // namespace

const std::vector<executor::Statement>& executor::dispatchTable() { return table(); }

// Returns the first row that fits, or nullptr for an unknown token and for a tok::Label whose text
// is neither of the two labels. dispatch turns nullptr into the statement error.
const executor::Statement* executor::findStatement(int32_t token, const char* text) {
    for (const Statement& row : table())
        if (row.token == token && labelMatches(row, text)) return &row;
    return nullptr;
}

// Stores the handler in each matching row that has no built-in one, and answers false when no row
// took it. Without a label every such row of the token is set. A label is compared with case here,
// even for the rebuild row, so "REBUILD" installs nothing.
bool executor::installHandler(int32_t token, Handler handler, const char* label) {
    bool any = false;
    for (const Statement& row : table()) {
        if (row.token != token || row.builtIn) continue;
        if (label && !(row.label && std::strcmp(row.label, label) == 0)) continue;
        installed()[rowIndex(&row)].store(handler);
        any = true;
    }
    return any;
}

// Gives what dispatch would run for the first matching row: the built-in handler if there is one,
// otherwise the slot's content, which may be null.
executor::Handler executor::installedHandler(int32_t token, const char* label) {
    for (const Statement& row : table()) {
        if (row.token != token) continue;
        if (label && !(row.label && std::strcmp(row.label, label) == 0)) continue;
        return row.builtIn ? row.builtIn : installed()[rowIndex(&row)].load();
    }
    return nullptr;
}

void executor::setViewExpander(ViewExpander expander) { viewExpander.store(expander); }
void executor::setCheckpoint(Checkpoint checkpoint) { checkpointHook.store(checkpoint); }

// The hook is loaded once into a local, so a setCheckpoint on another thread cannot change it
// between the test and the call. The answer tells whether a hook ran, not how it went.
int32_t runCheckpoint(ClientConn* conn) {
    executor::Checkpoint hook = checkpointHook.load();
    if (!hook) return 0;
    hook(conn);
    return 1;
}

executor::executor() = default;
// A query's spent roots may read expressions of the statement's zone: they
// go first.
executor::~executor() { releaseTokens(); }

// Resets the result buffer and the client; tokens, spent rows and roots are left to releaseTokens.
executor* executor::init() {
    buffSize_ = 0;
    buffMargin_ = 0;
    resultLength_ = 0;
    resultdata_.reset();
    clientConnectionObject_ = nullptr;
    return this;
}

// Rows go first, then the roots, and the tokens last, all under FreeLock. The early return spares
// the lock when nothing is held, which is common because tokenize, the end of execSQL and the
// destructor all call this.
void executor::releaseTokens() {
    if (!tokenList_ && spentRows_.empty() && spentRoots_.empty()) return;
    FreeLock::lock();
    spentRows_.clear();
    spentRoots_.clear();
    tokenList_.reset();
    FreeLock::unlock();
}

// Takes ownership of a query's rows and roots and parks them until the next releaseTokens, so they
// live as long as the token list they were made from. Null rows are passed over.
void executor::freeWithTokens(std::unique_ptr<sList> rows, std::vector<Ref<InfoRoot>> roots) {
    if (rows) spentRows_.push_back(std::move(rows));
    for (Ref<InfoRoot>& root : roots) spentRoots_.push_back(std::move(root));
}

// Answers 0 on a lexer fault and 1 otherwise. The previous list is released first, and that holds
// for a nested run too: a handler must copy what it needs from its tokens before it runs another
// statement on this executor.
int32_t executor::tokenize(const char* sql) {
    releaseTokens();
    Tokenized t = XQTokenize::tokenizeSQL(sql);
    if (t.fault) {
        // No list: the statement fails with the lexer's own position.
        const LexFault& f = *t.fault;
        currentToken_ = 0;
        std::snprintf(UDPMessage_, sizeof UDPMessage_, "%s", f.message.c_str());
        std::string final = "[position " + std::to_string(f.position) + ", near '" + limitText(f.nearText, 40) +
                            "'] " + UDPMessage_;
        copyLimited(UDPMessageFinal_, sizeof UDPMessageFinal_, final);
        ServerObject::messageNotify(UDPMessageFinal_, "SQL ERROR", clientConnectionObject_);
        return 0;
    }
    tokenList_ = std::move(t.tokens);
    // Views are expanded before the optimizer runs, so that it also works on the tokens the views
    // brought in.
    replaceViews();
    if (tokenList_) XQOptimize::optimizeSQL(tokenList_.get());
    return 1;
}

// The expander changes the token list in place, and the view list stays locked while it reads the
// definitions.
executor* executor::replaceViews() {
    ViewExpander expand = viewExpander.load();
    if (!expand || !tokenList_) return this;
    ServerObject::lockViewList();
    expand(tokenList_.get());
    ServerObject::unlockViewList();
    return this;
}

// Reads the token at index and moves index past it. At the end of the list it answers 0 and leaves
// index, text and currentToken_ as they were, so an error raised afterwards still points at the
// last token read.
int32_t executor::nextToken(int32_t& index, std::string& text) {
    QVList* list = tokenList_.get();
    if (!list || index < 0 || static_cast<uint32_t>(index) >= list->count()) return 0;
    auto* token = static_cast<XQToken*>(list->objectAt(static_cast<uint32_t>(index)));
    if (!token) return 0;
    currentToken_ = static_cast<uint32_t>(index);
    if (token->hasOwnText())
        text.assign(token->ownText());
    else
        text.assign(token->tokenString());
    ++index;
    return token->tokenValue();
}

// Null is stored as an empty string, which logApplied treats as no row id.
void executor::setRowidString(const char* text) {
    std::snprintf(rowidString_, sizeof rowidString_, "%s", text ? text : "");
}

// The answer is 0 in every case, so a handler can report an error and fail in one step with return
// statementError(...).
int32_t executor::statementError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t r = vstatementError(format, args);
    va_end(args);
    return r;
}

int32_t executor::vstatementError(const char* format, va_list args) {
    // Both fields are bounded: an over-long message or token text is cut,
    // never written past the field.
    std::vsnprintf(UDPMessage_, sizeof UDPMessage_, format, args);
    // These values stay when there is no token to point at; the message then begins with
    // "[position 0, near '']".
    int32_t position = 0;
    std::string near;
    QVList* list = tokenList_.get();
    if (list && currentToken_ < list->count()) {
        if (auto* token = static_cast<XQToken*>(list->objectAt(currentToken_))) {
            position = token->charPosition();
            near = token->hasOwnText() ? std::string(token->ownText()) : std::string(token->tokenString());
        }
    }
    // Keep room for the message: the near text gets what is left of the
    // field after the prefix's fixed part and the message.
    size_t room = sizeof UDPMessageFinal_ - 1;
    // The fixed parts of the prefix take 21 characters: 10 for "[position ", 8 for ", near '" and
    // 3 for the closing part. The 30 therefore leaves 9 digits for the position. A message of 100
    // characters gives fixed = 130.
    size_t fixed = 30 + std::strlen(UDPMessage_);
    size_t nearMax = fixed < room ? room - fixed : 0;
    // At least 16 characters of the near text are kept even when the message nearly fills the
    // field; copyLimited then cuts the end of the message instead.
    if (nearMax < 16) nearMax = 16;
    if (near.size() > nearMax) near.resize(nearMax);
    std::string final = "[position " + std::to_string(position) + ", near '" + near + "'] " + UDPMessage_;
    copyLimited(UDPMessageFinal_, sizeof UDPMessageFinal_, final);
    ServerObject::messageNotify(UDPMessageFinal_, "SQL ERROR", clientConnectionObject_);
    ++statementErrors_;
    return 0;
}

bool executor::voidlogAllowed(ClientConn* conn) const {
    // Keeping a change out of the command log keeps it out of recovery and
    // replication: only the server's own statements and administrators may.
    if (!conn) return true;
    return std::strcmp(conn->login(), "admin") == 0 || std::strcmp(conn->group(), "admin") == 0;
}

// Decides by the client's rights on _SYS_TABLES, asking for the second of the four rights.
// Statements without a client pass, and so does every client while the table list has no
// _SYS_TABLES.
bool executor::schemaPermission(ClientConn* conn) {
    if (!conn) return true;
    QVList* tables = ServerObject::tableList();
    for (uint32_t i = 0; i < tables->count(); ++i) {
        auto* t = static_cast<Table*>(tables->objectAt(i));
        if (t && std::strcmp(t->getTableName(), "_SYS_TABLES") == 0)
            return t->checkPermission(conn->login(), conn->group(), 0, 1, 0, 0) != nullptr;
    }
    return true;
}

// Runs one statement from text to answer; 1 is success. Handlers may call back into it, and depth_
// then tells the outer run from the nested ones. The logging state is reset for the outermost run
// alone, while the row count, result length and row id start afresh in each run, so a handler must
// not expect them to survive a nested one.
int32_t executor::execSQL(const char* sql, ClientConn* conn) {
    clientConnectionObject_ = conn;
    rowidString_[0] = 0;
    currentPos_ = 0;
    data_ = sql ? sql : "";
    int32_t tokenized = tokenize(sql);
    resultLength_ = 0;
    rowsChanged_ = 0;
    currentPos_ = 0;
    logquiry_ = 0;
    if (depth_ == 0) {
        logged_ = false;
        currentRow_ = nullptr;
        voidlog_ = false;
    }
    if (!tokenized) return 0;

    // From here depth_ is 1 in the outermost statement and higher in nested ones; dispatch, runRow
    // and logApplied all rely on that count. A statement that failed in tokenize has returned
    // before it is touched.
    ++depth_;
    int32_t result = dispatch(conn);
    --depth_;
    releaseTokens();
    // The statement's expressions go with the outermost statement: a nested
    // run's caller may still hold its own.
    if (depth_ == 0) {
        zone_.reset();
        // Every lock is given back: the write of the line may take other
        // statements' lines along, and none of them waits for it.
        if (logTicket_.line != 0) ServerObject::awaitCmdLog(std::exchange(logTicket_, {}));
    }
    return result;
}

// Finds the statement's row and handler from its first token, or its second after a void-log mark.
// For a marked DELETE, keywordIndex_ is 1 and currentPos_ ends at 2, just past the keyword;
// unmarked, they are 0 and 1.
int32_t executor::dispatch(ClientConn* conn) {
    int32_t pos = 0;
    std::string text;
    bool voidlog = false;
    keywordIndex_ = 0;
    if (nextToken(pos, text) == tok::VoidLog) {
        voidlog = true;
        keywordIndex_ = 1;
    } else {
        // The first token was no void-log mark, so it is read again as the keyword.
        pos = 0;
    }
    currentPos_ = static_cast<uint32_t>(pos);
    resultLength_ = 0;
    int32_t token = nextToken(pos, text);
    currentPos_ = static_cast<uint32_t>(pos);
    const Statement* row = token ? findStatement(token, text.c_str()) : nullptr;
    Handler handler = nullptr;
    if (row) handler = row->builtIn ? row->builtIn : installed()[rowIndex(row)].load();
    // Refused acts here only together with a refusal text. START TRANSACTION is marked Refused
    // without one, so it goes on to its handler inside a transaction too.
    if (row && row->transaction == InTransaction::Refused && row->refusal && conn && conn->interTransaction())
        return statementError("%s", row->refusal);
    if (!row || !handler) return statementError("Unrecognized command.");

    // A nested statement must not replace these: logApplied judges the outermost statement by its
    // own row and its own void-log mark.
    if (depth_ == 1) {
        currentRow_ = row;
        voidlog_ = voidlog;
    }
    int32_t result = runRow(*row, conn);
    // For a client without the right the mark has no effect: the statement runs and keeps the log
    // mark that runRow gave it.
    if (voidlog && voidlogAllowed(conn)) logquiry_ = 0;
    return result;
}

// Takes the schema lock the row asks for, runs the handler, sets the log mark, gives the lock back
// and last adjusts the result and the answer.
int32_t executor::runRow(const Statement& row, ClientConn* conn) {
    Handler handler = row.builtIn ? row.builtIn : installed()[rowIndex(&row)].load();
    bool inTransaction = conn && conn->interTransaction();

    // A nested run (a handler's own statements on this executor) runs under
    // the lock its outer run holds: taking the shared lock again could wait
    // behind a wanted change that waits for the outer run.
    bool nested = depth_ > 1;
    SchemaMode mode = nested ? SchemaMode::None : row.schema;
    // A schema change asked for inside a transaction is refused by its
    // handler; waiting for the exclusive lock first would wait for
    // statements that wait for this transaction's intents.
    if (mode == SchemaMode::Exclusive && inTransaction && row.transaction == InTransaction::RefusedByHandler)
        mode = SchemaMode::Shared;
    switch (mode) {
    case SchemaMode::None:
    case SchemaMode::IntentsThenExclusive:  // the handler takes intents, then the lock
        break;
    case SchemaMode::Shared:
    // Taken and given back exactly like Shared; any trade for another lock is left to the handler,
    // which must return holding the shared lock because it is released below.
    case SchemaMode::SharedTraded:
        if (inTransaction)
            ServerObject::obtainSchemaInTransaction();
        else
            ServerObject::obtainSchema();
        break;
    case SchemaMode::Exclusive:
        ServerObject::wantsToChangeSchema(conn);
        break;
    }
    int32_t answer = handler(*this, conn);

    // Asked again after the handler, because the statement itself may have opened or ended a
    // transaction; the log rules and the update locks go by the state it left.
    bool openAfter = conn && conn->interTransaction();
    // For example, an UPDATE that changed 3 rows gives 1 outside a transaction and 0 while one is
    // open. This sets the mark only; queueing the line is the work of logApplied.
    switch (row.log) {
    case LogRule::Never: logquiry_ = 0; break;
    case LogRule::Always: logquiry_ = 1; break;
    case LogRule::OnSuccess: logquiry_ = answer == 1; break;
    case LogRule::SuccessOutsideTransaction: logquiry_ = answer == 1 && !openAfter; break;
    case LogRule::RowsOutsideTransaction: logquiry_ = rowsChanged_ > 0 && !openAfter; break;
    }
    // A change made under the exclusive schema lock is logged before the
    // lock goes: no other statement can be applied in between.
    if (mode == SchemaMode::Exclusive && answer == 1) logApplied();

    // The switch goes by mode, not row.schema, so a nested run, or a schema change that was
    // lowered to the shared lock, gives back just what it took.
    switch (mode) {
    case SchemaMode::None:
    case SchemaMode::IntentsThenExclusive:
        break;
    case SchemaMode::Shared:
    case SchemaMode::SharedTraded:
        ServerObject::releaseSchema();
        break;
    case SchemaMode::Exclusive:
        ServerObject::releaseChangeSchema(conn);
        break;
    }

    // While a transaction is open its update locks stay; they are removed only when the statement
    // leaves none open.
    if (row.removeUpdateLocks && conn && !openAfter) conn->removeUpdateLocks();
    if (row.result == ResultRule::ClearAlways || (row.result == ResultRule::ClearOnFailure && answer != 1))
        resultLength_ = 0;
    // Done last, so that the log rule and the result rule above still see the handler's own
    // answer.
    if (row.alwaysSucceeds) answer = 1;
    return answer;
}

// Handlers call this while they still hold the locks of their change, so lines enter the log in
// the order the changes were made. No answer is known at that point, so OnSuccess and
// SuccessOutsideTransaction are not tested for success: the caller must call it only after the
// change has worked.
void executor::logApplied() {
    // Only the outermost statement is logged: a nested one is part of it.
    if (depth_ != 1 || logged_ || callerLogs_ || !currentRow_) return;
    if (voidlog_ && voidlogAllowed(clientConnectionObject_)) return;
    ClientConn* conn = clientConnectionObject_;
    const bool open = conn && conn->interTransaction();
    bool log = false;
    switch (currentRow_->log) {
    case LogRule::Never: break;
    case LogRule::Always:
    case LogRule::OnSuccess: log = true; break;
    case LogRule::SuccessOutsideTransaction: log = !open; break;
    case LogRule::RowsOutsideTransaction: log = rowsChanged_ > 0 && !open; break;
    }
    if (!log) return;
    // The command log's lock is a leaf: taking it under a table's write
    // lock or the schema lock cannot wait for either.
    logTicket_ = ServerObject::queueCmdLog(data_.c_str(), rowidString_[0] ? rowidString_ : nullptr);
    // Makes further calls in the same statement do nothing, so a handler that logs its own change
    // and runRow's call after it queue one line between them. execSQL waits for the ticket once
    // the locks are gone.
    logged_ = true;
}

// For callers that do the logging themselves: callerLogs_ keeps logApplied quiet and the mark is
// cleared. A statement that succeeds but changes no row also gives nullptr.
executor* executor::localExecute(const char* sql, ClientConn* conn) {
    callerLogs_ = true;
    int32_t done = execSQL(sql, conn);
    callerLogs_ = false;
    logquiry_ = 0;
    return done == 1 && rowsChanged_ != 0 ? this : nullptr;
}

// Writes the line before the statement runs, whatever its outcome, and callerLogs_ prevents a
// second line. The return value says nothing about success.
executor* executor::preLogExecute(const char* sql, ClientConn* conn) {
    ServerObject::doCmdLog(sql ? sql : "");
    callerLogs_ = true;
    execSQL(sql, conn);
    callerLogs_ = false;
    return this;
}

} // namespace qv
