// INSERT and the row ids: one new row per statement, with a generated row
// id unless the statement brings its own; the id text " SET _rowid N " that
// the server appends to the logged statement, so that a replay or a
// replication peer inserts the row with the same id; NEWID FOR, SET ID SEED
// and SET SERVER SEED.
#include "core/ClientConn.h"
#include "core/ConvertTypes.h"
#include "core/Locks.h"
#include "core/Numbers.h"
#include "core/ServerObject.h"
#include "core/Text.h"
#include "executor/StatementSupport.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"
#include "storage/FieldDescriptor.h"
#include "storage/InterTransaction.h"
#include "storage/StaticTable.h"
#include "storage/ValueRow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

namespace {

// Each statement method walks its own tokens from the keyword on with a local position, and
// returns 1 when done or 0 when refused. INSERT gathers its column and value pairs in one value
// list, and takes the table's write intent only once the whole text has been accepted. Under that
// intent it checks the values and draws the row id. The row is then either stored at once under
// the write lock or queued in the connection's open transaction. The row id text is set before
// either path uses it and is emptied again when the row is not accepted. The id and seed
// statements share the same name lookup and permission test but store no row.
constexpr size_t kNameMax = 49;
// The list's entries, the end entry and the two INSERT adds ("_lock" and
// the row id) included.
constexpr int32_t kMaxInsertColumns = InfoSrch::kSlots - 3;

// A null connection counts as administrator, and that test must stay first because the others
// dereference conn. Either the login or the group being "admin" is enough.
bool isAdmin(ClientConn* conn) {
    return !conn || std::strcmp(conn->login(), "admin") == 0 || std::strcmp(conn->group(), "admin") == 0;
}

// Values of these types are handled as zero-terminated text: keptValues measures them with strlen,
// and INSERT accepts nothing but a string token for them.
bool textType(char type) { return type == 'C' || type == 'D' || type == 'O' || type == 'T'; }

// The given values of list in a list of their own that holds only them: a
// transaction keeps each INSERT's values until it commits, and the
// statement's list has room for every slot a search may use (some 17 KB).
std::unique_ptr<ValueList> keptValues(InfoSrch& list, Table& table, ClientConn* conn) {
    auto kept = std::make_unique<ValueRow>();
    kept->setTimeStamp(list.timeStamp());
    kept->setClientConnection(conn);
    kept->setTableHook(list.getTableHook());
    for (int32_t c = 0; c < table.numFields(); ++c) {
        const unsigned char* v = list.getAdjField(c);
        // A column without a value stays absent from the copy.
        if (!v) continue;
        const char type = table.getType(c);
        // The size follows the column type: the text "abc" takes 4 bytes with its terminator, an
        // 'I' or 'L' value takes 4, and the remaining types take 8. A new column type of another
        // width needs its own case here.
        const size_t length = textType(type) ? std::strlen(reinterpret_cast<const char*>(v)) + 1
                              : (type == 'I' || type == 'L') ? 4
                                                             : 8;
        kept->setCorrectTypeField(c, v, length);
    }
    return kept;
}

} // namespace

// Writes the next id of column 0 as decimal text and returns this, or null when there is no buffer
// or no such table. An unknown table leaves the buffer as an empty string. The last parameter is
// unnamed, so the value a caller passes there has no effect.
executor* executor::newId(char* buffer, size_t size, const char* table, char) {
    if (!buffer || size == 0) return nullptr;
    buffer[0] = 0;
    Ref<Table> t = findOpenTable(table);
    if (!t) return nullptr;
    char text[kLongLongTextSize];
    std::snprintf(buffer, size, "%s", lltoa(t->uniqueRowIDForColumn(0), text));
    return this;
}

// Returns 1 when the row was stored or queued, and 0 otherwise. The column list is read completely
// before the values, so the n-th value is matched to the n-th named column by its position.
int32_t executor::sysInsertInto(ClientConn* conn) {
    setResultLength(0);
    auto values = std::make_unique<OwnedValueList>();
    InfoSrch& list = values->list();
    list.setTimeStamp(ServerObject::timeStamp());
    list.setClientConnection(conn);
    // Counted before parsing, so a refused statement advances the operation counter too.
    ServerObject::tickOperation();

    int32_t pos = static_cast<int32_t>(keywordIndex());
    std::string text;
    if (nextToken(pos, text) != tok::InsertInto) return 0;
    if (nextToken(pos, text) != tok::Label) return statementError(" insert error: table not found.");
    std::string name = limitText(text, kNameMax);
    Ref<Table> table = findOpenTable(name.c_str());
    // The cast yields null for a missing table and also for a table of another kind, so both end
    // in the same refusal.
    auto* stored = dynamic_cast<staticTable*>(table.get());
    if (!stored) return statementError("insert error: table not found. (2)");
    // The four flags stand for select, insert, update and delete, in that order. A null connection
    // skips the test.
    if (conn && !isAdmin(conn) && !table->checkPermission(conn->login(), conn->group(), 0, 1, 0, 0))
        return statementError("insert error: user %s does not have permission to insert into %s.\n", conn->login(),
                              name.c_str());
    if (nextToken(pos, text) != tok::LeftParen) return statementError(" insert error: left paren expected but not found.");

    bool rowidGiven = false, lockGiven = false;
    std::vector<int32_t> columns;
    // One flag per table field, so that a column named a second time is found without searching
    // the list.
    std::vector<char> named(static_cast<size_t>(table->numFields()), 0);
    for (;;) {
        // A label must follow the opening paren and each comma, so an empty column list or a
        // trailing comma is refused here.
        if (nextToken(pos, text) != tok::Label) return statementError("insert error: label expected but not found.");
        int32_t column = -1;
        for (int32_t c = 0; c < table->numFields(); ++c) {
            const char* f = table->getFldName(c);
            if (f && text == f) {
                column = c;
                break;
            }
        }
        if (column < 0) return statementError("insert error: field '%s' not found in table list.\n", text.c_str());
        if (named[static_cast<size_t>(column)]) return statementError("insert error: field '%s' named twice.", text.c_str());
        named[static_cast<size_t>(column)] = 1;
        // Tested before the entry is written. At the limit the named columns fill entries 0 to
        // kSlots - 4, which leaves kSlots - 3 and kSlots - 2 for the added values and kSlots - 1
        // for the end entry.
        if (static_cast<int32_t>(columns.size()) >= kMaxInsertColumns)
            return statementError("insert error: too many columns (%d at most).", kMaxInsertColumns);
        if (column == 0) rowidGiven = true;
        if (column == 1) lockGiven = true;
        // Entry n of the list gets the type and the table column of the n-th name; its value
        // follows when VALUES is read.
        list.setFtype(static_cast<int32_t>(columns.size()), table->getType(column));
        list.setFieldMatch(static_cast<int32_t>(columns.size()), column);
        columns.push_back(column);
        int32_t t = nextToken(pos, text);
        if (t == tok::RightParen) break;
        if (t != tok::Comma) return statementError("insert error: comma expected but not found.");
    }
    if (nextToken(pos, text) != tok::Values) return statementError(" insert error: 'values' statement expected but not found.");
    if (nextToken(pos, text) != tok::LeftParen) return statementError(" insert error: left paren expected but not found.");
    size_t valueCount = 0;
    for (;;) {
        int32_t t = nextToken(pos, text);
        // Surplus values are read but not stored, because columns has no element for them. With
        // two columns and three values the third is only counted, and the comparison after the
        // loop refuses 3 against 2.
        if (valueCount < columns.size()) {
            char type = table->getType(columns[valueCount]);
            if (textType(type) && t != tok::String) return statementError("insert error: STRING expected but not found\n");
            // Columns that are not text also take a quoted value, so '12' is as good as 12
            // provided the conversion check below can read it.
            if (!textType(type) && t != tok::String && t != tok::Integer && t != tok::Float)
                return statementError("insert error: VALUE expected but not found\n");
            // The result is null for a readable value; otherwise it names the expected kind for
            // the message.
            if (const char* kind = ConvertTypes::unreadableAs(type, text.c_str()))
                return statementError("insert error: value '%s' of field '%s' is not a %s that can be read.",
                                      text.c_str(), table->getFldName(columns[valueCount]), kind);
            list.setField(static_cast<int32_t>(valueCount), text.c_str());
        }
        ++valueCount;
        t = nextToken(pos, text);
        if (t == tok::RightParen) break;
        if (t != tok::Comma) return statementError("insert error: comma expected but not found in data.");
    }
    if (valueCount != columns.size()) return statementError("insert error: field/data mismatch.");

    int32_t t = nextToken(pos, text);
    // This is the form in which a logged statement brings its id back. It is refused when the
    // column list already named the row id, since the row would then have two.
    if (t == tok::Set) {
        if (nextToken(pos, text) != tok::Label) return statementError("insert error: label expected but not found in SET.");
        if (text != "_rowid") return statementError("insert error: invalid label found in SET.");
        if (rowidGiven) return statementError("insert error: field '%s' named twice.", "_rowid");
        if (nextToken(pos, text) != tok::Integer)
            return statementError("insert error: integer expected but not found in SET.");
        // This form of setField takes a table column number, here 0 for the row id, while the
        // two-argument form above takes an entry number.
        list.setField(0, table->getType(0), text.c_str());
        rowidGiven = true;
        t = nextToken(pos, text);
    }
    // The logged text is the text the tokenizer read: a "$" would hide
    // what follows it (the appended row id among it) from a replay.
    if (t != tok::End || !textReadToEnd(sqlData()))
        return statementError("insert error: extra characters at end of sql command.");
    // Column 1 gets "U" unless the statement named it.
    if (!lockGiven) list.setField(1, table->getType(1), "U");

    // Nothing above holds the intent, so those refusals simply return. Once take has succeeded, a
    // failure must call giveBack, or releaseWriteLock if the write lock was obtained.
    StatementIntent intent(conn, table.get());
    if (!intent.take()) return statementError("insert failed because deadlock was detected\n");
    // The checks read the unique indexes: only while the intent keeps every
    // other writer out is no index changing under them, and does a value
    // found free stay free until this row is stored.
    if (!stored->checkValues(&list, true, nullptr, conn)) {
        intent.giveBack();
        return 0;
    }

    InterTransaction* transaction = conn ? conn->interTransaction() : nullptr;
    // Clears the text first, so that a row id left by an earlier statement is not attached to one
    // that brings its own.
    setRowidString("");
    if (!rowidGiven) {
        char id[kLongLongTextSize];
        // Drawn after the checks, so a row they refuse uses up no id.
        newId(id, sizeof id, name.c_str(), transaction ? 0 : 1);
        list.setField(0, table->getType(0), id);
        char rowid[64];
        // Id 42 gives " SET _rowid 42 ", which the SET branch above reads on a replay. The fixed
        // part and a 64-bit decimal with its sign need at most 34 bytes, terminator included.
        std::snprintf(rowid, sizeof rowid, " SET _rowid %s ", id);
        setRowidString(rowid);
    }
    // Placed at count(), so it has to come after the last value was added; an entry added later
    // would lie behind the end mark.
    list.setFieldMatch(static_cast<int32_t>(list.count()), InfoSrch::kEndMark);

    if (transaction) {
        // The copy must be made before values is released, because list is a reference into it.
        // Neither may be used after the reset.
        std::unique_ptr<ValueList> kept = keptValues(list, *table, conn);
        FreeLock::lock();
        values.reset();
        FreeLock::unlock();
        InterTransChange* change = InterTransChange::newWithRecords({}, transaction, InterTransChange::kInsert,
                                                                    std::move(kept), sqlData(), stored, rowidString());
        // Only a failed change gives the intent back here; a queued one still has its commit
        // ahead.
        if (!change) {
            intent.giveBack();
            setRowidString("");
            return 0;
        }
    } else {
        if (!intent.obtainWriteLock()) {
            intent.giveBack();
            setRowidString("");
            return statementError("insert error: the table could not be locked for writing.");
        }
        staticRecord* added = stored->addRecord(&list);
        // Called while the write lock is still held, so no other writer's change to this table can
        // fall between storing the row and this call. The row id text must already be set.
        if (added) logApplied();
        intent.releaseWriteLock();
        FreeLock::lock();
        values.reset();
        FreeLock::unlock();
        // The lock is gone by now, so added is only tested for null and not dereferenced.
        if (!added) {
            setRowidString("");
            return statementError("insert error: the row could not be stored.");
        }
    }
    setRowsChanged(1);
    return 1;
}

// Answers with one row of one column that holds the new id. No row is stored, so the id is used up
// whether or not an INSERT follows.
int32_t executor::sysNewId(ClientConn* conn) {
    int32_t pos = static_cast<int32_t>(keywordIndex());
    std::string text;
    if (nextToken(pos, text) != tok::NewIdFor) return 0;
    if (nextToken(pos, text) != tok::Label) {
        std::fputs("new id error: a table name was expected but was not found.\n", stdout);
        return 0;
    }
    std::string name = limitText(text, kNameMax), column = "_rowid";
    // The column name is optional; without one the id is drawn for "_rowid".
    if (nextToken(pos, text) == tok::Label) column = limitText(text, kNameMax);
    Ref<Table> table = findOpenTable(name.c_str());
    if (!table) return 0;
    // A new id is a value of the table's: it takes the insert right.
    if (conn && !isAdmin(conn) && !table->checkPermission(conn->login(), conn->group(), 0, 1, 0, 0))
        return statementError("newid error: user %s does not have permission to insert into %s.\n", conn->login(),
                              name.c_str());
    int32_t field = 0;
    for (int32_t c = 0; c < table->numFields(); ++c) {
        const char* f = table->getFldName(c);
        if (f && column == f) {
            field = c;
            break;
        }
    }
    StatementIntent intent(conn, table.get());
    if (!intent.take()) return statementError("newid failed because deadlock was detected\n");
    int64_t value = table->uniqueRowIDForColumn(field);
    // The intent is needed only while the id is drawn, so it is given back before the result is
    // built.
    intent.giveBack();
    // The seed advanced: the operation counter says so, so that the seed is
    // saved and a restart never hands the value out again.
    ServerObject::tickOperation();
    char decimal[kLongLongTextSize];
    lltoa(value, decimal);
    // The id goes out as decimal text in a 'C' column.
    beginResult({ResultColumn{name, column, 'C'}}, 1);
    beginRow();
    putText(decimal);
    endResult();
    setRowsChanged(1);
    return 1;
}

// Reads a text such as SET ID SEED 500 FOR orders.id: 500 becomes the seed, orders the table and
// id the column, with the period as a token of its own. The insert right is enough, as for NEWID.
// No write intent is taken, only the table's mutex around the assignment.
int32_t executor::sysUpdateSeed(ClientConn* conn) {
    ServerObject::tickOperation();
    int32_t pos = static_cast<int32_t>(keywordIndex());
    std::string text;
    if (nextToken(pos, text) != tok::SetIdSeed) return 0;
    if (nextToken(pos, text) != tok::Integer) return statementError("SET ID SEED n FOR table.column: seed value not found.");
    int64_t seed = std::atoll(text.c_str());
    if (nextToken(pos, text) != tok::For) return statementError("SET ID SEED n FOR table.column: FOR keyword not found.");
    if (nextToken(pos, text) != tok::Label) return statementError("SET ID SEED n FOR table.column: table name not found.");
    std::string name = limitText(text, kNameMax);
    if (nextToken(pos, text) != tok::Period)
        return statementError("SET ID SEED n FOR table.column: period not found after table.");
    if (nextToken(pos, text) != tok::Label) return statementError("SET ID SEED n FOR table.column: column name not found.");
    std::string column = limitText(text, kNameMax);
    Ref<Table> table = findOpenTable(name.c_str());
    if (!table) return statementError("SET ID SEED n FOR table.column: table '%s' not found.", name.c_str());
    if (conn && !isAdmin(conn) && !table->checkPermission(conn->login(), conn->group(), 0, 1, 0, 0))
        return statementError("SET ID SEED n FOR table.column: user %s does not have permission to insert into %s.",
                              conn->login(), name.c_str());
    FieldDescriptor* field = table->getFieldObjectNamed(column.c_str());
    if (!field) return statementError("SET ID SEED n FOR table.column: column '%s' not found.", column.c_str());
    {
        // Seeds advance under the table's mutex (uniqueRowIDForColumn).
        std::lock_guard guard(table->controlLock());
        field->setRowSeed(seed);
    }
    return 1;
}

// The server seed belongs to no table, so there is no table right to test and administrator
// standing is required instead. A null connection passes, as isAdmin accepts it.
int32_t executor::sysServerSeed(ClientConn* conn) {
    ServerObject::tickOperation();
    int32_t pos = static_cast<int32_t>(keywordIndex());
    std::string text;
    if (nextToken(pos, text) != tok::SetServerSeed) return 0;
    if (!isAdmin(conn)) return statementError("Set Server Seed: only an administrator may set the server seed.");
    if (nextToken(pos, text) != tok::Integer) return statementError("Set Server Seed: number expected but not found.");
    ServerObject::setServerID(std::atoi(text.c_str()));
    return 1;
}

} // namespace qv
