// The schema statements: CREATE TABLE and its catalogue rows, the column
// definitions, CREATE [UNIQUE] INDEX, DROP, RENAME, rebuild, GRANT and
// ALTER TABLE, with the rows they write and what they refuse.
#include "SchemaFixture.h"

#include "core/XQDefaults.h"
#include "storage/FieldDescriptor.h"
#include "storage/InterTransaction.h"
#include "storage/StoredTableFixture.h"
#include "storage/XQEnumerator.h"
#include "storage/IndexControl.h"
#include "storage/IndexData.h"
#include "storage/IndexKey.h"
#include "storage/StaticRecord.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace qvtest;
using qv::executor;

namespace {

// Builds the full INSERT text expected for one column. `rest` supplies eight ready-made values in
// the order of the list, from type to generate, and the category is fixed at 'TABLE'. Tests
// compare it as a whole string, so a change of spacing or column order in the server's statement
// shows up here. Nothing is escaped: a quote inside a default must arrive already escaped in
// `rest`.
std::string catalogueRow(const char* table, const char* field, const char* rest) {
    return std::string("insert into _SYS_TABLES (tablename, fieldname, type, length, description, defaultvalue, "
                       "notnull, searchindex, uniqueindex, generate, category) values ('") +
           table + "', '" + field + "', " + rest + ", 'TABLE')$";
}

bool fileExists(const std::string& name) { return std::filesystem::exists(workFile(name)); }

// The name follows from the table's file number, so 12 gives data_12.dta. A test that drops or
// rebuilds the table must fetch the name beforehand, while `t` still stands for the old files.
std::string dataFile(qv::staticTable* t) { return "data_" + std::to_string(t->fileNumber()) + ".dta"; }

} // namespace

TEST_F(Schema, CreateTableMakesHiddenAndListedColumnsAndWritesTheirCatalogueRowsInOrder) {
    ASSERT_EQ(run("create table t (a int, b char(10) NOT NULL UNIQUE DEFAULT 'it''s')", admin.get()), 1);
    qv::staticTable* t = table("t");
    ASSERT_NE(t, nullptr);
    // Six hidden columns plus the two listed ones.
    ASSERT_EQ(t->numFields(), 8);
    std::vector<std::string> rows = rowTexts();
    ASSERT_EQ(rows.size(), 8u);
    // Read the numbers at the end as notnull 1, searchindex 0, uniqueindex 1, generate 1. The row
    // id is the hidden column checked here that is both unique and generated.
    EXPECT_EQ(rows[0], catalogueRow("t", "_rowid", "'Q', 8, 'NOT NULL, UNIQUE', '', 1, 0, 1, 1"));
    EXPECT_EQ(rows[1], catalogueRow("t", "_lock", "'*', 3, '', '', 0, 0, 0, 0"));
    EXPECT_EQ(rows[3], catalogueRow("t", "_created", "'!', 8, '', '', 0, 0, 0, 0"));
    EXPECT_EQ(rows[6], catalogueRow("t", "a", "'i', 4, '', '', 0, 0, 0, 0"));
    // The client's doubled quote stands for one quote in the value. Written back into a statement,
    // that quote is escaped with a backslash, both in the default and in the description that
    // repeats it. Without the escape the nested INSERT would end its string early.
    EXPECT_EQ(rows[7], catalogueRow("t", "b", "'*', 10, 'NOT NULL, UNIQUE, DEFAULT \\'it\\'s\\'', 'it\\'s', 1, 0, 1, 0"));
    // The statement is logged as written; its catalogue rows are not.
    std::vector<std::string> log = commandLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "create table t (a int, b char(10) NOT NULL UNIQUE DEFAULT 'it''s')");
    // The rows written for the catalogue must not show through as a row id in the client's answer.
    EXPECT_STREQ(ex->rowidString(), "");
}

// One column list with its outcome: either `error` is null and `expected` describes the columns
// made, or `error` holds the message and no table may exist afterwards.
struct ColumnCase {
    const char* columns;        // what follows "create table t "
    // Several columns are separated by one space. The index number is 0 for none, 1 for UNIQUE and
    // 2 for INDEX, and "-" stands for no default. So "a:I:4:1:1:0" is an int of 4 bytes, not null,
    // unique, with default 0.
    const char* expected;       // user columns "name:type:length:notnull:index:default", or "" on error
    const char* error;          // the statement error, or nullptr
};

// Runs each definition under its own table name and describes the user columns that result as one
// string, so that type, length, flags, default and order are all compared at once.
TEST_F(Schema, ColumnDefinitionsAndTheirErrors) {
    // Less obvious outcomes: a char without a length, or with 0, gets 256; a length after int is
    // ignored; a name given twice keeps its last definition and moves to that place, so (a int, b
    // int, a char(5)) gives b, then a; a column named like a hidden one is skipped; words after
    // the closing bracket are ignored. DEFAULT has to come last, since NOT NULL after it is
    // refused.
    const ColumnCase cases[] = {
        {"(a char)", "a:C:256:0:0:-", nullptr},
        {"(a char(0))", "a:C:256:0:0:-", nullptr},
        {"(a varchar(10) NULL INDEX)", "a:C:10:0:2:-", nullptr},
        {"(a int(10))", "a:I:4:0:0:-", nullptr},
        {"(a number(10,2), b money, c datetime)", "a:L:4:0:0:- b:M:8:0:0:- c:!:8:0:0:-", nullptr},
        {"(a int, b int, a char(5))", "b:I:4:0:0:- a:C:5:0:0:-", nullptr},
        {"(_lock int, a int)", "a:I:4:0:0:-", nullptr},
        {"(a int DEFAULT NULL)", "a:I:4:0:0:-", nullptr},
        {"(a int NOT NULL UNIQUE DEFAULT 0) trailing words", "a:I:4:1:1:0", nullptr},
        {"(a int DEFAULT 5 NOT NULL)", "", " create error: ')' not found."},
        {"(1 int)", "", " create error: field name expected but not found."},
        {"(a blah)", "",
         " create error: field type not found (char(n), varchar, int, long, longlong, float, money, datetime, date, "
         "or time)."},
        {"(a 5)", "",
         " create error: field type not found (char(n), int, long, longlong, float, money, object, date, datetime or "
         "time)."},
        {"(a char(x))", "", " create error: char requires '(n)' where n is the length."},
        {"(a char(300))", "", " create error: char length must lie from 1 to 256."},
        {"(a number(10", "", " create error: ')' expected but not found."},
        {"(a int DEFAULT , b int)", "", " create error: default value expected but not found."},
        {"a int", "", " create error: '(' not found."},
    };
    int n = 0;
    for (const ColumnCase& c : cases) {
        SCOPED_TRACE(c.columns);
        // A fresh name for each case keeps an earlier success from turning the next statement into
        // an "already exists" refusal, and gives the check for a missing table its meaning.
        std::string name = "t" + std::to_string(n++);
        std::string sql = "create table " + name + " " + c.columns;
        int32_t done = run(sql.c_str(), admin.get());
        if (c.error) {
            EXPECT_EQ(done, 0);
            EXPECT_EQ(lastError(), c.error);
            // A definition that fails part of the way through must not leave a table in the list.
            EXPECT_EQ(table(name.c_str()), nullptr);
            continue;
        }
        ASSERT_EQ(done, 1) << lastError();
        qv::staticTable* t = table(name.c_str());
        ASSERT_NE(t, nullptr);
        std::string got;
        // Starting past the hidden columns leaves what the statement itself listed.
        for (int32_t i = qv::Table::kHiddenColumns; i < t->numFields(); ++i) {
            qv::FieldDescriptor* f = t->getFieldObject(i);
            if (!got.empty()) got += " ";
            got += std::string(f->fieldName()) + ":" + f->fieldType() + ":" + std::to_string(f->length()) + ":" +
                   std::to_string(f->notNull()) + ":" + std::to_string(f->indexType()) + ":" +
                   (f->defaultValue() ? f->defaultValue() : "-");
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Each refusal must come with its own message, and the refused wide table is also measured by the
// length of the table list and the number of files in the store.
TEST_F(Schema, CreateTableRefusalsChangeNothingAndLeaveNoFiles) {
    ASSERT_EQ(run("create table t (a int)", admin.get()), 1);
    size_t tables = qv::ServerObject::tableList()->count();
    // Counts directory entries instead of looking for names, because a refused table never tells
    // the test which file number it was given.
    auto files = [] {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(storageRoot() + "/work/store")) ++n;
        return n;
    };
    size_t before = files();
    // Creating a table compares names without regard to case, so T collides with t. DROP, RENAME
    // and ALTER look a table up by its exact name instead, as the later tests show.
    EXPECT_EQ(run("create table T (a int)", admin.get()), 0);
    EXPECT_EQ(lastError(), " create error: table already exists.");
    // The name is compared as the table would hold it: cut to 49 characters.
    std::string longName(49, 'x');
    ASSERT_EQ(run(("create table " + longName + " (a int)").c_str(), admin.get()), 1);
    // 49 characters plus "yyy" make 52; cut back to 49 they equal the name created just above.
    EXPECT_EQ(run(("create table " + longName + "yyy (a int)").c_str(), admin.get()), 0);
    EXPECT_EQ(lastError(), " create error: table already exists.");
    // Both baselines are taken here because the table with the long name has just added its own
    // files and list entry.
    before = files();
    tables = qv::ServerObject::tableList()->count();
    // More user columns than a table holds: refused, its files gone.
    std::string wide = "create table w (";
    // Names c0 to c199: 200 user columns and 6 hidden ones make 206, above the limit of 199.
    for (int i = 0; i < 200; ++i) wide += (i ? ", c" : "c") + std::to_string(i) + " int";
    wide += ")";
    EXPECT_EQ(run(wide.c_str(), admin.get()), 0);
    EXPECT_EQ(lastError(), " create error: a table holds at most 199 columns, the hidden ones included.");
    EXPECT_EQ(qv::ServerObject::tableList()->count(), tables);
    EXPECT_EQ(files(), before);
    // Inside a transaction.
    plain->createTransaction();
    // A well-formed statement with a free name, so the open transaction is the reason for the
    // refusal.
    EXPECT_EQ(run("create table u (a int)", plain.get()), 0);
    EXPECT_EQ(lastError(), "You can not create tables while in a transaction.");
}

// Follows one right through three states of the catalogue table: without rights entries it is
// open, with an entry for somebody else it is closed to joe, and once it is gone joe is refused
// and the administrator still passes.
TEST_F(Schema, TheSchemaRightIsTheInsertRightOnTheCatalogueAndFailsClosedWithoutIt) {
    EXPECT_EQ(run("create table open1 (a int)", plain.get()), 1);  // the catalogue is open to all
    // The first rights entry turns an open table into one limited to those listed. Joe is shut out
    // by bob's entry, without any statement that names joe.
    ASSERT_EQ(run("grant bob access +sidu to _SYS_TABLES", admin.get()), 1);
    EXPECT_EQ(run("create table t (a int)", plain.get()), 0);
    EXPECT_EQ(lastError(), "create error: user joe does not have permission to create tables.");
    // The same right guards DROP: joe could create open1 but can no longer remove it.
    EXPECT_EQ(run("drop open1", plain.get()), 0);
    EXPECT_EQ(lastError(), "Drop Error: user joe does not have permission to drop tables or views.");
    // The administrator is not in the rights list either, yet passes.
    ASSERT_EQ(run("drop table _SYS_TABLES", admin.get()), 1);
    // Without the catalogue nobody but an administrator passes.
    EXPECT_EQ(run("create table t (a int)", plain.get()), 0);
    // This works without a catalogue table because the fixture records the row statements instead
    // of running them.
    EXPECT_EQ(run("create table t (a int)", admin.get()), 1);
}

// No grant has been made here, so the catalogue is open to joe and he holds the ordinary schema
// right. The refusals therefore come from the separate check on system tables.
TEST_F(Schema, SystemTablesAreDroppedRenamedAndAlteredOnlyByAnAdministrator) {
    EXPECT_EQ(run("drop _SYS_PERM", plain.get()), 0);
    EXPECT_EQ(lastError(), "Drop Error: user joe does not have permission to drop system tables.");
    EXPECT_EQ(run("rename _SYS_PERM mine", plain.get()), 0);
    EXPECT_EQ(run("alter table _SYS_USERS set colour 'red'", plain.get()), 0);
    EXPECT_EQ(lastError(), "alter error: user joe does not have permission to alter system tables.");
    // Both the DROP and the RENAME must have left the table under its name.
    EXPECT_NE(table("_SYS_PERM"), nullptr);
    EXPECT_EQ(run("alter table _SYS_USERS set colour 'red'", admin.get()), 1);
}

// --- CREATE INDEX ---------------------------------------------------------

TEST_F(Schema, CreateIndexBuildsTheIndexAndRewritesTheCatalogueRow) {
    // Column a will hold the same value twice and b two distinct ones, so a can take a plain index
    // but no unique one, while b can take either.
    ASSERT_EQ(run("create table t (a int, b char(10))", admin.get()), 1);
    qv::staticTable* t = table("t");
    insertRow(*t, {"1", "x"});
    insertRow(*t, {"1", "y"});
    // Drops the rows recorded for CREATE TABLE, so the exact list compared below holds what CREATE
    // INDEX wrote and nothing else.
    rowStatements().seen.clear();
    ASSERT_EQ(run("create index t a", plain.get()), 1) << lastError();
    qv::FieldDescriptor* a = t->getFieldObjectNamed("a");
    EXPECT_EQ(a->indexType(), 2);
    ASSERT_NE(a->fieldIndex(), nullptr);
    // A changed column is written as a delete followed by a fresh insert, not as an update. The
    // new row has INDEX in its description and searchindex 1.
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{
                              "delete from _SYS_TABLES where tablename = 't' and fieldname = 'a'$",
                              catalogueRow("t", "a", "'i', 4, 'INDEX', '', 0, 1, 0, 0")}));
    // The write intent was given back.
    EXPECT_EQ(t->intentHolder(), nullptr);

    // A unique index over duplicate values: refused, nothing changed.
    EXPECT_EQ(run("create unique index t a", plain.get()), 0);
    // The refused unique index must leave the plain one in place, so the duplicates have to be
    // found before the old index is given up for good.
    EXPECT_EQ(a->indexType(), 2);
    // A unique index over distinct values replaces the other kind.
    ASSERT_EQ(run("create unique index t b", plain.get()), 1);
    ASSERT_EQ(run("create index t b", plain.get()), 1);
    qv::FieldDescriptor* b = t->getFieldObjectNamed("b");
    EXPECT_EQ(b->indexType(), 2);
    // The kind is checked on the index object as well as on the number in the descriptor, since
    // the two could drift apart when one index replaces another.
    EXPECT_EQ(dynamic_cast<qv::UniqueFieldIndex*>(b->fieldIndex()), nullptr);
    ASSERT_EQ(run("create unique index t b", plain.get()), 1);
    EXPECT_NE(dynamic_cast<qv::UniqueFieldIndex*>(b->fieldIndex()), nullptr);
    // The replacement moves the flag: searchindex is 0 and uniqueindex 1, never both.
    EXPECT_EQ(rowTexts().back(), catalogueRow("t", "b", "'*', 10, 'UNIQUE', '', 0, 0, 1, 0"));
    ASSERT_EQ(run("create index t _rowid", plain.get()), 1);
    // The row id column already has a unique index. Asking for a plain one is answered with
    // success, but the column keeps kind 1.
    EXPECT_EQ(t->getFieldObject(0)->indexType(), 1);

    // Words left over after the column are refused here, unlike in CREATE TABLE, and the table
    // name has to match in case.
    const std::pair<const char*, const char*> refusals[] = {
        {"create index t a b", "End expected but not found."},
        {"create index T a", "Index Table error: table 'T' does not exist.\n"},
        {"create index t", "Index Table Error: field name expected but not found."},
        {"create index t zz", "Index Table error: field zz does not exist in table 't.\n"},
        {"create index 5", "Index Table Error: table name expected but not found."},
    };
    for (auto& [sql, error] : refusals) {
        EXPECT_EQ(run(sql, plain.get()), 0) << sql;
        EXPECT_EQ(lastError(), error);
    }
}

// --- DROP, RENAME, rebuild ---------------------------------------------------

TEST_F(Schema, DropRemovesTheTableItsFilesCatalogueRightsRowsAndSettings) {
    ASSERT_EQ(run("create table t (a int INDEX)", admin.get()), 1);
    qv::staticTable* t = table("t");
    insertRow(*t, {"7"});
    // Fetched now, because the table object must not be used once it has been dropped.
    std::string data = dataFile(t);
    // Shows that the name is right, so that its absence after the DROP means the file was removed.
    ASSERT_TRUE(fileExists(data));
    ASSERT_EQ(run("alter table t set colour 'red'", admin.get()), 1);
    ASSERT_STREQ(qv::ServerObject::defaultObject()->getDefault("t.colour"), "red");
    rowStatements().seen.clear();
    ASSERT_EQ(run("drop table t", plain.get()), 1) << lastError();
    EXPECT_EQ(table("t"), nullptr);
    EXPECT_FALSE(fileExists(data));
    // DROP clears the column rows first and then the rights rows, each with one statement for the
    // whole table.
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"delete from _SYS_TABLES where tablename = 't'$",
                                                    "delete from _SYS_PERM where table = 't'$"}));
    // Settings are stored under the table's name and a dot. Had this one stayed, a later table
    // named t would inherit it.
    EXPECT_EQ(qv::ServerObject::defaultObject()->getDefault("t.colour"), nullptr);
    EXPECT_EQ(commandLog().back(), "drop table t");

    // TABLE and VIEW lead to the same lookup and the same message, which names both.
    EXPECT_EQ(run("drop view t", plain.get()), 0);
    EXPECT_EQ(lastError(), "drop error: table/view 't' does not exists.");
    EXPECT_EQ(run("drop 5", plain.get()), 0);
    EXPECT_EQ(lastError(), "Drop Error: table/view name expected but not found.");
    plain->createTransaction();
    EXPECT_EQ(run("drop table _SYS_USERS", plain.get()), 0);
    // Joe may not drop a system table either, so this message shows that the transaction is
    // checked before that right.
    EXPECT_EQ(lastError(), "You can not drop tables/views while in a transaction.");
}

// Tries a taken name and an unknown table first, checks that neither wrote anything, and then lets
// one rename succeed and looks at each place where the old name was kept.
TEST_F(Schema, RenameMovesTheTableItsCatalogueRightsRowsAndSettingsAndRefusesATakenName) {
    ASSERT_EQ(run("create table t (a int)", admin.get()), 1);
    ASSERT_EQ(run("create table v (a int)", admin.get()), 1);
    ASSERT_EQ(run("alter table t set colour 'red'", admin.get()), 1);
    qv::staticTable* t = table("t");
    rowStatements().seen.clear();
    EXPECT_EQ(run("rename t v", plain.get()), 0);
    EXPECT_EQ(lastError(), "Rename Table error: a table or view named 'v' exists already.");
    // The target name u is free, so this refusal is about T, which does not match t.
    EXPECT_EQ(run("rename T u", plain.get()), 0);
    EXPECT_EQ(lastError(), "Rename Table error: target table 'T' does not exist.");
    EXPECT_TRUE(rowTexts().empty());
    ASSERT_EQ(run("rename t u", plain.get()), 1) << lastError();
    // The same object goes on under the new name: a rename copies neither rows nor files, and
    // pointers to the table stay good.
    EXPECT_EQ(table("u"), t);
    EXPECT_EQ(table("t"), nullptr);
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"update _SYS_TABLES set tablename='u' where tablename='t'$",
                                                    "update _SYS_PERM set table = 'u' where table = 't'$"}));
    // The setting has to move, not be copied; a value left under t would apply to the next table
    // of that name.
    EXPECT_EQ(qv::ServerObject::defaultObject()->getDefault("t.colour"), nullptr);
    EXPECT_STREQ(qv::ServerObject::defaultObject()->getDefault("u.colour"), "red");
}

// A rebuild writes the rows into files with a new number and puts the result under the old name.
// The schema itself does not change, so neither the catalogue nor the command log gets an entry.
TEST_F(Schema, RebuildCopiesRowsIntoNewFilesAndAnswersTheHandlersResult) {
    ASSERT_EQ(run("create table t (a int, b char(5))", admin.get()), 1);
    qv::staticTable* t = table("t");
    int32_t key = insertRow(*t, {"42", "hello"});
    ASSERT_GE(key, 0);
    std::string oldData = dataFile(t);
    rowStatements().seen.clear();
    ASSERT_EQ(run("rebuild t", plain.get()), 1);
    // The table is looked up by name again, since the pointer from before the rebuild may no
    // longer be the table in the list.
    qv::staticTable* nt = table("t");
    ASSERT_NE(nt, nullptr);
    EXPECT_FALSE(fileExists(oldData));
    EXPECT_TRUE(fileExists(dataFile(nt)));
    EXPECT_EQ(nt->getElementList()->count(), 1);
    EXPECT_TRUE(rowTexts().empty());  // no catalogue row changes
    // An empty log passes as well; what must not happen is that the rebuild is its last entry.
    EXPECT_TRUE(commandLog().empty() || commandLog().back() != "rebuild t");

    size_t before = qv::ServerObject::tableList()->count();
    // A system table's file is noted as the witness that ALL does not stop at the user tables.
    std::string perm = dataFile(table("_SYS_PERM"));
    ASSERT_EQ(run("REBUILD ALL", plain.get()), 1);
    // Each rebuilt table takes the place of its old one, so the length of the list stays the same.
    EXPECT_EQ(qv::ServerObject::tableList()->count(), before);
    EXPECT_FALSE(fileExists(perm));  // the system tables too

    EXPECT_EQ(run("rebuild nosuch", plain.get()), 0);
    EXPECT_EQ(lastError(), "table name 'nosuch' but not found.");
    EXPECT_EQ(run("rebuild 5", plain.get()), 0);
    EXPECT_EQ(lastError(), "table name expected but not found.");
}

// --- GRANT -------------------------------------------------------------------

TEST_F(Schema, GrantChangesRightsEntriesAndWritesOnePermissionRowPerNameAndTable) {
    // Two names and two tables give four pairs, enough to show both the order of the rows and the
    // step from UPDATE to INSERT.
    ASSERT_EQ(run("create table a (x int)", admin.get()), 1);
    ASSERT_EQ(run("create table b (x int)", admin.get()), 1);
    rowStatements().seen.clear();
    ASSERT_EQ(run("grant bob, staff access +si -d to a, b", admin.get()), 1) << lastError();
    int s, i, u, d;
    table("a")->getPermission("bob", &s, &i, &u, &d);
    // "+si -d" switches select and insert on and delete off. Update is not mentioned and stays 0
    // in a new entry.
    EXPECT_EQ((std::vector<int>{s, i, u, d}), (std::vector<int>{1, 1, 0, 0}));
    std::vector<std::string> rows = rowTexts();
    ASSERT_EQ(rows.size(), 8u);  // an UPDATE that found no row, then an INSERT, for each pair
    // The tables form the outer loop and the names the inner one: bob and staff for a fill rows 0
    // to 3, bob and staff for b fill rows 4 to 7.
    EXPECT_EQ(rows[0], "update _SYS_PERM set p_select = '1', p_insert='1', p_update='0', p_delete='0' where name = "
                       "'bob' and table = 'a'$");
    EXPECT_EQ(rows[1], "insert into _SYS_PERM (_lock,name, table, p_select, p_insert, p_update, p_delete) values "
                       "('U','bob','a','1','1','0','0')$");
    EXPECT_NE(rows[3].find("'staff','a'"), std::string::npos);
    EXPECT_NE(rows[7].find("'staff','b'"), std::string::npos);
    // Now only bob and staff may use a; joe is in staff.
    EXPECT_NE(table("a")->checkPermission("joe", "staff", 1, 0, 0, 0), nullptr);
    // A null answer is a refusal. The user is the same as in the line before, so the entry for the
    // group is what let joe in.
    EXPECT_EQ(table("a")->checkPermission("joe", "other", 1, 0, 0, 0), nullptr);
    // The logged GRANT is the client's text, without a row id.
    EXPECT_EQ(commandLog().back(), "grant bob, staff access +si -d to a, b");

    rowStatements().seen.clear();
    rowStatements().updateRows = 1;
    ASSERT_EQ(run("grant ALL access +sidu to a", admin.get()), 1);
    // Full rights for ALL say the same as no entries, so the list is removed and the table is open
    // again. In the catalogue this is a single delete for the table instead of one row per name.
    EXPECT_EQ(table("a")->permissionStorage(), nullptr);
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"delete from _SYS_PERM where table = 'a'$"}));
}

// GRANT has to look up its whole table list before it touches the first one. Otherwise a wrong
// name at the end would leave the earlier tables changed after a statement that reports failure.
TEST_F(Schema, GrantResolvesEveryTableBeforeItChangesAny) {
    ASSERT_EQ(run("create table a (x int)", admin.get()), 1);
    rowStatements().seen.clear();
    EXPECT_EQ(run("grant bob access +s to a, nosuch", admin.get()), 0);
    EXPECT_EQ(lastError(), "Grant Error: table 'nosuch' does not exist.");
    // Table a stands before the unknown name, so it is the one that would show a partial change.
    EXPECT_EQ(table("a")->permissionStorage(), nullptr);
    EXPECT_TRUE(rowTexts().empty());

    // ALL cannot be followed by another name: after it the parser expects ACCESS.
    const std::pair<const char*, const char*> refusals[] = {
        {"grant ALL, bob access +s to a", "Grant Error: keyword ACCESS not found."},
        {"grant bob access +s", "Grant Error: keyword TO not found."},
        {"grant bob access +s to", "Grant Error: table name expected but not found."},
    };
    for (auto& [sql, error] : refusals) {
        EXPECT_EQ(run(sql, admin.get()), 0) << sql;
        EXPECT_EQ(lastError(), error);
    }
    // The other order is accepted, with ALL as the last name, and a right letter without a sign in
    // front does not stop the statement.
    EXPECT_EQ(run("grant bob, ALL access s +s to a", admin.get()), 1);
    // The right to grant is the insert right on _SYS_PERM.
    ASSERT_EQ(run("grant admin access +s to _SYS_PERM", admin.get()), 1);
    EXPECT_EQ(run("grant joe access +sidu to a", plain.get()), 0);
    EXPECT_EQ(lastError(), "Grant Error: user joe does not have permission to grant access.");
}

// --- ALTER TABLE ---------------------------------------------------------------

struct AlterCase {
    // Cases run in the order of their array on one shared table, so each one starts from the state
    // its predecessors left.
    const char* sql;
    // 1 when the statement is accepted, even if it changes nothing; 0 when it is refused.
    int32_t answer;
    const char* error;           // nullptr when it succeeds
    const char* column;          // the column to look at afterwards
    // Same notation as in ColumnCase: index 0 is none, 1 unique, 2 plain, and "-" means no
    // default. For a refused statement this is the state from before.
    const char* state;           // "type:length:notnull:index:default"
};

// Each statement is followed by a look at one column and at the write intent. The order of the
// cases matters: b is set to length 20 first, and the three refused lengths after it must still
// find 20.
TEST_F(Schema, AlterColumnFormsAndTheirRefusals) {
    ASSERT_EQ(run("create table t (a int, b char(10), c int UNIQUE)", admin.get()), 1);
    qv::staticTable* t = table("t");
    insertRow(*t, {"1", "x", "1"});
    // The two rows are chosen for the refusals: a is "1" twice and cannot become unique, b is null
    // once and cannot become NOT NULL, and c is distinct and unique from the start.
    insertRow(*t, {"1", nullptr, "2"});
    // A length may run from 1 to 256, so 0 and 257 are the nearest refused values. Words the
    // parser does not know after SET or after the table name are accepted and change nothing,
    // whereas a missing SET, TO, NULL or value is an error.
    const AlterCase cases[] = {
        {"alter table t column a set default 5", 1, nullptr, "a", "I:4:0:0:5"},
        {"alter table t column a set default null", 1, nullptr, "a", "I:4:0:0:-"},
        {"alter table t column a set not null x", 1, nullptr, "a", "I:4:1:0:-"},
        {"alter table t column a set null", 1, nullptr, "a", "I:4:0:0:-"},
        {"alter table t column b set not null", 0, "column 'b' holds NULL values; it can not be made NOT NULL.", "b",
         "C:10:0:0:-"},
        {"alter table t column b set LENGTH 20", 1, nullptr, "b", "C:20:0:0:-"},
        {"alter table t column b set length 0", 0, "numerical length out of range.", "b", "C:20:0:0:-"},
        {"alter table t column b set length 257", 0, "numerical length out of range.", "b", "C:20:0:0:-"},
        {"alter table t column b set length x", 0, "numerical length expected but not found.", "b", "C:20:0:0:-"},
        {"alter table t column a set index", 1, nullptr, "a", "I:4:0:2:-"},
        {"alter table t column a set index", 0, "INDEX already exists for column.", "a", "I:4:0:2:-"},
        {"alter table t column a set unique", 0, "column 'a' holds duplicate values; it can not be made UNIQUE.", "a",
         "I:4:0:2:-"},
        {"alter table t column c set unique", 0, "UNIQUE INDEX already exists for column.", "c", "I:4:0:1:-"},
        {"alter table t column a set no index", 1, nullptr, "a", "I:4:0:0:-"},
        {"alter table t column a set no index", 0, "NO INDEX to drop for column.", "a", "I:4:0:0:-"},
        {"alter table t column a set sideways", 1, nullptr, "a", "I:4:0:0:-"},
        {"alter table t column zz set null", 0, "column name 'zz' not found.", "a", "I:4:0:0:-"},
        {"alter table t column a null", 0, "SET expected but not found.", "a", "I:4:0:0:-"},
        {"alter table t column a set not 5", 0, "NULL expected but not found.", "a", "I:4:0:0:-"},
        {"alter table t column a set default", 0, "default value expected but not found.", "a", "I:4:0:0:-"},
        {"alter table t", 1, nullptr, "a", "I:4:0:0:-"},
        {"alter table t sideways", 1, nullptr, "a", "I:4:0:0:-"},
        {"alter table T column a set null", 0, "table name 'T' but not found.", "a", "I:4:0:0:-"},
        {"alter table t rename a to b", 0, "column name 'b' exists already.", "a", "I:4:0:0:-"},
        {"alter table t rename a to _rowid", 0, "column name '_rowid' exists already.", "a", "I:4:0:0:-"},
        {"alter table t rename a b", 0, "TO expected but not found.", "a", "I:4:0:0:-"},
    };
    for (const AlterCase& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(run(c.sql, plain.get()), c.answer);
        if (c.error) {
            EXPECT_EQ(lastError(), c.error);
        }
        // The column is read after refusals too, since a refused statement must not leave half of
        // its change behind.
        qv::FieldDescriptor* f = t->getFieldObjectNamed(c.column);
        ASSERT_NE(f, nullptr);
        std::string state = std::string(1, f->fieldType()) + ":" + std::to_string(f->length()) + ":" +
                            std::to_string(f->notNull()) + ":" + std::to_string(f->indexType()) + ":" +
                            (f->defaultValue() ? f->defaultValue() : "-");
        EXPECT_EQ(state, c.state);
        // Every write intent the statement took is given back.
        EXPECT_EQ(t->intentHolder(), nullptr);
    }
    rowStatements().seen.clear();
    ASSERT_EQ(run("alter table t rename a to d", plain.get()), 1);
    EXPECT_NE(t->getFieldObjectNamed("d"), nullptr);
    // A renamed column is deleted under its old name and inserted under the new one; the remaining
    // values are the same as before.
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{
                              "delete from _SYS_TABLES where tablename = 't' and fieldname = 'a'$",
                              catalogueRow("t", "d", "'i', 4, '', '', 0, 0, 0, 0")}));
    plain->createTransaction();
    EXPECT_EQ(run("alter table t column d set null", plain.get()), 0);
    EXPECT_EQ(lastError(), "You can not alter tables while in a transaction.");
}

// Settings are keyed by table name, a dot and a label. Two labels are special, because they are
// page counts with a checked range; others are stored as given.
TEST_F(Schema, AlterSetStoresPerTableSettingsWithinTheirRanges) {
    ASSERT_EQ(run("create table t (a int)", admin.get()), 1);
    qv::XQDefaults* settings = qv::ServerObject::defaultObject();
    ASSERT_EQ(run("alter table t set DATA_PAGES 50", plain.get()), 1);
    // The statement's word is not the stored key: DATA_PAGES, in either case, is kept as
    // BufferedPages, and list_pages as ListPages.
    EXPECT_STREQ(settings->getDefault("t.BufferedPages"), "50");
    ASSERT_EQ(run("alter table t set list_pages 7", plain.get()), 1);
    EXPECT_STREQ(settings->getDefault("t.ListPages"), "7");
    ASSERT_EQ(run("alter table t set colour 'red'", plain.get()), 1);
    EXPECT_STREQ(settings->getDefault("t.colour"), "red");
    // The page counts lie on both sides of the range 1 to 65536. The \n is a real line break
    // inside the SQL string.
    const std::pair<const char*, const char*> refusals[] = {
        {"alter table t set data_pages 0", "page count out of range (1 to 65536)."},
        {"alter table t set list_pages 100000000", "page count out of range (1 to 65536)."},
        {"alter table t set colour 'two\nlines'", "value must not hold a line break."},
        {"alter table t set 5 'x'", "label expected but not found."},
        {"alter table t set colour", "value expected but not found."},
    };
    for (auto& [sql, error] : refusals) {
        EXPECT_EQ(run(sql, plain.get()), 0) << sql;
        EXPECT_EQ(lastError(), error);
    }
    // The refused values were aimed at these same two keys, so the earlier values prove that
    // checking comes before storing.
    EXPECT_STREQ(settings->getDefault("t.BufferedPages"), "50");
    EXPECT_STREQ(settings->getDefault("t.colour"), "red");
}

// Several additions and removals in one statement are gathered and applied in a single rebuild,
// which carries the old values over by column name and converts them where the type has changed.
TEST_F(Schema, AlterAddAndRemoveColumnsRebuildTheTableOnceKeepingItsRows) {
    ASSERT_EQ(run("create table t (a int, b char(10), c int)", admin.get()), 1);
    qv::staticTable* t = table("t");
    int32_t key = insertRow(*t, {"12", "x", "5"});
    ASSERT_GE(key, 0);
    // Gives the table a rights entry, so that its survival can be checked after the rebuild.
    ASSERT_EQ(run("grant bob access +s to t", admin.get()), 1);
    std::string oldData = dataFile(t);
    rowStatements().seen.clear();
    // Here d is new, a is defined again as text and b goes. The hidden _rowid and the unknown name
    // in the remove list are passed over without an error.
    ASSERT_EQ(run("alter table t add column d int, a char(5) remove column b, _rowid, nosuch", plain.get()), 1)
        << lastError();
    qv::staticTable* nt = table("t");
    ASSERT_NE(nt, nullptr);
    // A redefined column takes its new place at the end, so a follows c and d.
    EXPECT_EQ(columnsOf("t"), (std::vector<std::string>{"c", "d", "a"}));
    EXPECT_FALSE(fileExists(oldData));
    ASSERT_EQ(nt->getElementList()->count(), 1);
    int32_t newKey = -1;
    {
        // The rebuild may give the row another key, so the key is read from the new table. The
        // enclosing braces release the enumerator before the values are fetched.
        qv::Ref<qv::XQEnumerator> rows = qv::XQEnumerator::startEnumerationFor(nt->getElementList());
        if (qv::staticRecord* r = rows->nextObject()) newKey = r->keyNumber();
    }
    // Field numbers count the six hidden columns: c is 6, d is 7 and a is 8.
    EXPECT_EQ(textOf(*nt, newKey, 8), "12");  // a, converted to text
    EXPECT_EQ(intOf(*nt, newKey, 6), 5);
    // The rights entries stay with the table.
    EXPECT_EQ(nt->checkPermission("joe", "staff", 1, 0, 0, 0), nullptr);
    std::vector<std::string> rows = rowTexts();
    // One delete for the whole table, then a row for each of the six hidden and three listed
    // columns. The last of them, row 9, is a.
    ASSERT_EQ(rows.size(), 1u + 9u);
    EXPECT_EQ(rows[0], "delete from _SYS_TABLES where tablename = 't'$");
    EXPECT_EQ(rows[9], catalogueRow("t", "a", "'*', 5, '', '', 0, 0, 0, 0"));

    const std::pair<const char*, const char*> refusals[] = {
        {"alter table t remove column 5", "column label expected but not found in remove."},
        {"alter table t add column e int sideways", "could not find remove/add column."},
        {"alter table t add column 5 int", " create error: field name expected but not found."},
    };
    for (auto& [sql, error] : refusals) {
        EXPECT_EQ(run(sql, plain.get()), 0) << sql;
        EXPECT_EQ(lastError(), error);
        // In the second case a valid column e comes before the bad word, so this also shows that
        // nothing is applied until the whole statement has been read.
        EXPECT_EQ(columnsOf("t"), (std::vector<std::string>{"c", "d", "a"}));
    }
}

// --- Nesting and waits ------------------------------------------------------------

TEST_F(Schema, NestedStatementsRunOutsideTheTransactionAndGiveTheOuterTokensBack) {
    // Two promises are tested: the client's transaction is set aside while a nested statement runs
    // and put back afterwards, and the outer statement gets its own tokens back.
    ASSERT_EQ(run("create table a (x int)", admin.get()), 1);
    rowStatements().seen.clear();
    admin->createTransaction();
    ASSERT_EQ(run("grant bob access +s to a", admin.get()), 1);
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(rowStatements().seen.empty());
    for (const RowStatement& s : rowStatements().seen) EXPECT_FALSE(s.inTransaction) << s.sql;
    EXPECT_NE(admin->interTransaction(), nullptr);

    // A handler's own error after a nested statement names its own token.
    executor::installHandler(qv::tok::CreateView, [](executor& e, qv::ClientConn* c) {
        // Steps over the statement's keyword, so that the next token read is the view's name, the
        // one the error must point at.
        int32_t pos = static_cast<int32_t>(e.keywordIndex()) + 1;
        std::string text;
        e.nextToken(pos, text);
        e.nestedExecute("delete from a$", c);
        return e.statementError("after the nested one");
    });
    EXPECT_EQ(ex->execSQL("create view myview as select x from a", admin.get()), 0);
    // The full error text is searched because lastError() cuts off the position prefix, which is
    // the part that names the token.
    EXPECT_NE(std::string(ex->lastStatementError()).find("near 'myview'"), std::string::npos)
        << ex->lastStatementError();
}

// A GRANT holds the shared schema lock while it runs nested statements. If those asked for the
// lock again once a change is waiting, they would wait for the change and the change for them.
TEST_F(Schema, ASchemaChangeWantedWhileNestedStatementsRunDoesNotStopThem) {
    ASSERT_EQ(run("create table a (x int)", admin.get()), 1);
    // These are static because the handler below is a lambda without captures and can reach
    // nothing local.
    static std::atomic<bool> started{false};
    static std::thread* changer = nullptr;
    // The first permission statement of the GRANT starts a schema change on
    // another executor and waits until it is wanted; the GRANT's later
    // nested statements must still run (they take no second shared lock).
    executor::installHandler(qv::tok::Update, [](executor& e, qv::ClientConn* c) {
        // The exchange lets one UPDATE start the thread; later ones go straight to the recorder.
        if (!started.exchange(true)) {
            changer = new std::thread([] {
                // The change runs on an executor of its own, since the fixture's is busy with the
                // GRANT.
                qv::Ref<executor> other = qv::make<executor>();
                other->init();
                other->execSQL("create table z (a int)", nullptr);
            });
            while (!qv::ServerObject::isSchemaChangeWanted()) std::this_thread::yield();
        }
        return recordRowStatement(e, c);
    });
    ASSERT_EQ(run("grant bob, staff access +s to a", admin.get()), 1);
    // Joining has to wait until the GRANT has returned and given up the schema lock. Joined inside
    // the handler, the two threads would wait for each other.
    changer->join();
    delete changer;
    EXPECT_NE(table("z"), nullptr);
    size_t grants = 0;
    // Filters by table name because CREATE TABLE z on the other thread records its catalogue rows
    // in the same list.
    for (const RowStatement& r : rowStatements().seen) grants += r.sql.find("_SYS_PERM") != std::string::npos;
    EXPECT_EQ(grants, 4u);
}

// The test steers two threads by what the table reports: it waits until the ALTER is queued behind
// the other connection, proves that the schema lock is free, and then lets the ALTER go on.
TEST_F(Schema, AlterWaitsForAnotherConnectionsIntentWithTheSchemaLockGivenUp) {
    ASSERT_EQ(run("create table t (a int)", admin.get()), 1);
    qv::staticTable* t = table("t");
    ASSERT_TRUE(plain->wantsToWriteLockFor(t));
    // -1 means no answer yet, as the statements here answer 0 or 1.
    std::atomic<int32_t> answer{-1};
    std::thread alter([&] {
        qv::Ref<executor> other = qv::make<executor>();
        other->init();
        answer = other->execSQL("alter table t column a set default 3", admin.get());
    });
    while (t->queuedWriters() == 0) std::this_thread::yield();
    // While it waits, statements of others run: the schema lock is free.
    qv::ServerObject::obtainSchema();
    // Getting this far is the proof: had the waiting ALTER kept the schema lock, the call above
    // would not have returned.
    qv::ServerObject::releaseSchema();
    EXPECT_EQ(answer.load(), -1);
    // Giving up the intent is what lets the queued ALTER proceed; without it the join would hang.
    plain->cancelWantsToWriteFor(t);
    alter.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_STREQ(t->getFieldObjectNamed("a")->defaultValue(), "3");
    EXPECT_EQ(t->intentHolder(), nullptr);
}

// Building an index over existing rows takes another path than entering rows singly, so both
// results are compared key by key and entry by entry.
TEST_F(Schema, AnIndexBuiltFromEveryRowHoldsWhatEnteringTheRowsOneByOneGives) {
    ASSERT_EQ(run("create table t (a char(10))", admin.get()), 1);
    qv::staticTable* t = table("t");
    // Repeats and spellings that differ in case alone give keys with several rows and keys that
    // lie close together.
    const char* values[] = {"pear", "Apple", "apple", "fig", "PEAR", "banana", "apple", "fig"};
    std::vector<int32_t> keys;
    for (const char* v : values) keys.push_back(insertRow(*t, {v}));
    ASSERT_EQ(run("create index t a", admin.get()), 1);
    auto* built = dynamic_cast<qv::IndexControl*>(t->getFieldObjectNamed("a")->fieldIndex());
    ASSERT_NE(built, nullptr);
    const qv::IndexData* data = built->searchData();
    qv::IndexData oneByOne;
    for (size_t i = 0; i < std::size(values); ++i) {
        char key[qv::FieldIndex::kKeySize];
        // The key is made by the index under test, so both sides use the same form and any
        // difference lies in how the entries were arranged.
        built->getStringValueOf(reinterpret_cast<const unsigned char*>(values[i]), key);
        oneByOne.addRecordLocation(keys[i], key);
    }
    ASSERT_EQ(data->count(), oneByOne.count());
    for (int32_t i = 0; i < data->count(); ++i) {
        // Compares the whole key slot by length, so the bytes after a terminating zero count too.
        EXPECT_EQ(std::string(data->collectionKeyAt(i), qv::kKeySlot), std::string(oneByOne.collectionKeyAt(i), qv::kKeySlot));
        // Stops the test on a mismatch, because the loop below would otherwise read past the
        // shorter entry list.
        ASSERT_EQ(data->entryCount(i), oneByOne.entryCount(i));
        for (int32_t j = 0; j < data->entryCount(i); ++j) EXPECT_EQ(data->entryAt(i, j), oneByOne.entryAt(i, j));
    }
}

// While an ALTER waits it does not hold the schema lock, so the table found before the wait may
// have changed its name. It must look the name up again and refuse if it is gone.
TEST_F(Schema, AnAlterThatWaitedFindsItsTableByNameAgain) {
    ASSERT_EQ(run("create table t (a int)", admin.get()), 1);
    qv::staticTable* t = table("t");
    ASSERT_TRUE(plain->wantsToWriteLockFor(t));
    std::atomic<int32_t> answer{-1};
    std::string error;
    std::thread alter([&] {
        qv::Ref<executor> other = qv::make<executor>();
        other->init();
        answer = other->execSQL("alter table t column a set default 3", admin.get());
        // Copied before the thread's executor goes away, and read by the test after the join.
        error = other->lastStatementError();
    });
    while (t->queuedWriters() == 0) std::this_thread::yield();
    // While it waits the table gets another name.
    ASSERT_EQ(run("rename t u", admin.get()), 1);
    // The rename has gone through by now, so the ALTER wakes up to a name that no longer exists.
    plain->cancelWantsToWriteFor(t);
    alter.join();
    EXPECT_EQ(answer.load(), 0);
    EXPECT_NE(error.find("table name 't' but not found."), std::string::npos) << error;
    // The object is the same one under its new name, so a default set through the old pointer
    // would be seen here.
    EXPECT_EQ(t->getFieldObjectNamed("a")->defaultValue(), nullptr);
    // The intent it got while waiting is given back.
    EXPECT_EQ(t->intentHolder(), nullptr);
}

namespace {
// Supplies nothing but a name, which is what the view lookups in this test need.
struct StandInView final : qv::QVObject {
    explicit StandInView(const char* n) : name(n) {}
    std::string name;
};
} // namespace

// Table and view names share one space: a view blocks CREATE TABLE and RENAME to its name, and
// DROP falls back to the view when no table matches.
TEST_F(Schema, ViewsByName) {
    // The engine reads view names through this function. The pointer it returns belongs to the
    // view's own string and is good while the view lives.
    executor::setViewName([](qv::QVObject* v) { return static_cast<StandInView*>(v)->name.c_str(); });
    qv::ServerObject::lockViewList();
    qv::ServerObject::viewList()->addObject(new StandInView("v"));
    qv::ServerObject::unlockViewList();
    EXPECT_EQ(run("create table v (a int)", admin.get()), 0);
    EXPECT_EQ(lastError(), "create table error: Table name 'v' conflicts with a view name.");
    // The check against views respects case, while the check against other tables does not.
    EXPECT_EQ(run("create table V (a int)", admin.get()), 1);  // views compare exactly
    ASSERT_EQ(run("create table t (a int)", admin.get()), 1);
    EXPECT_EQ(run("rename t v", admin.get()), 0);
    (void)qv::ServerObject::takeDirtyViewList();
    rowStatements().seen.clear();
    // A table V exists at this point, but DROP matches names exactly, so it is not taken for v.
    ASSERT_EQ(run("drop table v", admin.get()), 1);  // no table v: the view goes
    EXPECT_EQ(qv::ServerObject::viewList()->count(), 0u);
    // The mark was taken once just before the DROP, so finding it set again shows that the DROP
    // made it.
    EXPECT_TRUE(qv::ServerObject::takeDirtyViewList());
    // A dropped view clears its catalogue rows, but unlike a table it has no delete for rights
    // rows.
    EXPECT_EQ(rowTexts(), (std::vector<std::string>{"delete from _SYS_TABLES where tablename = 'v'$"}));
    // The function is set for the executor class as a whole, so it is taken back before other
    // tests run.
    executor::setViewName(nullptr);
}

// CREATE INDEX is allowed inside a transaction, unlike CREATE TABLE. Outside one it returns its
// write intent at once; inside, the intent must stay until the transaction ends.
TEST_F(Schema, AnIndexMadeInsideATransactionLeavesTheIntentToTheTransaction) {
    ASSERT_EQ(run("create table t (a int)", admin.get()), 1);
    qv::staticTable* t = table("t");
    insertRow(*t, {"4"});
    ASSERT_EQ(run("START TRANSACTION", admin.get()), 1);
    ASSERT_EQ(run("create index t a", admin.get()), 1);
    ASSERT_NE(t->getFieldObjectNamed("a")->fieldIndex(), nullptr);
    // Readers get in again; the intent is the transaction's until its end.
    t->fobtainReadPermission();
    // Reaching this line shows that the statement no longer blocks readers, although the intent is
    // still held.
    t->releaseReadPermission();
    EXPECT_EQ(t->intentHolder(), admin.get());
    // Ending the transaction is what gives the intent back.
    ASSERT_EQ(run("COMMIT", admin.get()), 1);
    EXPECT_EQ(t->intentHolder(), nullptr);
}
