// The engine with the schema statements installed and the system tables of
// a new database made by the server's own statements. The row statements
// that the schema statements run for themselves (catalogue and permission
// rows) are recorded by a stand-in handler of INSERT, UPDATE and DELETE:
// their exact text is what a schema statement writes, and the stand-in
// also notes whether each ran as a nested statement outside the client's
// transaction. CatalogueTest.cpp runs the same statements with the real
// row statements and reads the catalogue back (realRowHandler).
#pragma once

#include "EngineFixture.h"
#include "sql/TokenNumbers.h"
#include "storage/StaticTable.h"

#include <cstring>
#include <string>
#include <vector>

namespace qvtest {

struct RowStatement {
    std::string sql;
    bool inTransaction;  // the connection had an open transaction while it ran
};

struct RowStatements {
    std::vector<RowStatement> seen;
    int32_t updateRows = 0;  // what an UPDATE answers it changed
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const RowStatement& s : seen) out.push_back(s.sql);
        return out;
    }
};

inline RowStatements& rowStatements() {
    static RowStatements r;
    return r;
}

inline int32_t recordRowStatement(qv::executor& ex, qv::ClientConn* conn) {
    rowStatements().seen.push_back({ex.sqlData(), conn && conn->interTransaction()});
    int32_t pos = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    int32_t t = ex.nextToken(pos, text);
    ex.setRowsChanged(t == qv::tok::Update ? rowStatements().updateRows : 1);
    return 1;
}

// The executor's own INSERT, UPDATE and DELETE, saved before the first
// stand-in replaces them (the fixtures below install one or the other).
inline qv::executor::Handler realRowHandler(int32_t token) {
    static qv::executor::Handler saved[3] = {};
    const int32_t tokens[3] = {qv::tok::InsertInto, qv::tok::Update, qv::tok::Delete};
    for (int i = 0; i < 3; ++i) {
        qv::executor::Handler now = qv::executor::installedHandler(tokens[i]);
        if (!saved[i] && now != recordRowStatement) saved[i] = now;
        if (tokens[i] == token) return saved[i];
    }
    return nullptr;
}

// The system tables as the server makes them in a new database.
inline const char* const kSystemTables[] = {
    "create table _SYS_TABLES (tablename char(50) NOT NULL,  fieldname char(50) NOT NULL, type char(1), category "
    "char(20) NOT NULL, length int, defaultvalue varchar, notnull int, searchindex int, uniqueindex int, generate "
    "int,  description varchar) ",
    "create table _SYS_RELATIONSHIP (relationshipName char(50) NOT NULL, source_table char(50) NOT NULL, "
    "source_column char(50) NOT NULL, dest_table char(50) NOT NULL, dest_column char(50) NOT NULL, operator char(2) "
    "NOT NULL DEFAULT '=', one_to_many int NOT NULL DEFAULT 0) ",
    "create table _SYS_USERS (login char(20),  fullname char(50), usergroup char(20), password char(20)) $",
    "create table _SYS_PERM (name char(50), table char(50), p_select char(1), p_insert char(1), p_update "
    "char(1),p_delete char(1)) $",
};

class Schema : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        indexDir();
        qv::executor::installSchemaStatements();
        for (int32_t token : {qv::tok::InsertInto, qv::tok::Update, qv::tok::Delete}) {
            realRowHandler(token);
            qv::executor::installHandler(token, recordRowStatement);
        }
        for (const char* sql : kSystemTables) ASSERT_EQ(run(sql, admin.get()), 1) << sql;
        rowStatements().seen.clear();
    }

    static qv::staticTable* table(const char* name) {
        for (uint32_t i = 0; i < qv::ServerObject::tableList()->count(); ++i) {
            auto* t = static_cast<qv::staticTable*>(qv::ServerObject::tableList()->objectAt(i));
            if (std::strcmp(t->getTableName(), name) == 0) return t;
        }
        return nullptr;
    }
    static std::vector<std::string> columnsOf(const char* name) {
        std::vector<std::string> out;
        if (qv::staticTable* t = table(name))
            for (int32_t i = qv::Table::kHiddenColumns; i < t->numFields(); ++i) out.emplace_back(t->getFldName(i));
        return out;
    }
    std::vector<std::string> rowTexts() const { return rowStatements().texts(); }
    // The statement error the last failing statement sent, without its
    // position prefix.
    std::string lastError() const {
        std::string e = ex->lastStatementError();
        size_t at = e.find("] ");
        return at == std::string::npos ? e : e.substr(at + 2);
    }
};

} // namespace qvtest
