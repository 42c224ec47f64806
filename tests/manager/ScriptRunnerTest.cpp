// The application's script runner, backup and restore, and the schema
// report's rows, against the in-process server of the database "shop" found
// through the name server. Questions are answered by a recording alert sink;
// output is captured in a file.
#include "manager/PrintSchema.h"
#include "manager/ScriptRunner.h"
#include "server/ServerFixture.h"
#include "RecordingPorts.h"

#include <map>

using namespace qv;
using namespace qvtest;

namespace {

class ScriptServed : public Served {
protected:
    bool useNameServer() override { return true; }
    void SetUp() override {
        // The server has to be running before the connection is made, so the base class goes
        // first.
        Served::SetUp();
        db = make<QuorvaleAdvancedConnection>();
        ASSERT_TRUE(db->connectToDatabase(kDatabase, "*", "", "", nullptr));
        out = std::fopen(dir.file("out.txt").c_str(), "w+");
        io.out = out;
        io.alerts = &alerts;
    }
    void TearDown() override {
        // The file stays null when SetUp stops at the failed connection, and fclose must not be
        // given a null pointer.
        if (out) std::fclose(out);
    }
    // What the operations wrote since the last call.
    std::string output() {
        // The file is read through a second handle, so buffered text has to be written out first.
        // seen then marks how much was handed out already, and only the rest is returned.
        std::fflush(out);
        std::string all = readFile(dir.file("out.txt"));
        std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }
    bool sql(const std::string& text) {
        db->clearCommands();
        db->makeCommand(text.c_str());
        return db->executeCommand();
    }
    // The first column of a query's rows, one a line.
    std::string column(const std::string& query) {
        // A failure is returned as text, so the comparison in the test shows the server's message
        // instead of an empty result.
        if (!sql(query)) return "(failed: " + std::string(db->serverMessage()) + ")";
        std::string text;
        // getRow answers 0 for each row it finds, and anything else ends the loop. A null cell is
        // written as NULL, which keeps it apart from an empty text.
        while (db->getRow() == 0) {
            const std::string* v = db->cellValue(0);
            text += (v ? *v : "NULL") + "\n";
        }
        return text;
    }
    std::string script(const std::string& name, const std::string& text) {
        writeFile(dir.file(name), text);
        return dir.file(name);
    }

    TempDir dir;
    Ref<QuorvaleAdvancedConnection> db;
    FILE* out = nullptr;
    size_t seen = 0;
    RecordingAlerts alerts;
    ScriptIO io;
};

TEST_F(ScriptServed, ScriptLinesRunByTheirTableWithTheirOutput) {
    script("sub.sql", "insert into notes (name, icount) values ('from sub', 3)\ngo\n");
    // Plain lines collect into a statement until go runs it. GO and Quit work in any case, while
    // the upper-case USE is taken as SQL text. After reset, the insert of 'cleared' is gone, so
    // the backup saves two rows: first and from sub.
    const std::string lines[] = {
        "create table notes (name char(20), icount int)",
        "go",
        "go",  // first line of a statement: nothing
        "insert into notes (name, icount) values ('first', 1)",
        "GO",
        "select name from notes",
        "go",  // a result with columns shows nothing
        "help",
        "insert into notes (name) values ('cleared')",
        "reset",
        "load " + dir.file("sub.sql"),
        "load",
        "backup " + dir.file("all.bak") + " further words",
        "backup sql",
        "bulk save " + dir.file("one.blk"),
        "select name, icount from notes",
        "where icount = 1",
        "go",
        "drop all",
        "USE " + std::string(kDatabase),  // upper case: SQL text, not a command
        "go",
        "Quit",
        "insert into notes (name) values ('after quit')",
        "go",
    };
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    // The refused question keeps the table notes, which the checks at the end still read.
    alerts.answers[AlertId::ConfirmDropAll] = 1;  // "No"
    ASSERT_TRUE(loadScriptFile(script("main.sql", text), db.get(), io));
    std::string help;
    {
        // The help text is printed to a file of its own, so the expected output follows printHelp
        // and the captured output is not disturbed.
        TempDir d;
        FILE* h = std::fopen(d.file("h").c_str(), "w");
        printHelp(h);
        std::fclose(h);
        help = readFile(d.file("h"));
    }
    const std::string got = output();
    const std::string expectedHead = "SQL executed. No rows returned.\n"
                                     "SQL executed. No rows returned.\n" +
                                     help +
                                     "Command cleared.\n"
                                     "SQL executed. No rows returned.\n"
                                     "usage: load [filename]\n"
                                     "create statements written\n"
                                     "notes... 2 rows saved\n"
                                     "1 tables saved\n"
                                     "usage: backup sql [filename]\n"
                                     "Enter select query and type go to bulk save data.\n"
                                     "notes... 1 rows saved\n"
                                     "Are you SURE you want to drop ALL the tables? no\n";
    // Only the beginning is compared, because what follows is the server's own message about the
    // USE statement and its wording is not fixed here.
    ASSERT_EQ(got.substr(0, expectedHead.size()), expectedHead) << got;
    // "USE shop" reached the server as a statement and was refused there.
    EXPECT_GT(got.size(), expectedHead.size() + 1) << got;
    EXPECT_EQ(got.find("after quit"), std::string::npos);
    EXPECT_EQ(alerts.shown, std::vector<AlertId>{AlertId::ConfirmDropAll});
    EXPECT_EQ(column("select name from notes"), "first\nfrom sub\n");
    // The format is a TABLE line, the column names, and then one line a row. Numbers are quoted as
    // well, and the where clause on its second line limits the rows to one.
    EXPECT_EQ(readFile(dir.file("one.blk")), "TABLE notes\nname, icount\n'first' , '1' \n");
    const std::string backup = readFile(dir.file("all.bak"));
    // The create statements come before the rows, since the tables have to exist when the rows are
    // loaded.
    EXPECT_EQ(backup.rfind("create table notes (", 0), 0u) << backup;
    EXPECT_NE(backup.find("\nTABLE notes\n"), std::string::npos) << backup;
}

TEST_F(ScriptServed, ScriptWithoutConnectionAndScriptsThatLoadThemselves) {
    // The last select has no go behind it, yet it gives the fourth message: the end of the script
    // runs what is still waiting. bulk save alone only asks for a query and needs no connection
    // yet.
    const std::string lonely = script("lonely.sql", "select 1\ngo\nbackup " + dir.file("x.bak") + "\nbulk save " +
                                                        dir.file("y.blk") + "\nselect 1\n");
    // The result says whether the file could be read, not whether its statements succeeded, so it
    // is true here although nothing could be run.
    ASSERT_TRUE(loadScriptFile(lonely, nullptr, io));
    EXPECT_EQ(output(), "No database specified.  Action aborted.\n"
                        "No database specified.  Action aborted.\n"
                        "Enter select query and type go to bulk save data.\n"
                        "No database specified.  Action aborted.\n");
    EXPECT_FALSE(loadScriptFile(dir.file("missing.sql"), db.get(), io));
    EXPECT_EQ(output(), "\nCould not read file:" + dir.file("missing.sql") + ": No such file or directory\n");

    // A script that loads itself ends at the nesting bound.
    const std::string self = dir.file("self.sql");
    // Only the innermost load reports the bound. The scripts around it end normally, so there is
    // one message and the outermost call still succeeds.
    script("self.sql", "load " + self + "\n");
    ASSERT_TRUE(loadScriptFile(self, db.get(), io));
    EXPECT_EQ(output(), "load " + self + ": scripts nest deeper than 16; not run\n");

    // A line far longer than any buffer reaches the server whole.
    ASSERT_TRUE(sql("create table longs (name char(255))"));
    const std::string value(255, 'v');
    // The padding stands behind the closing parenthesis, so the statement means the same while its
    // line grows past 20000 characters.
    const std::string pad(20000, ' ');
    ASSERT_TRUE(
        loadScriptFile(script("long.sql", "insert into longs (name) values ('" + value + "')" + pad + "\ngo\n"),
                       db.get(), io));
    EXPECT_EQ(column("select name from longs"), value + "\n");
}

TEST_F(ScriptServed, RestoreChecksItsFileBeforeItDropsAnything) {
    ASSERT_TRUE(sql("create table keep (name char(20))"));
    ASSERT_TRUE(sql("insert into keep (name) values ('safe')"));
    ASSERT_TRUE(backupDatabase(dir.file("keep.bak"), true, true, *db, io));
    output();
    // This row is added after the backup, so it tells the two states apart: it is there as long as
    // nothing was restored, and gone once the restore has run.
    ASSERT_TRUE(sql("insert into keep (name) values ('later')"));
    const std::string whole = "safe\nlater\n";

    // A file that does not open, one that is no backup, a directory, and a
    // cancelled question: the database stays whole.
    EXPECT_FALSE(restoreDatabase(dir.file("missing.bak"), *db, io));
    EXPECT_EQ(output(), "\nCould not read file:" + dir.file("missing.bak") + "\n");
    writeFile(dir.file("notes.txt"), "\n\nshopping list: eggs\n");
    EXPECT_FALSE(restoreDatabase(dir.file("notes.txt"), *db, io));
    EXPECT_EQ(output(), "\nNot a backup file:" + dir.file("notes.txt") + "\n");
    EXPECT_FALSE(restoreDatabase(dir.path(), *db, io));
    alerts.answers[AlertId::RestoreRemovesAll] = 1;  // "Cancel"
    EXPECT_FALSE(restoreDatabase(dir.file("keep.bak"), *db, io));
    EXPECT_EQ(column("select name from keep"), whole);
    // Each of the four attempts shows exactly one alert. If the question came before the check of
    // the file, the first three would show it as well and the count would be higher.
    EXPECT_EQ(alerts.shown.size(), 4u);

    // Without a recorded answer the sink lets the restore go ahead. The output of the attempts
    // before is thrown away so that only this run is compared.
    alerts.answers.clear();
    output();
    ASSERT_TRUE(restoreDatabase(dir.file("keep.bak"), *db, io));
    EXPECT_EQ(output(), "1 tables dropped\nTables created and updated.\n1 rows loaded\n");
    EXPECT_EQ(column("select name from keep"), "safe\n");
}

TEST_F(ScriptServed, SchemaReportListsUserColumnsOncePerDatabaseAndHost) {
    // b is created before a, so the report has to sort the tables itself or get them sorted. The
    // char(256) column is expected back as varchar.
    ASSERT_TRUE(sql("create table b (zeta char(256), alpha int, price money)"));
    ASSERT_TRUE(sql("create table a (when_ date)"));
    ASSERT_TRUE(sql("create table asystem (x float)"));
    ManagerServices services;
    DatabaseDescriptor entry(services, kDatabase, "*");
    // This counts how often the report asks for a connection, which shows below whether an open
    // report was used again.
    int connections = 0;
    auto source = [&](DatabaseDescriptor&) {
        ++connections;
        auto c = make<QuorvaleAdvancedConnection>();
        if (!c->connectToDatabase(kDatabase, "*", "", "", nullptr)) return Ref<QuorvaleAdvancedConnection>();
        return c;
    };
    std::unique_ptr<PrintSchema> report = PrintSchema::newForDatabaseItem(entry, source, nullptr);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->title(), std::string(kDatabase) + " - Schema Report");
    std::vector<std::string> rows;
    for (size_t r = 0; r < report->numberOfRows(); ++r) {
        std::string line;
        for (const std::string& key : PrintSchema::columnKeys()) {
            // The description is skipped, so the cells compared further down are only the others.
            if (key == "_SYS_TABLES.description") continue;
            line += report->objectValue(key, r) + "|";
        }
        rows.push_back(line);
    }
    // Each table's columns in name order (the server's collation puts "_"
    // behind the letters), the hidden ones included; the table name on its
    // first row only; no "_SYS" table and no "asystem".
    std::vector<std::string> names;
    // The cut is at the second bar, which leaves table and column name: "a|when_|date|" becomes
    // "a|when_".
    for (const std::string& line : rows) names.push_back(line.substr(0, line.find('|', line.find('|') + 1)));
    const std::vector<std::string> expectedNames = {
        "a|when_", "|_created", "|_lock", "|_owner", "|_rowid", "|_timestamp", "|_version",
        "b|alpha", "|price", "|zeta", "|_created", "|_lock", "|_owner", "|_rowid", "|_timestamp", "|_version"};
    EXPECT_EQ(names, expectedNames);
    ASSERT_EQ(rows.size(), expectedNames.size());
    EXPECT_EQ(rows[0].substr(0, 13), "a|when_|date|");
    // Table a takes rows 0 to 6, one column of its own and six hidden ones, so b begins at row 7.
    EXPECT_EQ(rows[7].substr(0, 12), "b|alpha|int|");
    EXPECT_EQ(rows[8].substr(0, 13), "|price|money|");
    EXPECT_EQ(rows[9], "|zeta|varchar|256|");
    EXPECT_EQ(rows[12].substr(0, 15), "|_owner|varchar");

    // Asked again: the open one reads its rows again and no second report
    // (or connection) is made; another host is another report.
    ASSERT_TRUE(sql("create table c (y int)"));
    // Null here means that a report for this database and host is already open, not that something
    // failed.
    EXPECT_EQ(PrintSchema::newForDatabaseItem(entry, source, nullptr), nullptr);
    EXPECT_EQ(connections, 1);
    // a has 7 rows and b has 9, so the new table c begins at row 16. Finding it there shows that
    // the open report has read its rows again.
    EXPECT_EQ(report->objectValue("_SYS_TABLES.tablename", 16), "c");
    DatabaseDescriptor elsewhere(services, kDatabase, "127.0.0.1");
    std::unique_ptr<PrintSchema> second = PrintSchema::newForDatabaseItem(elsewhere, source, nullptr);
    EXPECT_TRUE(second);
    EXPECT_EQ(connections, 2);
    // The caller owns the report. Once it is destroyed, the lookup by database and host must no
    // longer find it.
    report.reset();
    EXPECT_EQ(PrintSchema::openReport(kDatabase, "*"), nullptr);
}

TEST(SchemaReportTypes, NamesOfCatalogueCodes) {
    const std::pair<const char*, const char*> cases[] = {
        {"!", "datetime"}, {"$", "money"},  {"@", "object"}, {"D", "date"},     {"Q", "longlong"},
        {"T", "time"},     {"d", "float"},  {"f", "float"},  {"i", "int"},      {"l", "long"},
        {"*", "varchar"},  {"C", "varchar"}, {"", "varchar"}, {"i-extra", "int"},
    };
    // Only the first character counts, so "i-extra" is still int. Codes without an entry and the
    // empty text give varchar, unlike JVFieldDescriptor, which gives an empty type for the unknown
    // '?'.
    for (const auto& [code, name] : cases) EXPECT_EQ(PrintSchema::quorvaleType(code), name) << code;
    // Null is kept apart from the empty text: it gives no type name at all.
    EXPECT_EQ(PrintSchema::quorvaleType(nullptr), "");
}

} // namespace
