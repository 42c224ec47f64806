// The schema statements against the real catalogue: the executor's own
// INSERT, UPDATE and DELETE write the rows of _SYS_TABLES and _SYS_PERM, and
// the real SELECT reads them back after CREATE TABLE, CREATE INDEX, ALTER,
// DROP, RENAME and GRANT.
#include "ResultRows.h"
#include "SchemaFixture.h"

#include <string>
#include <vector>

using namespace qvtest;

namespace {


class Catalogue : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        indexDir();
        qv::executor::installSchemaStatements();
        for (int32_t token : {qv::tok::InsertInto, qv::tok::Update, qv::tok::Delete})
            qv::executor::installHandler(token, realRowHandler(token));
        for (const char* sql : kSystemTables) ASSERT_EQ(run(sql, admin.get()), 1) << sql;
        // The rights a new database's server gives its system tables.
        ASSERT_EQ(run("GRANT admin ACCESS +siud TO _SYS_TABLES, _SYS_PERM, _SYS_USERS", admin.get()), 1);
        ASSERT_EQ(run("GRANT ALL ACCESS +s -iud TO _SYS_TABLES, _SYS_PERM", admin.get()), 1);
    }
    void TearDown() override {
        for (const char* name : {"folk", "people", "rows", "_SYS_TABLES", "_SYS_RELATIONSHIP", "_SYS_USERS", "_SYS_PERM"})
            run((std::string("drop table ") + name).c_str(), admin.get());
        Engine::TearDown();
    }
    Rows query(const std::string& sql, size_t columns) {
        client.chunks.clear();
        EXPECT_EQ(run(sql.c_str(), admin.get()), 1) << sql << ": " << ex->lastStatementError();
        return resultRows(resultBytes(), columns);
    }
    // The user columns' catalogue rows of a table.
    Rows columns(const char* table) {
        return query(std::string("select fieldname, type, length, notnull, searchindex, uniqueindex, defaultvalue, "
                                 "description from _SYS_TABLES where tablename = '") +
                         table + "' and fieldname <> '_rowid' and fieldname <> '_lock' and fieldname <> '_owner' "
                                 "and fieldname <> '_created' and fieldname <> '_timestamp' and fieldname <> '_version'",
                     8);
    }
    Rows allRows(const char* table) {
        return query(std::string("select fieldname from _SYS_TABLES where tablename = '") + table + "'", 1);
    }
    Rows perms(const char* table) {
        return query(std::string("select name, p_select, p_insert, p_update, p_delete from _SYS_PERM where table = '") +
                         table + "'",
                     5);
    }
};

TEST_F(Catalogue, EachSchemaStatementLeavesTheRowsItsTableHas) {
    ASSERT_EQ(run("create table people (name char(20) NOT NULL, age int DEFAULT 7)", admin.get()), 1)
        << ex->lastStatementError();
    EXPECT_EQ(allRows("people").size(), 8u);  // the six hidden columns and two
    EXPECT_EQ(columns("people"), (Rows{{"name", "*", "20", "1", "0", "0", "", "NOT NULL"},
                                       {"age", "i", "4", "0", "0", "0", "7", "DEFAULT '7'"}}));

    ASSERT_EQ(run("create unique index people name", admin.get()), 1) << ex->lastStatementError();
    ASSERT_EQ(run("alter table people add column town char(10)", admin.get()), 1) << ex->lastStatementError();
    ASSERT_EQ(run("alter table people rename age to years", admin.get()), 1) << ex->lastStatementError();
    // A changed column's row is written again (so it comes last).
    EXPECT_EQ(columns("people"), (Rows{{"name", "*", "20", "1", "0", "1", "", "NOT NULL, UNIQUE"},
                                       {"town", "*", "10", "0", "0", "0", "", ""},
                                       {"years", "i", "4", "0", "0", "0", "7", "DEFAULT '7'"}}));
    EXPECT_EQ(allRows("people").size(), 9u);

    ASSERT_EQ(run("grant joe access +si -ud to people", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(perms("people"), (Rows{{"joe", "1", "1", "0", "0"}}));
    ASSERT_EQ(run("grant joe access -i to people", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(perms("people"), (Rows{{"joe", "1", "0", "0", "0"}}));

    ASSERT_EQ(run("rename people folk", admin.get()), 1) << ex->lastStatementError();
    EXPECT_TRUE(allRows("people").empty());
    EXPECT_EQ(allRows("folk").size(), 9u);
    EXPECT_TRUE(perms("people").empty());
    EXPECT_EQ(perms("folk"), (Rows{{"joe", "1", "0", "0", "0"}}));

    ASSERT_EQ(run("drop table folk", admin.get()), 1) << ex->lastStatementError();
    EXPECT_TRUE(allRows("folk").empty());
    EXPECT_TRUE(perms("folk").empty());
    // The system tables' own rows stay.
    EXPECT_EQ(allRows("_SYS_USERS").size(), 10u);
}

// The rights rows written through the real row statements take effect for
// the user they name, and a refused GRANT writes none.
TEST_F(Catalogue, GrantedRightsAreWhatAnotherUserMayThenDo) {
    ASSERT_EQ(run("create table people (name char(20), age int)", admin.get()), 1) << ex->lastStatementError();
    ASSERT_EQ(run("insert into people (name, age) values ('ann', 3)", admin.get()), 1);
    ASSERT_EQ(run("grant ALL access -siud to people", admin.get()), 1) << ex->lastStatementError();
    ASSERT_EQ(run("grant joe access +s -iud to people", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(run("select name from people", plain.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(run("insert into people (name, age) values ('joe', 1)", plain.get()), 0);
    EXPECT_EQ(run("grant joe access +s to people, nosuch", admin.get()), 0);
    EXPECT_EQ(run("grant joe access +i to people", plain.get()), 0);
    EXPECT_EQ(perms("people"), (Rows{{"*", "0", "0", "0", "0"}, {"joe", "1", "0", "0", "0"}}));
    EXPECT_EQ(query("select name from people", 1), (Rows{{"ann"}}));
}


// An older name of a hidden column ("id" means "_rowid") is refused where a
// column is declared: left out silently, the table would lack the column the
// statement named and INSERT would not find it. The table name "rows" is an
// ordinary name for every statement.
TEST_F(Catalogue, OlderHiddenColumnNamesAreRefusedAndRowsIsAnOrdinaryName) {
    struct Case {
        const char* sql;
        const char* error;  // after the position prefix
    } refused[] = {
        {"create table rows (id int, name char(10))", " create error: column name 'id' is reserved for the hidden column '_rowid'."},
        {"create table rows (name char(10), rowid int)", " create error: column name 'rowid' is reserved for the hidden column '_rowid'."},
        {"create table rows (wlock char(3))", " create error: column name 'wlock' is reserved for the hidden column '_lock'."},
        {"create table rows (_updated int)", " create error: column name '_updated' is reserved for the hidden column '_version'."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(run(c.sql, admin.get()), 0);
        std::string e = ex->lastStatementError();
        EXPECT_EQ(e.substr(e.find("] ") + 2), c.error);
        EXPECT_TRUE(allRows("rows").empty()) << "no table, no catalogue rows";
    }

    ASSERT_EQ(run("create table rows (num int, name char(10))", admin.get()), 1) << ex->lastStatementError();
    ASSERT_EQ(run("insert into rows (num, name) values (1, 'a')", admin.get()), 1) << ex->lastStatementError();
    ASSERT_EQ(run("insert into rows (num, name) values (2, 'b')", admin.get()), 1) << ex->lastStatementError();
    ASSERT_EQ(run("update rows set name = 'c' where num = 2", admin.get()), 1) << ex->lastStatementError();
    ASSERT_EQ(run("delete from rows where num = 1", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(query("select num, name from rows", 2), (Rows{{"2", "c"}}));
    EXPECT_EQ(run("alter table rows add column id int", admin.get()), 0);
    EXPECT_EQ(run("alter table rows add column town char(8)", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(query("select num, name, town from rows", 3), (Rows{{"2", "c", "NULL"}}));
    EXPECT_EQ(columns("rows").size(), 3u);
    ASSERT_EQ(run("drop table rows", admin.get()), 1) << ex->lastStatementError();
    EXPECT_TRUE(allRows("rows").empty());
}

// A date, time or date-time default goes into new rows as an INSERT's value
// would: one that could only be stored as another value is refused.
TEST_F(Catalogue, DateAndTimeDefaultsAreReadAsInsertedValuesAre) {
    EXPECT_EQ(run("create table rows (n int, day date DEFAULT '2024-03-05')", admin.get()), 0);
    std::string e = ex->lastStatementError();
    EXPECT_EQ(e.substr(e.find("] ") + 2),
              " create error: default value '2024-03-05' of field 'day' is not a date that can be read.");
    EXPECT_EQ(run("create table rows (n int, stamp datetime DEFAULT '5.3.2024 13:45')", admin.get()), 0);
    EXPECT_TRUE(allRows("rows").empty());
    ASSERT_EQ(run("create table rows (n int, day date DEFAULT 'Mar 5, 2024', at time DEFAULT '1:45 pm')", admin.get()),
              1)
        << ex->lastStatementError();
    ASSERT_EQ(run("insert into rows (n) values (1)", admin.get()), 1) << ex->lastStatementError();
    EXPECT_EQ(query("select day, at from rows", 2), (Rows{{"@2024-03-05", "#13:45"}}));
}

} // namespace
