// The statements the dispatcher runs itself: START TRANSACTION, COMMIT,
// ROLLBACK, the three NESTED statements, ROLLBACK LOCKS, WRITE TABLES and
// the checkpoint label "cleanup".
#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"
#include "storage/InterTransaction.h"
#include "storage/Table.h"

#include <cstring>
#include <vector>

namespace qv {

int32_t runCheckpoint(ClientConn* conn);  // Dispatch.cpp

int32_t transactionStatement(executor& ex, ClientConn* conn, int32_t token) {
    InterTransaction* open = conn ? conn->interTransaction() : nullptr;
    switch (token) {
    case tok::StartTransaction:
        if (!conn) return ex.statementError("No client connection. Command ignored.");
        if (open) return ex.statementError("Transaction already started. Command ignored.");
        conn->createTransaction();
        conn->setExecutorObj(&ex);
        return 1;
    case tok::Commit: {
        int32_t answer = 1;
        if (!open) {
            answer = ex.statementError("No transaction to commit. Command ignored.");
        } else if (!open->commit()) {
            // Nothing was applied: the block could not be logged, and the
            // transaction ended as a rollback. Reporting success would lose
            // the client's changes silently.
            conn->removeAllLocks();
            answer = ex.statementError("Transaction could not be logged; it was rolled back.");
        } else {
            conn->removeAllLocks();
        }
        if (conn) conn->setExecutorObj(nullptr);
        return answer;
    }
    case tok::Rollback: {
        int32_t answer = 1;
        if (!open) {
            answer = ex.statementError("No transaction to rollback. Command ignored.");
        } else {
            open->release();  // ends it: queued changes and intents go
            conn->removeAllLocks();
        }
        if (conn) conn->setExecutorObj(nullptr);
        return answer;
    }
    case tok::NestedTransaction:
        if (!open) return ex.statementError("No transaction. Nested transaction ignored.");
        if (open->levelCount() >= InterTransaction::kMaxLevels)
            return ex.statementError("Too many nested transactions: at most %d levels can be open.",
                                     InterTransaction::kMaxLevels);
        open->addLevelMarker();
        conn->setMessage("Nested transaction started.");
        return 1;
    case tok::NestedCommit:
        if (!open) return ex.statementError("No transaction. Commit nested transaction ignored.");
        if (!open->commitLevelMarker()) return ex.statementError("No nested transaction to commit.");
        conn->setMessage("Nested transaction committed.");
        return 1;
    case tok::NestedRollback:
        if (!open) return ex.statementError("No transaction. Nested transaction ignored.");
        if (!open->rollbackLevelMarker()) return ex.statementError("No nested transaction to rollback.");
        conn->setMessage("Rolled back nested transaction.");
        return 1;
    default:
        return ex.statementError("Unrecognized command.");
    }
}

int32_t rollbackLocks(executor&, ClientConn* conn) {
    if (conn) conn->removeAllLocks();
    return 1;
}

int32_t writeTables(executor& ex, ClientConn* conn) {
    int32_t pos = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    ex.nextToken(pos, text);  // the keyword
    if (!conn || !conn->interTransaction()) return ex.statementError("You can only obtain locks within a transaction.\n");
    for (;;) {
        int32_t token = ex.nextToken(pos, text);
        if (token == tok::Label) {
            Table* found = nullptr;
            QVList* tables = ServerObject::tableList();
            for (uint32_t i = 0; i < tables->count() && !found; ++i) {
                auto* t = static_cast<Table*>(tables->objectAt(i));
                if (t && std::strcmp(t->getTableName(), text.c_str()) == 0) found = t;
            }
            if (!found) return ex.statementError("table '%s' not found\n", text.c_str());
            // A refused intent (it would close a cycle of waiters) has been
            // reported to the client by the connection.
            if (!conn->wantsToWriteLockFor(found)) return 0;
        }
        if (ex.nextToken(pos, text) != tok::Comma) break;
    }
    return 1;
}

int32_t cleanupStatement(executor& ex, ClientConn* conn) {
    // The same right as the rebuild of tables.
    if (!executor::schemaPermission(conn))
        return ex.statementError("error: user %s does not have permission to clean up the database.",
                                 conn ? conn->login() : "");
    // Every table's write intent before the exclusive lock: an open
    // transaction holds intents until its COMMIT, which needs the shared
    // lock; asking for the exclusive lock first would wait for it forever.
    const QVObject* waiter = conn ? static_cast<const QVObject*>(conn)
                                  : static_cast<const QVObject*>(ServerObject::globalObject());
    std::vector<Ref<Table>> held;
    ServerObject::lockTableList();
    QVList* list = ServerObject::tableList();
    std::vector<Ref<Table>> tables;
    for (uint32_t i = 0; i < list->count(); ++i)
        if (auto* t = static_cast<Table*>(list->objectAt(i))) tables.push_back(Ref<Table>::retaining(t));
    ServerObject::unlockTableList();
    for (Ref<Table>& t : tables) {
        if (!t->fwantsToWrite(waiter)) {
            for (Ref<Table>& h : held) h->cancelWantsToWrite();
            return ex.statementError("Can not clean up: table '%s' is claimed by a waiting writer.", t->getTableName());
        }
        held.push_back(t);
    }
    ServerObject::wantsToChangeSchema(conn);
    int32_t done = runCheckpoint(conn);
    ServerObject::releaseChangeSchema(conn);
    for (Ref<Table>& h : held) h->cancelWantsToWrite();
    if (!done) return ex.statementError("Unrecognized command.");
    return 1;
}

} // namespace qv
