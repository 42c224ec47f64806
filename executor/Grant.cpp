// GRANT: the rights entries of tables and their rows in _SYS_PERM.
#include "executor/SchemaSupport.h"

#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"

#include <cstring>
#include <string>
#include <vector>

namespace qv {

namespace {

// The letters of a rights word set (to value) the flags they name.
void applyRights(const std::string& word, int value, int flags[4]) {
    // With value 1, "su" turns {-1, -1, -1, -1} into {1, -1, 1, -1}. Other characters, capitals
    // included, are passed over.
    for (char c : word) {
        switch (c) {
        case 's': flags[0] = value; break;
        case 'i': flags[1] = value; break;
        case 'u': flags[2] = value; break;
        case 'd': flags[3] = value; break;
        default: break;
        }
    }
}

// A name of a rights entry: one that fits its entry (at most 45
// characters) is kept whole; a longer one is refused.
constexpr size_t kEntryNameMax = 45;

} // namespace

// Reads the names, the signed rights words and the tables, and changes rights only after the whole
// statement has been read and its tables found. Reading starts at keywordIndex_, which skips a
// void-log mark.
int32_t executor::sysGrantAccess(ClientConn* conn) {
    ServerObject::tickOperation();
    int32_t pos = static_cast<int32_t>(keywordIndex_);
    std::string text;
    if (nextToken(pos, text) != tok::Grant) return 0;
    Table* perm = schema::findTable("_SYS_PERM");
    if (!perm) return statementError("Grant Error: table _SYS_PERM does not exist.");
    if (conn && !perm->checkPermission(conn->login(), conn->group(), 0, 1, 0, 0))
        return statementError("Grant Error: user %s does not have permission to grant access.", conn->login());

    std::vector<std::string> names;
    int32_t t = nextToken(pos, text);
    if (t != tok::Label && t != tok::All) return statementError("Grant Error: name expected but not found.");
    // ALL (everyone) ends the names.
    for (;;) {
        // ALL is stored as the name "*" and may follow other names: "x, ALL" gives "x" and "*".
        if (t == tok::All) {
            names.emplace_back("*");
            t = nextToken(pos, text);
            break;
        }
        if (t != tok::Label) return statementError("Grant Error: name expected but not found.");
        // A name of 45 characters passes and one of 46 is refused; the message shows at most 60 of
        // them.
        if (text.size() > kEntryNameMax)
            return statementError("Grant Error: name '%.60s' is longer than %zu characters.", text.c_str(), kEntryNameMax);
        names.push_back(text);
        t = nextToken(pos, text);
        if (t != tok::Comma) break;
        t = nextToken(pos, text);
    }
    if (t != tok::Access) return statementError("Grant Error: keyword ACCESS not found.");

    // -1 marks a right the statement does not mention, as opposed to 0 for minus and 1 for plus.
    // "+su -d" gives {1, -1, 1, 0}, and a later word overrides an earlier one.
    int flags[4] = {-1, -1, -1, -1};
    for (t = nextToken(pos, text); t != tok::To; t = nextToken(pos, text)) {
        if (t == tok::End) return statementError("Grant Error: keyword TO not found.");
        if (t != tok::Plus && t != tok::Minus) continue;  // a word without a sign is passed over
        int value = t == tok::Plus ? 1 : 0;
        if (nextToken(pos, text) == tok::Label) applyRights(text, value, flags);
    }

    std::vector<std::string> tableNames;
    t = nextToken(pos, text);
    if (t == tok::All) {
        QVList* tables = ServerObject::tableList();
        for (uint32_t i = 0; i < tables->count(); ++i)
            if (auto* table = static_cast<Table*>(tables->objectAt(i))) tableNames.emplace_back(table->getTableName());
    } else {
        // ALL above takes the tables listed at this moment; a table created later is not covered.
        while (t == tok::Label) {
            tableNames.push_back(schema::cutName(text));
            if (nextToken(pos, text) != tok::Comma) break;
            t = nextToken(pos, text);
        }
    }
    if (tableNames.empty()) return statementError("Grant Error: table name expected but not found.");

    // Every table is found before any changes: a GRANT that names a missing
    // table changes nothing.
    std::vector<Table*> tables;
    for (const std::string& name : tableNames) {
        Table* table = schema::findTable(name.c_str());
        if (!table) return statementError("Grant Error: table '%s' does not exist.", name.c_str());
        tables.push_back(table);
    }

    for (Table* table : tables) {
        // Each table is locked, changed and unlocked in turn, so no two of these write locks are
        // held at once by this loop.
        if (!schema::lockForWrite(conn, table)) return 0;
        for (const std::string& name : names) table->newPermission(name.c_str(), flags[0], flags[1], flags[2], flags[3]);
        // Logged under the last table's write lock, once every table's
        // rights are changed.
        if (table == tables.back()) logApplied();
        schema::unlockForWrite(conn, table);
        // The rights are read back from the table because flags may still hold -1, while the
        // _SYS_PERM row needs a value for all four. This comes after the unlock, so the nested
        // statements do not run under this table's write lock.
        for (const std::string& name : names) {
            int s = 0, i = 0, u = 0, d = 0;
            table->getPermission(name.c_str(), &s, &i, &u, &d);
            grantSysAlias(name.c_str(), table->getTableName(), s, i, u, d, conn);
            rowidString_[0] = 0;
        }
    }
    return 1;
}

// Brings the _SYS_PERM rows in line with the rights now held by the table, using nested statements
// on this executor.
executor* executor::grantSysAlias(const char* name, const char* table, int select, int insert, int update, int del,
                                  ClientConn* conn) {
    ServerObject::tickOperation();
    char sql[512];
    // Everyone has every right, so all rows of the table are deleted, whatever name they carry,
    // and no row for "*" is written.
    if (select == 1 && insert == 1 && update == 1 && del == 1 && std::strcmp(name, "*") == 0) {
        std::snprintf(sql, sizeof sql, "delete from _SYS_PERM where table = '%s'$", table);
        nestedExecute(sql, conn);
        return this;
    }
    std::snprintf(sql, sizeof sql,
                  "update _SYS_PERM set p_select = '%d', p_insert='%d', p_update='%d', p_delete='%d' where name = "
                  "'%s' and table = '%s'$",
                  select, insert, update, del, name, table);
    // The update is tried first; a null answer is taken to mean that there was no row for this
    // name and table, and one is inserted.
    if (!nestedExecute(sql, conn)) {
        std::snprintf(sql, sizeof sql,
                      "insert into _SYS_PERM (_lock,name, table, p_select, p_insert, p_update, p_delete) values "
                      "('U','%s','%s','%d','%d','%d','%d')$",
                      name, table, select, insert, update, del);
        nestedExecute(sql, conn);
        // Clears any row id the insert left behind, so that it is not logged with the GRANT line.
        rowidString_[0] = 0;
    }
    return this;
}

} // namespace qv
