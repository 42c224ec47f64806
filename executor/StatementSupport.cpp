// The shared helpers of the statement handlers.
#include "executor/StatementSupport.h"

#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "storage/InterTransaction.h"
#include "sql/InfoRoot.h"
#include "sql/XQTokenize.h"
#include "sql/tempRecord.h"
#include "storage/Table.h"

#include <cstring>
#include <string>

namespace qv {

// Finds open tables by name, rebuilds a search root in join order, tests whether a statement text
// was tokenized to its end, and tracks one statement's write intent. The intent calls go through
// the connection when there is one and straight to the table otherwise. take() sets the two flags
// giveBack() relies on, and releaseWriteLock() clears taken_, so a later giveBack() does nothing.
Ref<Table> findOpenTable(const char* name) {
    if (!name) return {};
    // Held until the match is retained, so no holder of this lock can change the list in between.
    std::lock_guard guard(ServerObject::tableListLock());
    QVList* tables = ServerObject::tableList();
    for (uint32_t i = 0; i < tables->count(); ++i) {
        auto* t = static_cast<Table*>(tables->objectAt(i));
        if (t && std::strcmp(t->getTableName(), name) == 0) return Ref<Table>::retaining(t);
    }
    return {};
}

Ref<InfoRoot> tablesInOptimizedOrder(const InfoRoot& root, std::string& missing) {
    Ref<InfoRoot> reordered = make<InfoRoot>();
    for (int32_t p = 0; const char* name = root.tableNameUsingOptOrder(p); ++p) {
        const char* alias = root.tableAliasUsingOptOrder(p);
        int32_t status = 0;
        // The first table that fails drops the partly filled root, so the caller never gets a
        // shortened table list.
        if (!reordered->storeTable(name, alias ? alias : "", &status) || status != 0) {
            missing = name;
            return {};
        }
    }
    return reordered;
}

bool textReadToEnd(std::string_view text) {
    if (text.find('$') == std::string_view::npos) return true;
    // Walk the lexer as the tokenizer does and see where it stopped.
    size_t offset = 0;
    int32_t previous = 0;
    std::string scratch;
    LexFault fault;
    for (;;) {
        int32_t consumed = 0;
        int32_t token = nextToken(text.substr(offset), consumed, scratch, &fault, previous);
        if (token <= 0) {
            size_t stop = offset + static_cast<size_t>(consumed);
            // A negative token answers true as well; false needs a stop at token 0 with text left
            // over.
            if (token < 0 || stop >= text.size()) return true;
            // A "$" with nothing but blanks after it only ends the statement
            // (the server's own statements end so): nothing is hidden.
            size_t mark = text.find_first_not_of(" \t\r\n", stop);
            // "a $ " gives true, while "a $ b" gives false because of the b.
            return mark != std::string_view::npos && text[mark] == '$' &&
                   text.find_first_not_of(" \t\r\n", mark + 1) == std::string_view::npos;
        }
        offset += static_cast<size_t>(consumed);
        previous = token;
    }
}

bool StatementIntent::take() {
    InterTransaction* t = conn_ ? conn_->interTransaction() : nullptr;
    // Read before the request below, which could itself make the table count as held.
    heldBefore_ = t && t->holdsTable(table_);
    taken_ = conn_ ? conn_->wantsToWriteLockFor(table_) : table_->fwantsToWrite(table_);
    return taken_;
}

void StatementIntent::giveBack() {
    if (!taken_ || heldBefore_) return;
    taken_ = false;
    if (conn_)
        conn_->cancelWantsToWriteFor(table_);
    else
        table_->cancelWantsToWrite();
}

bool StatementIntent::obtainWriteLock() { return conn_ ? conn_->obtainWriteLockFor(table_) : table_->fobtainWriteLock(); }

void StatementIntent::releaseWriteLock() {
    taken_ = false;
    if (conn_)
        conn_->releaseWriteLockFor(table_);
    else
        table_->releaseWriteLock();
}

int32_t ResultRows::count() const { return rows_ ? rows_->count() : 0; }
// A null or empty list gives -1, as it has no row 0 to read.
int32_t ResultRows::firstRecordLocation() const { return rows_ && rows_->count() ? rows_->recordLocation(0, 0) : -1; }

} // namespace qv
