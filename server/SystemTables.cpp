// The system tables of a new database.
//
// Each statement is written to the command log before it runs, so the next
// recovery makes the same tables again. The rights entries that follow
// them keep the user table (it holds the password digests) to "admin", and
// let only "admin" change the catalogue and the rights; everyone may read
// the catalogue and the rights.
#include "server/ServerObject.h"

#include "executor/executor.h"
#include "server/ServerState.h"
#include "storage/FieldDescriptor.h"
#include "storage/Table.h"

#include <vector>

namespace qv::server {

const std::vector<std::string>& ServerObject::systemTableStatements() {
    static const std::vector<std::string> statements{
        "create table _SYS_TABLES (tablename char(50) NOT NULL,  fieldname char(50) NOT NULL, type char(1), "
        "category char(20) NOT NULL, length int, defaultvalue varchar, notnull int, searchindex int, uniqueindex "
        "int, generate int,  description varchar) ",
        "create table _SYS_RELATIONSHIP (relationshipName char(50) NOT NULL, source_table char(50) NOT NULL, "
        "source_column char(50) NOT NULL, dest_table char(50) NOT NULL, dest_column char(50) NOT NULL, operator "
        "char(2) NOT NULL DEFAULT '=', one_to_many int NOT NULL DEFAULT 0) ",
        "create table _SYS_USERS (login char(20),  fullname char(50), usergroup char(20), password char(20)) $",
        "insert into _SYS_USERS (login, password, usergroup, fullname) values ('admin', '','admin','admin') $",
        "create table _SYS_PERM (name char(50), table char(50), p_select char(1), p_insert char(1), p_update "
        "char(1),p_delete char(1)) $",
        "GRANT admin ACCESS +siud TO _SYS_TABLES, _SYS_PERM, _SYS_USERS",
        "GRANT ALL ACCESS +s -iud TO _SYS_TABLES, _SYS_PERM",
    };
    return statements;
}

namespace {

// Runs work on a free executor of the pool under the internal "admin"
// connection and gives the executor back; false (nothing done) when none
// is free.
template <typename Work>
bool onFreeExecutor(Work&& work) {
    executor* ex = nullptr;
    {
        std::lock_guard guard(qv::ServerObject::controlLock());
        ex = ServerObject::getFreeExecutor();
    }
    if (!ex) return false;
    Ref<ClientConn> internal = ServerObject::internalConnection();
    work(*ex, internal.get());
    ServerObject::freeExecutor(ex);
    return true;
}

} // namespace

bool ServerObject::createSystemTables() {
    return onFreeExecutor([](executor& ex, ClientConn* internal) {
        for (const std::string& statement : systemTableStatements()) {
            doCmdLog(statement.c_str());
            ex.localExecute(statement.c_str(), internal);
        }
    });
}

const std::vector<std::string>& ServerObject::systemTableRemakeStatements() {
    static const std::vector<std::string> statements{
        "drop table _SYS_RELATIONSHIP ",
        "drop table _SYS_TABLES ",
        "create table _SYS_TABLES (tablename char(50) NOT NULL,  fieldname char(50) NOT NULL, type char(1) NOT NULL, "
        "category char(20) NOT NULL, length int, defaultvalue varchar, notnull int, searchindex int, uniqueindex "
        "int, generate int,  description varchar) ",
        systemTableStatements()[1],  // _SYS_RELATIONSHIP
        "delete from _SYS_TABLES ",
    };
    return statements;
}

bool ServerObject::rebuildSystemTables() {
    return onFreeExecutor([](executor& ex, ClientConn* internal) {
        // A statement that fails here only leaves its error in the message
        // log; the next one runs. localExecute logs nothing.
        for (const std::string& statement : systemTableRemakeStatements()) ex.localExecute(statement.c_str(), internal);

        // The tables as they stand now, held while their rows are written
        // (the catalogue's INSERTs look tables up under the list's lock).
        std::vector<Ref<Table>> tables;
        lockTableList();
        for (uint32_t i = 0; i < tableList()->count(); ++i)
            if (auto* t = static_cast<Table*>(tableList()->objectAt(i))) tables.push_back(Ref<Table>::retaining(t));
        unlockTableList();
        for (const Ref<Table>& t : tables) {
            for (int32_t i = 0; FieldDescriptor* c = t->getFieldObject(i); ++i)
                ex.insertSysTables(t->getTableName(), c->fieldName(), c->fieldType(), c->length(), c->defaultValue(),
                                   c->notNull(), c->indexType(), c->generateValues(), internal);
        }
    });
}

} // namespace qv::server
