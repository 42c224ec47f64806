// What the schema statements share, the nested run of their own statements,
// the catalogue rows of _SYS_TABLES, the column-definition parser and
// CREATE TABLE.
#include "executor/SchemaSupport.h"

#include "core/ClientConn.h"
#include "core/ConvertTypes.h"
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "core/XQDefaults.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"
#include "storage/FieldDescriptor.h"
#include "storage/FieldIndex.h"
#include "storage/InterTransaction.h"
#include "storage/StaticTable.h"
#include "storage/StaticRecord.h"
#include "storage/StoredValue.h"
#include "storage/XQEnumerator.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unordered_set>

namespace qv {

namespace schema {

// Carries out CREATE TABLE and holds what schema statements share: finding tables by name,
// checking rights, taking write intents and locks, and parsing column definitions. The catalogue
// _SYS_TABLES is an ordinary table to this code, changed by SQL text that is built here and run
// through nestedExecute on the same executor. That run borrows the executor's parser state, so the
// state is saved before it and put back after it. CREATE TABLE parses its columns into
// descriptors, builds the table, adds it to the table list and logs the statement; only then does
// it trade the exclusive schema lock for the shared one and write a catalogue row per column.
std::string cutName(const std::string& text) {
    return text.size() < Table::kNameSize ? text : text.substr(0, Table::kNameSize - 1);
}

// Compares with case and returns the list's pointer without adding a reference or locking the
// list, so the caller must keep the table from going away while using it.
Table* findTable(const char* name) {
    QVList* tables = ServerObject::tableList();
    for (uint32_t i = 0; i < tables->count(); ++i) {
        auto* t = static_cast<Table*>(tables->objectAt(i));
        if (t && std::strcmp(t->getTableName(), name) == 0) return t;
    }
    return nullptr;
}

// CREATE TABLE checks with this one, so "Orders" is refused where "orders" exists, although
// findTable would tell the two apart.
Table* findTableAnyCase(const char* name) {
    QVList* tables = ServerObject::tableList();
    for (uint32_t i = 0; i < tables->count(); ++i) {
        auto* t = static_cast<Table*>(tables->objectAt(i));
        if (t && strcasecmp(t->getTableName(), name) == 0) return t;
    }
    return nullptr;
}

// No connection means the server's own work, which has every right. Otherwise either the login or
// the group must be exactly "admin".
bool isAdmin(ClientConn* conn) {
    return !conn || std::strcmp(conn->login(), "admin") == 0 || std::strcmp(conn->group(), "admin") == 0;
}

bool isSystemTable(const char* name) { return std::strncmp(name, "_SYS_", 5) == 0; }

// For a user who is not an admin, the right to change the schema is read from the permissions on
// the catalogue table; without a catalogue the answer is no.
bool schemaRight(ClientConn* conn) {
    if (isAdmin(conn)) return true;
    Table* catalogue = findTable("_SYS_TABLES");
    return catalogue && catalogue->checkPermission(conn->login(), conn->group(), 0, 1, 0, 0) != nullptr;
}

// May be called repeatedly, as held is cleared first. The intent is cancelled before the reference
// is dropped, because that reference may be the last one keeping the table alive.
void IntentHold::giveBack() {
    if (!held) return;
    held = false;
    if (conn)
        conn->cancelWantsToWriteFor(table.get());
    else
        table->cancelWantsToWrite();
    table.reset();
}

// Finds the table and makes sure that its write intent is free or held in `hold`. The caller must
// hold the exclusive schema lock, which is released and taken again around a wait. On null,
// `refused` tells a wait that was impossible or denied from the other cases: no such table, or one
// still not writable after the last round.
Table* tableForChange(const char* name, ClientConn* conn, IntentHold& hold, bool& refused) {
    refused = false;
    Table* t = findTable(name);
    // A few rounds at most: each round waits for a table that was then
    // replaced under the same name.
    for (int round = 0; t && round < 8; ++round) {
        // After a wait the name has been looked up again. The same object means the intent is on
        // the right table; a different one means the table was replaced, so the old intent is
        // given back and the new table is tried.
        if (hold.held && hold.table.get() == t) return t;
        hold.giveBack();
        if (t->modifySchemaCanWrite()) return t;
        if (!conn) {
            // The server's own work has nobody to wait as.
            refused = true;
            return nullptr;
        }
        // The reference keeps the table alive while the schema lock is released. It also keeps its
        // address from being reused, on which the pointer comparison above depends.
        hold.table = Ref<Table>::retaining(t);
        hold.conn = conn;
        // The schema lock is not kept during the wait, so other statements can go on, and may even
        // drop or replace this table.
        ServerObject::releaseChangeSchema(conn);
        bool claimed = conn->wantsToWriteLockFor(t);
        ServerObject::wantsToChangeSchema(conn);
        if (!claimed) {
            // No intent was obtained, so only the reference is dropped; giveBack would do nothing
            // while held is false.
            hold.table.reset();
            refused = true;
            return nullptr;
        }
        hold.held = true;
        t = findTable(name);
    }
    // The lookup at the end of the last round has not been compared yet, so a successful eighth
    // wait is recognised here.
    if (t && hold.held && hold.table.get() == t) return t;
    hold.giveBack();
    return t && t->modifySchemaCanWrite() ? t : nullptr;
}

// The exclusive lock is released before the shared one is asked for, so work that needs the
// exclusive lock must be finished before this call. A second call, or one without a connection,
// does nothing.
void SharedTrade::trade(ClientConn* c) {
    if (!c || shared) return;
    conn = c;
    ServerObject::releaseChangeSchema(c);
    if (c->interTransaction())
        ServerObject::obtainSchemaInTransaction();
    else
        ServerObject::obtainSchema();
    shared = true;
}

// Only a lock that trade really took is released, so an object that never traded can go out of
// scope on any path.
SharedTrade::~SharedTrade() {
    if (shared) ServerObject::releaseSchema();
}

namespace {
// The waiter identity of the server's own work on a table's intent.
QVObject& serverWaiter() {
    // Made on first use and the same object on every call, so all of the server's own work waits
    // under one identity.
    static QVObject waiter;
    return waiter;
}
} // namespace

// Takes the intent first and the write lock second. If the lock fails the intent is given back, so
// false leaves nothing held. After true, call unlockForWrite with the same connection, since that
// selects the matching release.
bool lockForWrite(ClientConn* conn, Table* table) {
    if (conn) {
        if (!conn->wantsToWriteLockFor(table)) return false;
        if (conn->obtainWriteLockFor(table)) return true;
        conn->cancelWantsToWriteFor(table);
        return false;
    }
    if (!table->fwantsToWrite(&serverWaiter())) return false;
    if (table->fobtainWriteLock()) return true;
    table->cancelWantsToWrite();
    return false;
}

void unlockForWrite(ClientConn* conn, Table* table) {
    // An open transaction keeps the intent to its end (it gives it back
    // then); giving it back here would let its end clear another's.
    if (conn && conn->interTransaction())
        table->releaseWriteLockKeepIntent();
    else if (conn)
        conn->releaseWriteLockFor(table);
    else
        table->releaseWriteLock();
}

// Compares the key texts that FieldIndex makes and not the stored bytes, so two values count as
// equal when their keys are. Values 5, 7, 5 end the scan at the third row. Null values are not
// skipped. The set keeps a copy of each different key, so memory grows with the table.
bool hasDuplicateKeys(Table* table, FieldDescriptor* column) {
    StaticList* list = table->getElementList();
    if (!list) return false;
    Ref<FieldIndex> keys = FieldIndex::make(true);
    if (!keys) return false;
    keys->setFieldObject(column);
    keys->setFieldType(column->fieldType());
    std::unordered_set<std::string> seen;
    Ref<XQEnumerator> rows = XQEnumerator::startEnumerationFor(list);
    char key[FieldIndex::kKeySize];
    int32_t n = column->fieldLocation();
    while (staticRecord* row = rows->nextObject()) {
        keys->getStringValueOf(row->getField(n), key);
        // insert reports false in `second` when the key was there before. The set holds its own
        // copy, so the key buffer can be reused for the next row.
        if (!seen.insert(key).second) return true;
    }
    return false;
}

// Stops at the first null, judged by the column's type. A table without an element list counts as
// holding none.
bool holdsNull(Table* table, FieldDescriptor* column) {
    StaticList* list = table->getElementList();
    if (!list) return false;
    Ref<XQEnumerator> rows = XQEnumerator::startEnumerationFor(list);
    int32_t n = column->fieldLocation();
    while (staticRecord* row = rows->nextObject())
        if (isNullValue(column->fieldType(), row->getField(n))) return true;
    return false;
}

bool isLiteral(int32_t token) { return token == tok::String || token == tok::Integer || token == tok::Float; }

// Descriptors are released under FreeLock here, as is the single replaced column in getColumnSpec.
void freeColumns(QVList& list) {
    FreeLock::lock();
    list.freeObjects();
    FreeLock::unlock();
}

void writeCatalogueRow(executor& ex, const char* table, FieldDescriptor* c, ClientConn* conn) {
    ex.insertSysTables(table, c->fieldName(), c->fieldType(), c->length(), c->defaultValue(), c->notNull(),
                       c->indexType(), c->generateValues(), conn);
}

void moveTableSettings(const char* from, const char* to) {
    XQDefaults* settings = ServerObject::defaultObject();
    if (!settings) return;
    // The dot belongs to the prefix: without it, moving the settings of "ord" would also catch
    // those of "orders".
    std::string prefix = std::string(from) + ".";
    if (to)
        settings->movePrefix(prefix.c_str(), (std::string(to) + ".").c_str());
    else
        settings->movePrefix(prefix.c_str(), nullptr);
}

} // namespace schema

// --- Views by name ---------------------------------------------------------

namespace {
// Views are plain QVObjects to this code, so their names are read through this function. Until
// setViewName has stored one, findView finds no view.
std::atomic<executor::ViewName> viewNameHook{nullptr};
} // namespace

void executor::setViewName(ViewName viewName) { viewNameHook.store(viewName); }

// The view list is not locked here; the caller does that and must not use the returned pointer
// after unlocking, unless something else keeps the view alive.
QVObject* executor::findView(const char* name) {
    ViewName named = viewNameHook.load();
    if (!named) return nullptr;
    QVList* views = ServerObject::viewList();
    for (uint32_t i = 0; i < views->count(); ++i) {
        QVObject* v = views->objectAt(i);
        const char* text = v ? named(v) : nullptr;
        if (text && std::strcmp(text, name) == 0) return v;
    }
    return nullptr;
}

// --- The nested run ---------------------------------------------------------

executor* executor::nestedExecute(const char* sql, ClientConn* conn) {
    // The running statement's state, put back afterwards: a statement error
    // of the running statement must name its own token, and its parser may
    // read on.
    TokenList outerTokens = std::move(tokenList_);
    std::string outerData = std::move(data_);
    uint32_t outerToken = currentToken_;
    uint32_t outerPos = currentPos_;
    uint32_t outerKeyword = keywordIndex_;
    int32_t outerRows = rowsChanged_;
    int32_t outerLength = resultLength_;
    ClientConn* outerConn = clientConnectionObject_;
    // Outside the transaction: the running statement is the unit that is
    // queued or logged; its own statements are part of it.
    InterTransaction* open = conn ? conn->interTransaction() : nullptr;
    // Detached only for the nested run and attached again straight after it, whether the run
    // succeeded or not.
    if (open) conn->setTransaction(nullptr);
    ++depth_;  // a nested run whatever depth the caller runs at
    int32_t done = execSQL(sql, conn);
    --depth_;
    if (open) conn->setTransaction(open);
    // Must be worked out before rowsChanged_ gets its outer value back. A null return therefore
    // means either a failed statement or one that changed no rows.
    bool changed = done == 1 && rowsChanged_ != 0;
    // The nested statement's tokens are released before the outer list is moved back into their
    // place.
    releaseTokens();
    tokenList_ = std::move(outerTokens);
    data_ = std::move(outerData);
    currentToken_ = outerToken;
    currentPos_ = outerPos;
    keywordIndex_ = outerKeyword;
    rowsChanged_ = outerRows;
    resultLength_ = outerLength;
    clientConnectionObject_ = outerConn;
    // Cleared instead of restored, unlike the fields above. CREATE TABLE calls logApplied before
    // its first nested run.
    logquiry_ = 0;
    return changed ? this : nullptr;
}

// --- Catalogue rows ---------------------------------------------------------

namespace {

// The catalogue's one-character type code of a column type code.
char catalogueType(char type) {
    // Type 'C' has no case of its own, so char columns are recorded as '*', as is any code not
    // listed.
    switch (type) {
    case '!': return '!';
    case 'D': return 'D';
    case 'F': return 'd';
    case 'I': return 'i';
    case 'L': return 'l';
    case 'M': return '$';
    case 'O': return '@';
    case 'Q': return 'Q';
    case 'T': return 'T';
    default: return '*';
    }
}

// A text as the inside of a quoted literal: backslash and quote escaped.
std::string quoted(const char* text) {
    // The text it's becomes it\'s, so the quote no longer ends the literal when the nested
    // statement is parsed.
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\' || *p == '\'') out.push_back('\\');
        out.push_back(*p);
    }
    return out;
}

} // namespace

// A column that is NOT NULL, has index type 1 and default 0 gets the description "NOT NULL,
// UNIQUE, DEFAULT '0'", with searchindex 0 and uniqueindex 1. The return value is this object even
// if the insert failed, so it says nothing about success.
executor* executor::insertSysTables(const char* table, const char* field, char type, int32_t length,
                                    const char* defaultValue, int32_t notNull, int32_t indexType,
                                    int32_t generateValues, ClientConn* conn) {
    // A missing default and an empty one are both stored as an empty defaultvalue; only the
    // description shows the difference, as it names a DEFAULT just for the second.
    std::string value = defaultValue ? defaultValue : "";
    std::string description;
    auto part = [&description](const std::string& text) {
        if (!description.empty()) description += ", ";
        description += text;
    };
    if (notNull) part("NOT NULL");
    if (indexType == 1) part("UNIQUE");
    if (indexType == 2) part("INDEX");
    // The quotes put around the default here are escaped later, when the whole description passes
    // through quoted.
    if (defaultValue) part("DEFAULT '" + value + "'");
    std::string sql = "insert into _SYS_TABLES (tablename, fieldname, type, length, description, defaultvalue, "
                      "notnull, searchindex, uniqueindex, generate, category) values ('";
    sql += table;
    sql += "', '";
    sql += field;
    sql += "', '";
    sql += catalogueType(type);
    sql += "', " + std::to_string(length) + ", '" + quoted(description.c_str()) + "', '" + quoted(value.c_str()) +
           "', " + std::to_string(notNull ? 1 : 0) + ", " + std::to_string(indexType == 2 ? 1 : 0) + ", " +
           std::to_string(indexType == 1 ? 1 : 0) + ", " + std::to_string(generateValues ? 1 : 0) + ", 'TABLE')$";
    nestedExecute(sql.c_str(), conn);
    return this;
}

// Both names are needed in the condition, since a column of the same name may exist in other
// tables.
executor* executor::removeSysColumn(const char* column, const char* table, ClientConn* conn) {
    std::string sql = std::string("delete from _SYS_TABLES where tablename = '") + table + "' and fieldname = '" +
                      column + "'$";
    nestedExecute(sql.c_str(), conn);
    return this;
}

// Changes the name in the catalogue rows only, one row for each column; the table object is not
// touched here.
executor* executor::renameTable(const char* oldName, const char* newName, ClientConn* conn) {
    std::string sql =
        std::string("update _SYS_TABLES set tablename='") + newName + "' where tablename='" + oldName + "'$";
    nestedExecute(sql.c_str(), conn);
    return this;
}

// Removes the table's catalogue rows only. The table's files go through the dropTable method of
// the table object, which CREATE TABLE calls when it fails.
executor* executor::dropTable(const char* table, ClientConn* conn) {
    std::string sql = std::string("delete from _SYS_TABLES where tablename = '") + table + "'$";
    nestedExecute(sql.c_str(), conn);
    return this;
}

// --- The column-definition parser ------------------------------------------

namespace {

// The length is the one a column gets when its definition gives none. Only type 'C' lets the
// definition replace it.
struct TypeWord {
    const char* word;
    char type;
    int32_t length;
};

// Several words share one type, so the word itself is lost: a smallint becomes the same 'I' column
// of length 4 as an int.
constexpr TypeWord kTypeWords[] = {
    {"char", 'C', 256},   {"varchar", 'C', 256}, {"varchar2", 'C', 256}, {"int", 'I', 4},
    {"integer", 'I', 4},  {"smallint", 'I', 4},  {"float", 'F', 8},      {"double", 'F', 8},
    {"time", 'T', 15},    {"date", 'D', 15},     {"long", 'L', 4},       {"number", 'L', 4},
    {"object", 'O', 10},  {"money", 'M', 8},     {"longlong", 'Q', 8},   {"datetime", '!', 8},
};

// Ignores case. The pointer leads into the constant table and stays valid; null means an unknown
// word.
const TypeWord* typeWord(const std::string& text) {
    for (const TypeWord& w : kTypeWords)
        if (strcasecmp(w.word, text.c_str()) == 0) return &w;
    return nullptr;
}

} // namespace

// Reads definitions from behind the opening bracket. On 1 the list holds the descriptors, which
// the caller must free, and pos stands so that the next token read is the one that ended the list.
// On 0 the error has been reported and the list already freed.
int32_t executor::getColumnSpec(QVList* list, int32_t& pos, ClientConn*) {
    std::string text;
    // The message goes through "%s", so a percent sign in it is never read as a format. The 0 lets
    // callers report and return in one statement.
    auto fail = [&](const char* message) {
        statementError("%s", message);
        schema::freeColumns(*list);
        return 0;
    };
    for (;;) {
        if (nextToken(pos, text) != tok::Label) return fail(" create error: field name expected but not found.");
        std::string name = schema::cutName(text);
        // An older name of a hidden column ("id" for "_rowid") would be left
        // out of the table silently, and statements naming it would then
        // reach the hidden column or nothing: refused. A hidden column's own
        // name is still left out, as lists that copy a whole table give them.
        int32_t hidden = Table::isRequiredField(name.c_str());
        if (hidden >= 0 && name != Table::getRequiredField(hidden)) {
            statementError(" create error: column name '%s' is reserved for the hidden column '%s'.", name.c_str(),
                           Table::getRequiredField(hidden));
            schema::freeColumns(*list);
            return 0;
        }
        // A repeated name replaces the earlier column, which moves to the end.
        for (uint32_t i = list->count(); i-- > 0;) {
            auto* old = static_cast<FieldDescriptor*>(list->objectAt(i));
            if (old && name == old->fieldName()) {
                // The walk runs from the end, so a removal shifts only entries already looked at.
                // For "a int, b int, a float" the list ends as b, a.
                list->removeObjectAt(i);
                FreeLock::lock();
                old->release();
                FreeLock::unlock();
            }
        }
        int32_t t = nextToken(pos, text);
        // "int(10)": the tokenizer reads "INT(" as the function's token; the
        // column type is int and the "(" is read.
        bool intCall = t == tok::FnInt;
        if (t != tok::Label && !intCall)
            return fail(" create error: field type not found (char(n), int, long, longlong, float, money, object, "
                        "date, datetime or time).");
        // For the function token the text is not the plain type word, so "int" is looked up
        // directly.
        const TypeWord* w = intCall ? typeWord("int") : typeWord(text);
        if (!w)
            return fail(" create error: field type not found (char(n), varchar, int, long, longlong, float, money, "
                        "datetime, date, or time).");
        auto* column = new FieldDescriptor;
        column->setFieldName(name.c_str());
        column->setFieldType(w->type);
        column->setLength(w->length);
        // In the list from here on, so a later fail frees this column together with the others.
        list->addObject(column);

        // The function token has already consumed the bracket, so it is supplied here instead of
        // being read.
        t = intCall ? tok::LeftParen : nextToken(pos, text);
        if (w->type == 'C' && t == tok::LeftParen) {
            if (nextToken(pos, text) != tok::Integer)
                return fail(" create error: char requires '(n)' where n is the length.");
            long n = std::strtol(text.c_str(), nullptr, 10);
            if (nextToken(pos, text) != tok::RightParen)
                return fail(" create error: char requires '(n)' where n is the length.");
            // A char column holds at most 256 characters in its record.
            if (n < 0 || n > FieldDescriptor::kDefaultLength)
                return fail(" create error: char length must lie from 1 to 256.");
            // char(20) gives length 20, while char(0) keeps the 256 from the type word.
            if (n != 0) column->setLength(static_cast<int32_t>(n));
            t = nextToken(pos, text);
        } else if (t == tok::LeftParen) {
            // For other types the bracket is read and dropped: number(10,2) stays an 'L' column of
            // length 4. The first closing bracket ends it.
            for (;;) {
                t = nextToken(pos, text);
                if (t == tok::End) return fail(" create error: ')' expected but not found.");
                if (t == tok::RightParen) break;
            }
            t = nextToken(pos, text);
        }
        if (t == tok::Not) {
            int32_t back = pos;
            // The word null arrives as a string token holding a single newline, the same text that
            // marks a stored null.
            if (nextToken(pos, text) == tok::String && text == "\n") {
                column->setNotNull(1);
                t = nextToken(pos, text);
            } else {
                // Steps back onto the NOT token and ends the definition normally. The caller then
                // reads NOT where it expects the closing bracket and reports the error.
                pos = back - 1;
                return 1;
            }
        } else if (t == tok::String && text == "\n") {
            // A plain "null" is accepted and changes nothing.
            t = nextToken(pos, text);
        }
        // The parts have a fixed order: null rule, index, default. Written otherwise, "default 1
        // unique" ends the definition at "unique", and CREATE TABLE then misses its closing
        // bracket.
        if (t == tok::Unique || t == tok::Index) {
            // 1 for unique and 2 for a plain index are the codes that insertSysTables tests.
            column->setIndexType(t == tok::Unique ? 1 : 2);
            t = nextToken(pos, text);
        }
        if (t == tok::Default) {
            if (!schema::isLiteral(nextToken(pos, text))) return fail(" create error: default value expected but not found.");
            // A default goes into every new row the way an INSERT's value
            // does, so it is refused where that value would be.
            if (const char* kind = ConvertTypes::unreadableAs(w->type, text.c_str())) {
                statementError(" create error: default value '%s' of field '%s' is not a %s that can be read.",
                               text.c_str(), name.c_str(), kind);
                schema::freeColumns(*list);
                return 0;
            }
            column->setDefaultValue(text.c_str());
            t = nextToken(pos, text);
        }
        if (t == tok::Comma) continue;
        // The token that ends the list is read next by the caller.
        if (t != tok::End) --pos;
        return 1;
    }
}

// --- CREATE TABLE ----------------------------------------------------------

int32_t executor::sysCreateTable(ClientConn* conn) {
    // Everything that can be refused from the statement alone is checked before the table is made,
    // so these early returns have no files to remove.
    if (conn && conn->interTransaction()) return statementError("You can not create tables while in a transaction.");
    // schemaRight accepts a null connection, so conn->login() in the message is reached only with
    // a real one.
    if (!schema::schemaRight(conn))
        return statementError("create error: user %s does not have permission to create tables.", conn->login());
    int32_t pos = static_cast<int32_t>(keywordIndex_) + 1;
    std::string text;
    if (nextToken(pos, text) != tok::Label) return statementError(" create error: table name not found.");
    // The name the table will have is the one the duplicate checks compare.
    std::string name = schema::cutName(text);
    if (schema::findTableAnyCase(name.c_str())) return statementError(" create error: table already exists.");
    {
        ServerObject::lockViewList();
        // Only the yes or no is kept, because the view itself may disappear once the list is
        // unlocked.
        bool isView = findView(name.c_str()) != nullptr;
        ServerObject::unlockViewList();
        if (isView) return statementError("create table error: Table name '%s' conflicts with a view name.", name.c_str());
    }
    if (nextToken(pos, text) != tok::LeftParen) return statementError(" create error: '(' not found.");
    QVList columns;
    if (!getColumnSpec(&columns, pos, conn)) return 0;
    if (nextToken(pos, text) != tok::RightParen) {
        schema::freeColumns(columns);
        return statementError(" create error: ')' not found.");
    }
    ServerObject::tickOperation();
    Ref<staticTable> table = make<staticTable>();
    if (!table->initWithName(name.c_str())) {
        // This is the table object's own dropTable, not the executor's method of that name, which
        // deletes catalogue rows.
        table->dropTable();
        schema::freeColumns(columns);
        return statementError(" create error: the table's files could not be made.");
    }
    bool fits = table->createTableFromList(columns);
    // The parsed descriptors are freed whether or not the columns fit; from here on the columns
    // are read back from the table.
    schema::freeColumns(columns);
    if (!fits) {
        // Nothing of the table stays: its files go with it.
        table->dropTable();
        return statementError(" create error: a table holds at most %d columns, the hidden ones included.",
                              Table::kMaxColumns);
    }
    // Done before the table enters the list, so nobody can find it there without its indexes.
    table->createIndexes();
    ServerObject::lockTableList();
    ServerObject::tableList()->addObject(table.get());
    // The local Ref gives up its own reference when the function returns; without this extra one
    // the list would be left with a dead pointer.
    table->retain();  // the list's reference
    ServerObject::unlockTableList();

    // Logged while the exclusive lock still keeps every other statement out.
    logApplied();
    schema::SharedTrade trade;
    // The trade object lives to the end of the function, so with a connection the shared lock
    // covers all the catalogue inserts that follow.
    trade.trade(conn);
    for (int32_t i = 0; FieldDescriptor* c = table->getFieldObject(i); ++i)
        schema::writeCatalogueRow(*this, table->getTableName(), c, conn);
    // Emptied after the nested inserts, so it is left empty whatever they stored in it.
    rowidString_[0] = 0;
    return 1;
}

// --- Registration -----------------------------------------------------------

void executor::installSchemaStatements() {
    installHandler(tok::CreateTable, [](executor& e, ClientConn* c) { return e.sysCreateTable(c); });
    installHandler(tok::AlterTable, [](executor& e, ClientConn* c) { return e.sysAlterTable(c); });
    // Both index tokens lead to the same handler and nothing passed here tells them apart, so
    // sysIndex has to find out for itself.
    installHandler(tok::CreateIndex, [](executor& e, ClientConn* c) { return e.sysIndex(c); });
    installHandler(tok::CreateUniqueIndex, [](executor& e, ClientConn* c) { return e.sysIndex(c); });
    installHandler(tok::Drop, [](executor& e, ClientConn* c) { return e.sysDropTable(c); });
    installHandler(tok::Rename, [](executor& e, ClientConn* c) { return e.sysRenameTable(c); });
    // "rebuild" has no token of its own and arrives as a plain label, so this handler is
    // registered together with the word it stands for.
    installHandler(tok::Label, [](executor& e, ClientConn* c) { return e.sysRebuildTable(c); }, "rebuild");
    installHandler(tok::Grant, [](executor& e, ClientConn* c) { return e.sysGrantAccess(c); });
}

} // namespace qv
