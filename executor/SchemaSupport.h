// What the schema statements share: table lookups, the schema right, the
// trade of the exclusive schema lock for the shared one before catalogue
// statements, the wait for another connection's write intent, and the
// column checks that a new index or rule needs.
#pragma once

#include "core/QVObject.h"
#include "storage/Table.h"

#include <cstdint>
#include <string>

namespace qv {

class ClientConn;
class executor;
class FieldDescriptor;

namespace schema {

// Names of tables, views and columns hold at most 49 characters.
std::string cutName(const std::string& text);

// The open table of exactly name (or of name in any case), or nullptr.
Table* findTable(const char* name);
Table* findTableAnyCase(const char* name);

bool isAdmin(ClientConn* conn);
// System tables ("_SYS_..."): only an administrator drops, renames or
// alters them.
bool isSystemTable(const char* name);

// The schema right: no connection (the server's own work) and "admin" as
// login or group always pass; otherwise the insert right on _SYS_TABLES.
// Without _SYS_TABLES nobody else passes (the right cannot be checked).
bool schemaRight(ClientConn* conn);

// Under the exclusive schema lock: the table of exactly name, with the
// write intent free for the statement. When another connection holds the
// intent, the lock is given up while conn waits for the intent (held is
// then set, and must be given back by the caller: giveBackIntent), the lock
// is taken again and the table looked up again by name, since it may have
// been dropped or replaced meanwhile. nullptr when the table is gone, or
// (refused set) when the intent cannot be awaited; a deadlock refusal has
// been reported to the client already.
struct IntentHold {
    Ref<Table> table;       // the table whose intent conn holds, kept alive
    ClientConn* conn = nullptr;
    bool held = false;
    ~IntentHold() { giveBack(); }
    void giveBack();
};
Table* tableForChange(const char* name, ClientConn* conn, IntentHold& hold, bool& refused);

// The exclusive schema lock is given back and the shared one taken (a
// statement of the server's own, without a connection, keeps the exclusive
// lock: its release could not be told from another's). The nested
// catalogue statements then run under the shared lock, never waiting behind
// a change that waits for them. leaveShared gives the shared lock back.
struct SharedTrade {
    ClientConn* conn = nullptr;
    bool shared = false;
    void trade(ClientConn* c);
    ~SharedTrade();
};

// The write intent and write lock of a table for the statement's
// connection (the server's own work without one waits as the server). With
// an open transaction the intent is the transaction's, kept to its end.
bool lockForWrite(ClientConn* conn, Table* table);
void unlockForWrite(ClientConn* conn, Table* table);

// Whether two rows of the column would share a key of its unique index.
bool hasDuplicateKeys(Table* table, FieldDescriptor* column);
// Whether a row holds NULL in the column.
bool holdsNull(Table* table, FieldDescriptor* column);

// A string, integer or float token: what DEFAULT and SET take.
bool isLiteral(int32_t token);
// Releases the column descriptions of a working list (under FreeLock).
void freeColumns(QVList& list);

// The catalogue row of one column, from its present fields.
void writeCatalogueRow(executor& ex, const char* table, FieldDescriptor* column, ClientConn* conn);

// The per-table settings of database.defaults ("<table>.<label>"): moved
// to a new table name, or removed (to nullptr).
void moveTableSettings(const char* from, const char* to);

} // namespace schema
} // namespace qv
