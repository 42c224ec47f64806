// qvsql against a database served in this process (the stand-in statements
// of the server tests, with a typed SELECT of its own): the program itself
// under a pseudo-terminal, and the bulk functions on a console connection.
#include "console/BulkFiles.h"
#include "console/Qvsql.h"
#include "console/MemoryTables.h"
#include "console/PtyHarness.h"
#include "core/ConvertTypes.h"
#include "server/ServerFixture.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace qv;
using namespace qvtest;

namespace {

// The catalogue of the stand-in tables: a column "i..." is an int, "o..."
// an object, any other a char(300) (a "_rowid" a longlong).
memtables::MemTable catalogue() {
    memtables::MemTable cat;
    cat.columns = {"tablename", "fieldname", "type", "length", "defaultvalue", "notnull", "searchindex",
                   "uniqueindex"};
    std::lock_guard g(memtables::store().m);
    for (const auto& [name, table] : memtables::store().tables) {
        for (const std::string& c : table.columns) {
            const std::string type = c == "_rowid" ? "Q" : c[0] == 'i' ? "i" : c[0] == 'o' ? "@" : "c";
            cat.rows.push_back({name, c, type, "300", "", "0", c == "_rowid" ? "0" : "0", c == "_rowid" ? "1" : "0"});
        }
    }
    return cat;
}

int32_t dropTable(executor& ex, ClientConn*) {
    int32_t i = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    ex.nextToken(i, text);
    ex.nextToken(i, text);
    std::lock_guard g(memtables::store().m);
    if (memtables::store().tables.erase(text) == 0) return ex.statementError("Table %s not found.", text.c_str());
    return 1;
}

// The stand-in SELECT with typed columns: a column named "i..." is an
// integer, "o..." an object, any other text. Rows come in stored order.
// The SELECT the server answered with before the stand-ins: it reads the
// tables not held in memory (the system tables of the login).
executor::Handler& serverSelect() {
    static executor::Handler h = nullptr;
    return h;
}

int32_t typedSelect(executor& ex, ClientConn* conn) {
    int32_t i = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    ex.nextToken(i, text);
    std::vector<std::string> columns;
    int32_t t;
    bool distinct = false;
    while ((t = ex.nextToken(i, text)) != 0 && t != tok::From) {
        if (t == tok::Distinct) distinct = true;
        else if (t != tok::Comma) columns.push_back(text);
    }
    if (t != tok::From || ex.nextToken(i, text) != tok::Label) return ex.statementError("FROM expected.");
    const std::string name = text;
    std::vector<std::pair<std::string, std::string>> where;
    while ((t = ex.nextToken(i, text)) == tok::Where || t == tok::And) {
        std::string column;
        ex.nextToken(i, column);
        ex.nextToken(i, text);
        ex.nextToken(i, text);
        where.emplace_back(column, text);
    }
    memtables::MemTable table;
    if (name == "_SYS_TABLES") {
        table = catalogue();
    } else {
        std::lock_guard g(memtables::store().m);
        auto it = memtables::store().tables.find(name);
        if (it == memtables::store().tables.end()) {
            if (serverSelect()) return serverSelect()(ex, conn);
            return ex.statementError("Table %s not found.", name.c_str());
        }
        table = it->second;
    }
    std::vector<size_t> picked;
    std::vector<ResultColumn> header;
    for (const std::string& c : columns) {
        for (size_t k = 0; k < table.columns.size(); ++k) {
            if (c != table.columns[k]) continue;
            picked.push_back(k);
            const char type = c[0] == 'i' ? 'I' : c[0] == 'o' ? 'O' : 'C';
            header.push_back({name, c, type});
        }
    }
    std::vector<const std::vector<std::optional<std::string>>*> found;
    for (const auto& row : table.rows) {
        bool match = true;
        for (const auto& [column, value] : where)
            for (size_t k = 0; k < table.columns.size(); ++k)
                if (table.columns[k] == column && (!row[k] || *row[k] != value)) match = false;
        if (match) found.push_back(&row);
    }
    if (distinct && picked.size() == 1) {
        std::vector<const std::vector<std::optional<std::string>>*> unique;
        for (const auto* row : found) {
            bool seen = false;
            for (const auto* u : unique) seen = seen || (*u)[picked[0]] == (*row)[picked[0]];
            if (!seen) unique.push_back(row);
        }
        found = unique;
    }
    ex.beginResult(header, static_cast<int32_t>(found.size()));
    for (const auto* row : found) {
        if (!ex.rowAtHand()) return 0;
        ex.beginRow();
        for (size_t k : picked) {
            if ((*row)[k]) ex.putText((*row)[k]->c_str());
            else ex.putNull();
        }
    }
    ex.endResult();
    return 1;
}

class Qvsql : public Served {
protected:
    bool useNameServer() override { return true; }
    void SetUp() override {
        // The new database's system tables are real (the login reads them);
        // the tables a test makes are held in memory.
        Served::SetUp();
        serverSelect() = executor::installedHandler(tok::Select);
        memtables::install();
        executor::installHandler(tok::Select, &typedSelect);
        executor::installHandler(tok::Drop, &dropTable);
        home = install.root.path() + "/home";
        run = install.root.path() + "/run";
        ::mkdir(home.c_str(), 0700);
        ::mkdir(run.c_str(), 0700);
    }
    std::string home;
    std::string run;
};

// qvsql under a new pseudo-terminal, typed at line by line.
class Session {
public:
    Session(const std::string& home, const std::string& run) {
        std::vector<std::string> env = {"TERM=xterm", "HOME=" + home, "XDG_RUNTIME_DIR=" + run};
        for (const char* k : {"QV_ROOT", "QV_NAMESERVER_PORT", "QV_STARTER_PORT", "QV_NOTIFY_PORT",
                              "QV_NOTIFY_ADDRESS", "QV_NET_CONNECT_TIMEOUT", "QV_NET_NAMESERVER_TIMEOUT",
                              "QV_NET_REQUEST_TIMEOUT", "PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = std::getenv(k)) env.push_back(std::string(k) + "=" + v);
        }
        const std::string program = programPath("qvsql");
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    ~Session() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    // Reads the screen until text has appeared after the mark (or 20 s).
    bool waitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (screen.find(text, mark_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !readSome()) return false;
        }
        mark_ = screen.find(text, mark_) + text.size();
        return true;
    }
    // Waits for the line editor (raw, no echo), then types line and Return.
    bool type(const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            termios t{};
            if (::tcgetattr(master_, &t) == 0 && !(t.c_lflag & (ECHO | ICANON | ISIG))) break;
            if (std::chrono::steady_clock::now() > deadline) return false;
            readSome(10);
        }
        const std::string keys = line + "\r";
        return ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }
    // Types line after the prompt numbered n.
    bool at(int n, const std::string& line) { return waitFor("qv" + std::to_string(n) + "> ") && type(line); }
    bool finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            readSome(10);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                while (readSome(10)) {
                }
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
        }
        return false;
    }
    // The screen since the last waitFor, without the bytes of the editor.
    std::string screen;

private:
    bool readSome(int ms = 100) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return true;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        screen.append(buffer, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int master_ = -1;
    size_t mark_ = 0;
    bool exited_ = false;
};

std::string fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%03o", st.st_mode & 0777);
    return text;
}

} // namespace

TEST_F(Qvsql, SessionStatementsResultsCommentsHistoryScriptsAndBulkSave) {
    writeFile(home + "/.quorvalerc", "{\n  Prompt = \"qv%h> \";\n  History = 2;\n}\n");
    writeFile(run + "/isql.tmp", std::string(kDatabase) + "\nadmin\n\n");
    ::chmod((run + "/isql.tmp").c_str(), 0600);
    writeFile(home + "/script.sql", "insert into people (name) values ('Cy')\ngo\nquit\ninsert into people (name) "
                                    "values ('never')\ngo\n");
    Session s(home, run);
    ASSERT_TRUE(s.waitFor("Using database 'shop' on host ")) << visible(s.screen);
    EXPECT_EQ(fileMode(run + "/isql.tmp"), "missing");
    ASSERT_TRUE(s.at(1, "create table people (name char(20), iage int)"));
    ASSERT_TRUE(s.at(2, "go"));
    ASSERT_TRUE(s.waitFor("SQL executed. No rows returned.\r\n")) << visible(s.screen);
    ASSERT_TRUE(s.at(1, "insert into people (name, iage) values ('Ann', '42')"));
    ASSERT_TRUE(s.at(2, "go"));
    ASSERT_TRUE(s.waitFor("1 row inserted.\r\n")) << visible(s.screen);
    ASSERT_TRUE(s.at(1, "insert into people (name) values ('Bob')"));
    ASSERT_TRUE(s.at(2, "go"));
    ASSERT_TRUE(s.at(1, "go"));  // a first line "go" runs nothing
    ASSERT_TRUE(s.at(1, "select name, iage from people"));
    ASSERT_TRUE(s.at(2, "go"));
    // The integer column is right-aligned, the text left; Bob's age is NULL.
    ASSERT_TRUE(s.waitFor("Data returned... calculating column widths\r\n\r\n")) << visible(s.screen);
    ASSERT_TRUE(s.waitFor("Ann" + std::string(29, ' ') + "42 \r\nBob" + std::string(32, ' ') + "\r\n")) << visible(s.screen);
    ASSERT_TRUE(s.waitFor("2 rows returned\r\n"));
    // A comment marker inside a literal opens no comment: "go" still runs.
    ASSERT_TRUE(s.at(1, "select name /* hidden */ from people where name = 'a/*b' /* open"));
    ASSERT_TRUE(s.at(2, "still inside */ "));
    ASSERT_TRUE(s.at(3, "go"));
    ASSERT_TRUE(s.waitFor("0 rows returned\r\n")) << visible(s.screen);
    ASSERT_TRUE(s.at(1, "select nothing from nowhere"));
    ASSERT_TRUE(s.at(2, "go"));
    ASSERT_TRUE(s.waitFor("(1)  table 'nowhere' does not exist.")) << visible(s.screen);
    ASSERT_TRUE(s.at(1, "!9"));
    ASSERT_TRUE(s.waitFor("Invalid history number 9\r\n"));
    ASSERT_TRUE(s.at(1, "!select name /"));
    ASSERT_TRUE(s.waitFor("history: ") && s.waitFor("select name /* hidden */ from people")) << visible(s.screen);
    // The entry ends inside a comment: "*/" closes it and counts as no line.
    ASSERT_TRUE(s.at(2, "c"));
    ASSERT_TRUE(s.at(2, "*/"));
    ASSERT_TRUE(s.at(2, "c"));
    ASSERT_TRUE(s.waitFor("Command cleared.\r\n")) << visible(s.screen);
    ASSERT_TRUE(s.at(1, "load " + home + "/script.sql"));
    ASSERT_TRUE(s.waitFor("1 row inserted.\r\n")) << visible(s.screen);
    ASSERT_TRUE(s.at(1, "bulk save " + home + "/people.blk"));
    ASSERT_TRUE(s.at(1, "select name, iage from people"));
    ASSERT_TRUE(s.at(2, "go"));
    ASSERT_TRUE(s.waitFor("people... 3 rows saved\r\n")) << visible(s.screen);
    ASSERT_TRUE(s.at(1, "history"));
    ASSERT_TRUE(s.waitFor("Current Command History:"));
    ASSERT_TRUE(s.at(1, "quit"));
    ASSERT_TRUE(s.finish()) << visible(s.screen);
    EXPECT_EQ(readFile(home + "/people.blk"), "TABLE people\nname, iage\n'Ann' , '42' \n'Bob' , NULL\n'Cy' , NULL\n");
    // "never" came after the script's quit line.
    {
        std::lock_guard g(memtables::store().m);
        EXPECT_EQ(memtables::store().tables["people"].rows.size(), 3u);
    }
    EXPECT_EQ(readFile(home + "/.isql.history"), "history\nquit\n");
    EXPECT_EQ(fileMode(home + "/.isql.history"), "600");
}

TEST_F(Qvsql, HandOverFileIsUsedOnlyWhenPrivateAndOwned) {
    const std::string path = run + "/isql.tmp";
    const std::string text = std::string(kDatabase) + "\nadmin\n\n";
    // Open to the group: not used (and left alone); a link: not followed.
    writeFile(path, text);
    ::chmod(path.c_str(), 0640);
    EXPECT_FALSE(qvsql::readHandOver(path));
    EXPECT_EQ(fileMode(path), "640");
    ::unlink(path.c_str());
    writeFile(run + "/target", text);
    ::chmod((run + "/target").c_str(), 0600);
    ASSERT_EQ(::symlink((run + "/target").c_str(), path.c_str()), 0);
    EXPECT_FALSE(qvsql::readHandOver(path));
    ::unlink(path.c_str());
    // A directory others may write to is not trusted.
    ::chmod(run.c_str(), 0777);
    writeFile(path, text);
    ::chmod(path.c_str(), 0600);
    EXPECT_FALSE(qvsql::readHandOver(path));
    ::chmod(run.c_str(), 0700);
    // Private: read and removed; fewer than three lines: removed, not used.
    auto lines = qvsql::readHandOver(path);
    ASSERT_TRUE(lines);
    EXPECT_EQ((*lines)[0], kDatabase);
    EXPECT_EQ((*lines)[1], "admin");
    EXPECT_EQ(fileMode(path), "missing");
    writeFile(path, "shop\nadmin\n");
    ::chmod(path.c_str(), 0600);
    EXPECT_FALSE(qvsql::readHandOver(path));
    EXPECT_EQ(fileMode(path), "missing");
}

TEST(QvsqlText, CommentsAroundQuotedMarkers) {
    struct Case {
        const char* line;
        bool inComment;
        const char* kept;
        bool endsInside;
    } cases[] = {
        {"a /* x */ b /* y", false, "a  b ", true},
        {"still */ c", true, " c", false},
        {"nothing", true, "", true},
        {"x = 'a/*b' y", false, "x = 'a/*b' y", false},
        {"x = 'it''s /* no' /*c*/", false, "x = 'it''s /* no' ", false},
        {"x = 'back\\' /* no' z", false, "x = 'back\\' /* no' z", false},
        // Inside a comment quotes are comment text.
        {"'*/' end */ tail", true, "' end */ tail", false},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        EXPECT_EQ(qvsql::stripComments(line, c.inComment), c.endsInside) << c.line;
        EXPECT_EQ(line, c.kept) << c.line;
    }
    EXPECT_EQ(qvsql::fixString("it's a \\ path"), "'it\\'s a \\\\ path'");
    EXPECT_EQ(qvsql::fixString("\n"), "NULL");
    EXPECT_EQ(qvsql::fixString(""), "''");
    // Money comes as hundredths and goes back as units and hundredths.
    EXPECT_EQ(qvsql::moneyText("12345"), "123.45");
    EXPECT_EQ(qvsql::moneyText("-5"), "-0.05");
    EXPECT_EQ(qvsql::moneyText("0"), "0.00");
    EXPECT_EQ(ConvertTypes::MoneyToLongLong(qvsql::moneyText("-123456789").c_str()), -123456789);
    EXPECT_EQ(qvsql::quoted("it's a\\b"), "it''s a\\\\b");
    auto config = qvsql::parsePropertyList("{ Prompt = \"a %h> \"; History = 7; /* c */ }");
    EXPECT_EQ(config["Prompt"], "a %h> ");
    EXPECT_EQ(config["History"], "7");
}

TEST_F(Qvsql, BulkFileWithObjectsLoadsBackCellByCell) {
    qvsql::ConsoleConnection db;
    ASSERT_TRUE(db.connectToDatabase(kDatabase, "*", "", "", nullptr));
    qvsql::BulkContext c;
    c.db = &db;
    TempDir dir;
    FILE* sink = std::fopen(dir.file("out.txt").c_str(), "w");
    c.out = sink;
    auto sql = [&](const std::string& text) {
        db.clearCommands();
        db.makeCommand(text.c_str());
        return db.executeCommand();
    };
    ASSERT_TRUE(sql("create table docs (name char(20), ofirst object, osecond object)"));
    std::string big(43, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    auto a = db.insertBinary(big.data(), big.size(), "big.bin");
    auto b = db.insertBinary("hi", 2, "hi.txt");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(sql("insert into docs (name, ofirst, osecond) values ('two', '" + *a + "', '" + *b + "')"));
    ASSERT_TRUE(sql("insert into docs (name) values ('it''s')"));
    db.clearCommands();
    db.makeCommand("select name, ofirst, osecond from docs");
    FILE* file = std::fopen(dir.file("docs.blk").c_str(), "w");
    ASSERT_TRUE(qvsql::bulkSave(c, file));
    std::fclose(file);
    std::string hex;
    for (unsigned char ch : big) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", ch);
        hex += two;
    }
    EXPECT_EQ(readFile(dir.file("docs.blk")),
              "TABLE docs\nname, ofirst, osecond\n"
              "OBJECT\n'<<<<*1*>>>>'\nbig.bin\n43\n" + hex.substr(0, 84) + "\n" + hex.substr(84) + "\n.end.\n"
              "OBJECT\n'<<<<*2*>>>>'\nhi.txt\n2\n6869\n.end.\n"
              "'two' , '<<<<*1*>>>>' , '<<<<*2*>>>>' \n"
              "'it\\'s' , NULL, NULL\n");

    // Loaded into a second table: new objects with the same bytes.
    ASSERT_TRUE(sql("create table copy (name char(20), ofirst object, osecond object)"));
    std::string text = readFile(dir.file("docs.blk"));
    text.replace(0, std::strlen("TABLE docs"), "TABLE copy");
    writeFile(dir.file("copy.blk"), text + "TABLE copy\nname\n'third'\n");
    ASSERT_TRUE(qvsql::bulkLoadFile(c, dir.file("copy.blk")));
    std::fflush(sink);
    EXPECT_EQ(readFile(dir.file("out.txt")), "docs... 2 rows saved\n2 rows loaded\n1 rows loaded\n");
    db.clearCommands();
    db.makeCommand("select name, ofirst, osecond from copy");
    ASSERT_TRUE(db.executeCommand());
    ASSERT_TRUE(db.nextRow());
    EXPECT_EQ(*db.value(0), "two");
    EXPECT_EQ(db.getBinaryWithId(db.value(1)->c_str()), big);
    EXPECT_EQ(db.getBinaryWithId(db.value(2)->c_str()), "hi");
    EXPECT_NE(*db.value(1), *a);
    ASSERT_TRUE(db.nextRow());
    EXPECT_EQ(*db.value(0), "it's");
    EXPECT_EQ(db.value(1), nullptr);
    std::fclose(sink);
}

TEST_F(Qvsql, BadObjectBlocksAreRefused) {
    qvsql::ConsoleConnection db;
    ASSERT_TRUE(db.connectToDatabase(kDatabase, "*", "", "", nullptr));
    TempDir dir;
    struct Case {
        const char* block;
        const char* message;
    } cases[] = {
        {"n\n99999999999999999999\n41\n.end.\n", "Error reading BLOB length.\n"},
        {"n\n-1\n41\n.end.\n", "Error reading BLOB length.\n"},
        {"n\n2\n4G42\n.end.\n", "Problem loading blob data (bad hexadecimal)\n"},
        {"n\n3\n4142\n.end.\n", "Problem loading blob data (incorrect length)\n"},
        {"n\n1\n4142\n.end.\n", "Problem loading blob data (incorrect length)\n"},
    };
    for (const Case& k : cases) {
        writeFile(dir.file("b"), std::string(k.block) + "after\n");
        FILE* out = std::fopen(dir.file("out").c_str(), "w");
        qvsql::BulkContext c;
        c.db = &db;
        c.out = out;
        FILE* in = std::fopen(dir.file("b").c_str(), "r");
        EXPECT_EQ(qvsql::import_blob(c, in), "") << k.block;
        // The rest of the block is read with it, never taken as rows.
        std::string next;
        EXPECT_TRUE(qvsql::readLine(in, next));
        EXPECT_EQ(next, "after") << k.block;
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(readFile(dir.file("out")), k.message) << k.block;
    }
}

TEST_F(Qvsql, BackupDropRestoreRoundTrip) {
    qvsql::ConsoleConnection db;
    ASSERT_TRUE(db.connectToDatabase(kDatabase, "*", "", "", nullptr));
    TempDir dir;
    FILE* sink = std::fopen(dir.file("out.txt").c_str(), "w");
    qvsql::BulkContext c;
    c.db = &db;
    c.out = sink;
    auto sql = [&](const std::string& text) {
        db.clearCommands();
        db.makeCommand(text.c_str());
        return db.executeCommand();
    };
    ASSERT_TRUE(sql("create table notes (_rowid longlong, name char(300), icount int, odoc object)"));
    ASSERT_TRUE(sql("create table extra (name char(20))"));
    auto doc = db.insertBinary("\x00\xff bytes", 8, "doc.bin");
    ASSERT_TRUE(doc);
    const std::string longText(300, 'x');
    ASSERT_TRUE(sql("insert into notes (_rowid, name, icount, odoc) values ('17', 'O''Brien \\ /* no */', '5', '" +
                    *doc + "')"));
    ASSERT_TRUE(sql("insert into notes (_rowid, name, icount) values ('99', 'two\nlines', NULL)"));
    ASSERT_TRUE(sql("insert into notes (_rowid, name) values ('100', '" + longText + "')"));
    ASSERT_TRUE(sql("insert into extra (name) values ('q')"));
    memtables::MemTable before;
    {
        std::lock_guard g(memtables::store().m);
        before = memtables::store().tables["notes"];
    }
    ASSERT_TRUE(qvsql::backup(c, dir.file("all.bak"), true, true));
    const std::string file = readFile(dir.file("all.bak"));
    EXPECT_NE(file.find("create table notes (\n_rowid longlong UNIQUE ,\nname char(300) ,\nicount int ,\nodoc object "
                        ")\ngo\n"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("_SYS"), std::string::npos) << file;

    // The drop question comes only once the file opened.
    bool asked = false;
    EXPECT_FALSE(qvsql::restore(c, dir.file("missing.bak"), [&](const char*) { return asked = true; }));
    EXPECT_FALSE(asked);
    ASSERT_TRUE(qvsql::restore(c, dir.file("all.bak"), [&](const char*) { return asked = true; }));
    EXPECT_TRUE(asked);
    std::fflush(sink);
    EXPECT_EQ(readFile(dir.file("out.txt")),
              "create statements written\n"
              "extra... 1 rows saved\n"
              "notes... 3 rows saved\n"
              "1 values of notes hold newlines, written as blanks\n"
              "2 tables saved\n"
              "\nCould not read " + dir.file("missing.bak") + ": No such file or directory\n"
              "2 tables dropped\n"
              "Tables created and updated.\n"
              "1 rows loaded\n"
              "3 rows loaded\n");
    memtables::MemTable after;
    {
        std::lock_guard g(memtables::store().m);
        after = memtables::store().tables["notes"];
        EXPECT_EQ(memtables::store().tables["extra"].rows.size(), 1u);
    }
    ASSERT_EQ(after.columns, before.columns);
    ASSERT_EQ(after.rows.size(), before.rows.size());
    for (size_t r = 0; r < before.rows.size(); ++r) {
        for (size_t k = 0; k < before.columns.size(); ++k) {
            std::optional<std::string> want = before.rows[r][k];
            if (before.columns[k] == "odoc" && want) {
                ASSERT_TRUE(after.rows[r][k]);
                EXPECT_EQ(db.getBinaryWithId(after.rows[r][k]->c_str()), db.getBinaryWithId(want->c_str()));
                continue;
            }
            if (want && *want == "two\nlines") want = "two lines";
            EXPECT_EQ(after.rows[r][k], want) << r << " " << before.columns[k];
        }
    }
    std::fclose(sink);
}
