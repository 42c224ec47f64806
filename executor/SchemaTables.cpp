// The schema statements on a whole table or one of its indexes: CREATE
// [UNIQUE] INDEX, DROP, RENAME and rebuild.
#include "executor/SchemaSupport.h"

#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticTable.h"

#include <cstring>
#include <strings.h>

namespace qv {

// --- CREATE [UNIQUE] INDEX ------------------------------------------------

int32_t executor::sysIndex(ClientConn* conn) {
    ServerObject::tickOperation();
    if (!schema::schemaRight(conn))
        return statementError("Index table error: user %s does not have permission to index tables.", conn->login());
    int32_t pos = static_cast<int32_t>(keywordIndex_);
    std::string text;
    int32_t kind = nextToken(pos, text) == tok::CreateUniqueIndex ? 1 : 2;
    if (nextToken(pos, text) != tok::Label) return statementError("Index Table Error: table name expected but not found.");
    std::string tableName = schema::cutName(text);
    Table* table = schema::findTable(tableName.c_str());
    if (!table) return statementError("Index Table error: table '%s' does not exist.\n", tableName.c_str());
    if (nextToken(pos, text) != tok::Label) return statementError("Index Table Error: field name expected but not found.");
    std::string columnName = schema::cutName(text);
    if (nextToken(pos, text) != tok::End) return statementError("End expected but not found.");
    FieldDescriptor* column = table->getFieldObjectNamed(columnName.c_str());
    if (!column)
        return statementError("Index Table error: field %s does not exist in table '%s.\n", columnName.c_str(),
                              tableName.c_str());

    // The index is built from the rows while no writer changes them.
    if (!schema::lockForWrite(conn, table)) return 0;
    if (!column->isRowid()) {
        if (kind == 1 && schema::hasDuplicateKeys(table, column)) {
            schema::unlockForWrite(conn, table);
            return statementError("Index Table error: column %s holds duplicate values; no unique index made.",
                                  columnName.c_str());
        }
        bool otherKind = column->fieldIndex() && column->indexType() != kind;
        column->setIndexType(kind);
        if (otherKind)
            column->rebuildIndexes();  // an index of the new kind
        else
            column->createIndex();
    }
    // Logged before writers may change the table again (the unique check
    // above and the index are the rows as they stand now).
    logApplied();
    schema::unlockForWrite(conn, table);

    removeSysColumn(column->fieldName(), table->getTableName(), conn);
    schema::writeCatalogueRow(*this, table->getTableName(), column, conn);
    IndexControl::setIndexesSavedSinceModify(false);
    rowidString_[0] = 0;
    return 1;
}

// --- DROP -------------------------------------------------------------------

int32_t executor::sysDropTable(ClientConn* conn) {
    if (conn && conn->interTransaction())
        return statementError("You can not drop tables/views while in a transaction.");
    ServerObject::tickOperation();
    if (!schema::schemaRight(conn))
        return statementError("Drop Error: user %s does not have permission to drop tables or views.", conn->login());
    int32_t pos = static_cast<int32_t>(keywordIndex_) + 1;
    std::string text;
    if (nextToken(pos, text) != tok::Label) return statementError("Drop Error: table/view name expected but not found.");
    std::string name = schema::cutName(text);

    if (schema::findTable(name.c_str())) {
        if (schema::isSystemTable(name.c_str()) && !schema::isAdmin(conn))
            return statementError("Drop Error: user %s does not have permission to drop system tables.", conn->login());
        ServerObject::releaseSchema();
        ServerObject::wantsToChangeSchema(conn);
        schema::IntentHold hold;
        bool refused = false;
        Table* table = schema::tableForChange(name.c_str(), conn, hold, refused);
        if (!table) {
            ServerObject::releaseChangeSchema(conn);
            ServerObject::obtainSchema();
            if (refused) return 0;
            return statementError("drop error: table/view '%s' does not exists.", name.c_str());
        }
        ServerObject::lockTableList();
        ServerObject::tableList()->removeListObject(table);
        ServerObject::unlockTableList();
        table->deleteAssociatedBlobs();
        // Waiters for the dropped table's intent wake, find it gone by name
        // and give the intent back.
        Ref<Table> keep = Ref<Table>::retaining(table);
        hold.giveBack();
        FreeLock::lock();
        if (table->isPager()) static_cast<staticTable*>(table)->dropTable();
        FreeLock::unlock();
        table->release();  // the list's reference
        keep.reset();
        ServerObject::setIndexesDirty(true);
        logApplied();  // still under the exclusive lock
        ServerObject::releaseChangeSchema(conn);
        ServerObject::obtainSchema();
        dropTable(name.c_str(), conn);
        // Its rights rows and settings go with it.
        nestedExecute(("delete from _SYS_PERM where table = '" + name + "'$").c_str(), conn);
        schema::moveTableSettings(name.c_str(), nullptr);
        IndexControl::setIndexesSavedSinceModify(false);
        rowidString_[0] = 0;
        return 1;
    }

    ServerObject::lockViewList();
    QVObject* view = findView(name.c_str());
    if (!view) {
        ServerObject::unlockViewList();
        return statementError("drop error: table/view '%s' does not exists.", name.c_str());
    }
    ServerObject::viewList()->removeListObject(view);
    ServerObject::unlockViewList();
    FreeLock::lock();
    view->release();
    FreeLock::unlock();
    dropTable(name.c_str(), conn);
    ServerObject::setDirtyViewList();
    return 1;
}

// --- RENAME -----------------------------------------------------------------

int32_t executor::sysRenameTable(ClientConn* conn) {
    ServerObject::tickOperation();
    if (!schema::schemaRight(conn))
        return statementError("Rename table error: user %s does not have permission to rename tables.", conn->login());
    int32_t pos = static_cast<int32_t>(keywordIndex_) + 1;
    std::string text;
    if (nextToken(pos, text) != tok::Label) return statementError("Rename Table Error: table expected but not found.");
    std::string oldName = schema::cutName(text);
    if (nextToken(pos, text) != tok::Label)
        return statementError("Rename Table Error: new table name expected but not found.");
    std::string newName = schema::cutName(text);
    if (!schema::findTable(oldName.c_str()))
        return statementError("Rename Table error: target table '%s' does not exist.", oldName.c_str());
    if (schema::isSystemTable(oldName.c_str()) && !schema::isAdmin(conn))
        return statementError("Rename table error: user %s does not have permission to rename system tables.",
                              conn->login());
    auto taken = [&newName] {
        if (schema::findTable(newName.c_str())) return true;
        ServerObject::lockViewList();
        bool isView = findView(newName.c_str()) != nullptr;
        ServerObject::unlockViewList();
        return isView;
    };
    if (taken()) return statementError("Rename Table error: a table or view named '%s' exists already.", newName.c_str());

    bool inTransaction = conn && conn->interTransaction();
    auto backToShared = [inTransaction, conn] {
        ServerObject::releaseChangeSchema(conn);
        if (inTransaction)
            ServerObject::obtainSchemaInTransaction();
        else
            ServerObject::obtainSchema();
    };
    ServerObject::releaseSchema();
    ServerObject::wantsToChangeSchema(conn);
    // Another statement may have dropped the table, or taken the new name,
    // while the lock was free.
    Table* table = schema::findTable(oldName.c_str());
    if (!table) {
        backToShared();
        return statementError("Rename Table error: target table '%s' does not exist.", oldName.c_str());
    }
    if (taken()) {
        backToShared();
        return statementError("Rename Table error: a table or view named '%s' exists already.", newName.c_str());
    }
    table->setTableName(newName.c_str());
    logApplied();  // still under the exclusive lock
    backToShared();
    renameTable(oldName.c_str(), newName.c_str(), conn);
    // The rights rows and settings follow the table.
    nestedExecute(("update _SYS_PERM set table = '" + newName + "' where table = '" + oldName + "'$").c_str(), conn);
    schema::moveTableSettings(oldName.c_str(), newName.c_str());
    IndexControl::setIndexesSavedSinceModify(false);
    rowidString_[0] = 0;
    return 1;
}

// --- rebuild ------------------------------------------------------------------

namespace {

// Rebuilds the table of exactly name under the exclusive schema lock, which
// it gives back: 1 rebuilt, 0 failed or gone (gone sets missing).
int32_t rebuildNamed(const std::string& name, ClientConn* conn, bool& missing) {
    missing = false;
    schema::IntentHold hold;
    bool refused = false;
    Table* table = schema::tableForChange(name.c_str(), conn, hold, refused);
    int32_t answer = 0;
    if (!table) {
        missing = !refused;
    } else if (table->isPager()) {
        // The old object lives until the intent it holds is given back.
        Ref<Table> keep = Ref<Table>::retaining(table);
        answer = staticTable::rebuildTable(static_cast<staticTable*>(table));
        hold.giveBack();  // wakes waiters for the old object, who find the new one by name
    }
    // The server's own statement (no connection) keeps the lock to the
    // dispatcher's release: a release for nobody clears any wish.
    if (conn) ServerObject::releaseChangeSchema(conn);
    return answer;
}

} // namespace

int32_t executor::sysRebuildTable(ClientConn* conn) {
    ServerObject::tickOperation();
    if (!schema::schemaRight(conn))
        return statementError("error: user %s does not have permission to rebuild tables.", conn->login());
    int32_t pos = static_cast<int32_t>(keywordIndex_) + 1;
    std::string text;
    int32_t t = nextToken(pos, text);
    bool missing = false;
    if (t == tok::All) {
        // The names first: each rebuild replaces a table object.
        std::vector<std::string> names;
        QVList* tables = ServerObject::tableList();
        for (uint32_t i = 0; i < tables->count(); ++i)
            if (auto* table = static_cast<Table*>(tables->objectAt(i))) names.emplace_back(table->getTableName());
        int32_t answer = 1;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0 && conn) ServerObject::wantsToChangeSchema(conn);
            if (rebuildNamed(names[i], conn, missing) != 1 && !missing) answer = 0;
        }
        return answer;
    }
    if (t != tok::Label) return statementError("table name expected but not found.");
    std::string name = schema::cutName(text);
    if (!schema::findTable(name.c_str())) return statementError("table name '%s' but not found.", name.c_str());
    int32_t answer = rebuildNamed(name, conn, missing);
    if (missing) return statementError("table name '%s' but not found.", name.c_str());
    return answer;
}

} // namespace qv
