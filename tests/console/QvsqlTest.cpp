// qvsql against the database server program: one installation for the
// whole test program (its name server, host settings with display formats
// other than the defaults) and one server process per database, started on
// first use and stopped by process id when the program ends. The program
// itself runs under a pseudo-terminal; the bulk functions run on a console
// connection of this process.
#include "console/BulkFiles.h"
#include "console/Qvsql.h"
#include "console/PtyHarness.h"
#include "core/ConvertTypes.h"
#include "core/Dictionary.h"
#include "core/HostSettings.h"
#include "net/NetConnection.h"
#include "net/NetTestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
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

// The database of the session tests; the backup tests have their own, since
// a restore drops every table of its database.
constexpr const char* kDatabase = "shop";
constexpr const char* kVault = "vault";

class Servers {
public:
    static Servers& get() {
        static Servers* servers = new Servers;
        return *servers;
    }
    // Starts the server of database once and waits until it answers.
    bool serve(const std::string& database) {
        if (!nameserver_) {
            // Dates as "5.3.2024", 24-hour times, money "EUR 1,234.56 net":
            // a backup and its restore must not depend on them.
            Dictionary settings;
            settings[hostkey::kDate] = "4";
            settings[hostkey::kTime] = "1";
            settings[hostkey::kMoneyPrefix] = "EUR ";
            settings[hostkey::kMoneyPostfix] = " net";
            settings[hostkey::kCalendarFormat] = "%d/%m/%Y %H.%M";
            writeFile(install_.root.file("QvDefaults"), encode(settings));
            nameserver_ = std::make_unique<Program>(programPath("nameserver"), std::vector<std::string>{},
                                                    install_.root.file("nameserver.out"));
            if (!eventually([] { return NetConnection::nameserver() != nullptr; }, 30)) return false;
        }
        auto& server = servers_[database];
        if (!server) {
            server = std::make_unique<Program>(programPath("Quorvale"), std::vector<std::string>{database},
                                               install_.root.file(database + ".out"));
        }
        return eventually([&] {
            auto c = make<NetConnection>();
            if (!c->connectToServer(database, "*")) return false;
            std::optional<Dictionary> r = c->sendDictionary({{"action", "isReady"}});
            c->invalidate();
            return r && r->textOr("result") == "succeed";
        }, 30);
    }
    std::string root() const { return install_.root.path(); }
    // The servers first (by process id), then the name server.
    void stop() {
        servers_.clear();
        nameserver_.reset();
    }

private:
    Installation install_;
    std::unique_ptr<Program> nameserver_;
    std::map<std::string, std::unique_ptr<Program>> servers_;
};

class StopServers : public ::testing::Environment {
public:
    void TearDown() override { Servers::get().stop(); }
};
[[maybe_unused]] ::testing::Environment* const stopServers = ::testing::AddGlobalTestEnvironment(new StopServers);

// A home and a private runtime directory of the test's own.
class Qvsql : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.file("home");
        run = dir.file("run");
        ::mkdir(home.c_str(), 0700);
        ::mkdir(run.c_str(), 0700);
    }
    TempDir dir;
    std::string home;
    std::string run;
};

// A console connection to a served database, and statements on it.
class Connected : public Qvsql {
protected:
    void SetUp() override {
        Qvsql::SetUp();
        ASSERT_TRUE(Servers::get().serve(database()));
        ASSERT_TRUE(db.connectToDatabase(database().c_str(), "*", "", "", nullptr)) << db.serverMessage();
        sink = std::fopen(dir.file("out.txt").c_str(), "w");
        c.db = &db;
        c.out = sink;
    }
    void TearDown() override {
        if (sink) std::fclose(sink);
    }
    virtual std::string database() { return kDatabase; }
    ::testing::AssertionResult sql(const std::string& text) {
        db.clearCommands();
        db.makeCommand(text.c_str());
        if (db.executeCommand()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << db.serverMessage();
    }
    // A bulk save of select into the file name of the test's directory;
    // the file's bytes, or the failure.
    ::testing::AssertionResult saved(const std::string& select, const std::string& name, std::string* bytes) {
        db.clearCommands();
        db.makeCommand(select.c_str());
        FILE* file = std::fopen(dir.file(name).c_str(), "w");
        if (!file) return ::testing::AssertionFailure() << "cannot make " << name;
        const bool ok = qvsql::bulkSave(c, file);
        if (std::fclose(file) != 0 || !ok) return ::testing::AssertionFailure() << "bulk save of " << select;
        *bytes = readFile(dir.file(name));
        return ::testing::AssertionSuccess();
    }
    // What the functions wrote so far.
    std::string written() {
        std::fflush(sink);
        return readFile(dir.file("out.txt"));
    }
    // Every cell of a select, as the server sent it (the stored forms:
    // "@2024-03-05", "#13:45", seconds, hundredths); an object column's
    // cell is the object's bytes instead of its reference.
    std::vector<std::vector<std::optional<std::string>>> cells(const std::string& select) {
        db.clearCommands();
        db.makeCommand(select.c_str());
        EXPECT_TRUE(db.executeCommand()) << select << ": " << db.serverMessage();
        const int columns = db.resultColumnCount();
        std::vector<std::vector<std::optional<std::string>>> raw;
        std::vector<int> types;
        for (int k = 0; k < columns; ++k) types.push_back(db.resultColumnType(k));
        while (db.getRow() == 0) {
            std::vector<std::optional<std::string>> row;
            for (int k = 0; k < columns; ++k) {
                const std::string* v = db.value(k);
                row.push_back(v ? std::optional<std::string>(*v) : std::nullopt);
            }
            raw.push_back(std::move(row));
        }
        for (auto& row : raw) {
            for (int k = 0; k < columns; ++k)
                if (types[k] == 8 && row[k]) row[k] = db.getBinaryWithId(row[k]->c_str());
        }
        return raw;
    }

    qvsql::ConsoleConnection db;
    qvsql::BulkContext c;
    FILE* sink = nullptr;
};

class Vault : public Connected {
protected:
    std::string database() override { return kVault; }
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

TEST_F(Connected, SessionStatementsResultsCommentsHistoryScriptsAndBulkSave) {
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
    if (::access("/dev/full", W_OK) == 0) {
        // A save whose file takes no bytes says so.
        ASSERT_TRUE(s.at(1, "bulk save /dev/full"));
        ASSERT_TRUE(s.at(1, "select name, iage from people"));
        ASSERT_TRUE(s.at(2, "go"));
        ASSERT_TRUE(s.waitFor("people... 3 rows saved\r\n\r\nCould not write file:/dev/full\r\n")) << visible(s.screen);
    }
    ASSERT_TRUE(s.at(1, "history"));
    ASSERT_TRUE(s.waitFor("Current Command History:"));
    ASSERT_TRUE(s.at(1, "quit"));
    ASSERT_TRUE(s.finish()) << visible(s.screen);
    EXPECT_EQ(readFile(home + "/people.blk"), "TABLE people\nname, iage\n'Ann' , '42' \n'Bob' , NULL\n'Cy' , NULL\n");
    // "never" came after the script's quit line.
    using Cells = std::vector<std::vector<std::optional<std::string>>>;
    EXPECT_EQ(cells("select name from people"), (Cells{{"Ann"}, {"Bob"}, {"Cy"}}));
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
    // Row-line texts: every quote, backslash and newline, at either end and
    // side by side; the flag tells when a newline had to go.
    struct Fixed {
        const char* value;
        const char* line;
        bool changed;
    } fixed[] = {
        {"plain", "'plain'", false},
        {"'", "'\\''", false},
        {"\\\\", "'\\\\\\\\'", false},
        {"'a\\b'", "'\\'a\\\\b\\''", false},
        {"one\ntwo\n", "'one two '", true},
        {"\n\n", "'  '", true},
        {"x\n'", "'x \\''", true},
    };
    for (const Fixed& f : fixed) {
        bool changed = false;
        EXPECT_EQ(qvsql::fixString(f.value, &changed), f.line) << f.value;
        EXPECT_EQ(changed, f.changed) << f.value;
    }
    // A text that is no whole count of hundredths stays as it is.
    for (const char* text : {"", "12a", "1.5", "+5", "99999999999999999999", "-"}) {
        EXPECT_EQ(qvsql::moneyText(text), text);
    }
    EXPECT_EQ(qvsql::moneyText("-9223372036854775808"), "-92233720368547758.08");
    EXPECT_EQ(qvsql::moneyText("9223372036854775807"), "92233720368547758.07");
    EXPECT_EQ(qvsql::quoted("it's a\\b"), "it''s a\\\\b");
    auto config = qvsql::parsePropertyList("{ Prompt = \"a %h> \"; History = 7; /* c */ }");
    EXPECT_EQ(config["Prompt"], "a %h> ");
    EXPECT_EQ(config["History"], "7");
}

// Texts longer than a word: a quote, a backslash or a newline at every
// place of texts of every length up to 40, and texts drawn from an alphabet
// rich in them, against the escape written out byte by byte.
TEST(QvsqlText, LongTextsEscapeWhereverTheCharactersStand) {
    const auto expected = [](const std::string& value, bool& changed) {
        std::string line = "'";
        for (char ch : value) {
            if (ch == '\n') {
                changed = true;
                line += ' ';
            } else {
                if (ch == '\'' || ch == '\\') line += '\\';
                line += ch;
            }
        }
        return line + "'";
    };
    std::vector<std::string> values;
    for (size_t length = 2; length <= 40; ++length) {
        for (size_t at = 0; at < length; ++at) {
            for (char special : {'\'', '\\', '\n'}) {
                std::string value(length, 'a');
                for (size_t i = 0; i < length; ++i) value[i] = static_cast<char>('a' + i % 26);
                value[at] = special;
                values.push_back(value);
                // A second one in the same or the next word.
                value[(at + 7) % length] = special == '\n' ? '\'' : '\n';
                values.push_back(value);
            }
        }
    }
    std::mt19937 random(27);
    const std::string alphabet = "ab'\\\n \x80\xff\x27\x5c";
    for (int i = 0; i < 2000; ++i) {
        std::string value(2 + random() % 60, ' ');
        for (char& ch : value) ch = alphabet[random() % alphabet.size()];
        values.push_back(value);
    }
    for (const std::string& value : values) {
        bool changed = false, want = false;
        const std::string line = expected(value, want);
        EXPECT_EQ(qvsql::fixString(value, &changed), line) << value;
        EXPECT_EQ(changed, want) << value;
    }
}

TEST_F(Connected, BulkFileWithObjectsLoadsBackCellByCell) {
    ASSERT_TRUE(sql("create table docs (name char(20), ofirst object, osecond object)"));
    std::string big(43, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    auto a = db.insertBinary(big.data(), big.size(), "big.bin");
    auto b = db.insertBinary("hi", 2, "hi.txt");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(sql("insert into docs (name, ofirst, osecond) values ('two', '" + *a + "', '" + *b + "')"));
    ASSERT_TRUE(sql("insert into docs (name) values ('it''s')"));
    std::string docs;
    ASSERT_TRUE(saved("select name, ofirst, osecond from docs", "docs.blk", &docs));
    std::string hex;
    for (unsigned char ch : big) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", ch);
        hex += two;
    }
    EXPECT_EQ(docs,
              "TABLE docs\nname, ofirst, osecond\n"
              "OBJECT\n'<<<<*1*>>>>'\nbig.bin\n43\n" + hex.substr(0, 84) + "\n" + hex.substr(84) + "\n.end.\n"
              "OBJECT\n'<<<<*2*>>>>'\nhi.txt\n2\n6869\n.end.\n"
              "'two' , '<<<<*1*>>>>' , '<<<<*2*>>>>' \n"
              "'it\\'s' , NULL, NULL\n");

    // Loaded into a second table: new objects with the same bytes.
    ASSERT_TRUE(sql("create table copy (name char(20), ofirst object, osecond object)"));
    std::string text = docs;
    text.replace(0, std::strlen("TABLE docs"), "TABLE copy");
    writeFile(dir.file("copy.blk"), text + "TABLE copy\nname\n'third'\n");
    ASSERT_TRUE(qvsql::bulkLoadFile(c, dir.file("copy.blk")));
    EXPECT_EQ(written(), "docs... 2 rows saved\n2 rows loaded\n1 rows loaded\n");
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
}

// The row lines of a bulk save, byte for byte: quotes and backslashes
// escaped, a newline as a blank (counted), NULL bare, money as units and
// hundredths, a blank after every other cell.
TEST_F(Connected, BulkSaveRowLinesByteForByte) {
    ASSERT_TRUE(sql("create table lines (name char(20), price money, n int, memo varchar)"));
    ASSERT_TRUE(sql("insert into lines (name, price, n, memo) values ('it''s \\\\ ok', '12.34', '5', '')"));
    ASSERT_TRUE(sql("insert into lines (name) values (NULL)"));
    ASSERT_TRUE(sql("insert into lines (name, price, n, memo) values ('a\nb', '-0.05', '-1', 'x''\ny')"));
    std::string lines;
    ASSERT_TRUE(saved("select name, price, n, memo from lines", "lines.blk", &lines));
    EXPECT_EQ(lines,
              "TABLE lines\nname, price, n, memo\n"
              "'it\\'s \\\\ ok' , '12.34' , '5' , '' \n"
              "NULL, NULL, NULL, NULL\n"
              "'a b' , '-0.05' , '-1' , 'x\\' y' \n");
    EXPECT_EQ(written(), "lines... 3 rows saved\n2 values of lines hold newlines, written as blanks\n");
}

// A save longer than the blocks its lines are written in: every line whole
// and in order across the block ends; a file that takes no bytes fails the
// backup.
TEST_F(Connected, LongBulkSaveIsWholeAndAFullDeviceFailsTheBackup) {
    ASSERT_TRUE(sql("create table many (n int, a varchar, b varchar, c varchar, d varchar)"));
    std::string want = "TABLE many\nn, a, b, c, d\n";
    bool ok = true;
    for (int i = 0; i < 1200; ++i) {
        std::string values = "(" + std::to_string(i);
        want += "'" + std::to_string(i) + "' ";
        for (int k = 0; k < 4; ++k) {
            std::string memo = "row " + std::to_string(i) + " ";
            while (memo.size() < static_cast<size_t>(200 + (i + k) % 50)) memo += (i + k) % 7 ? "text " : "it's \\ ";
            values += ", '" + qvsql::quoted(memo) + "'";
            want += ", " + qvsql::fixString(memo) + " ";
        }
        want += "\n";
        if (db.statementsOnTheirWay() == 6) ok = db.takeAnswer() && db.rowsAffected() == 1 && ok;
        db.sendStatement("insert into many (n, a, b, c, d) values " + values + ")");
    }
    while (db.statementsOnTheirWay()) ok = db.takeAnswer() && db.rowsAffected() == 1 && ok;
    ASSERT_TRUE(ok) << db.serverMessage();
    ASSERT_GT(want.size(), size_t{1} << 20);
    db.clearCommands();
    db.makeCommand("select n, a, b, c, d from many");
    FILE* file = std::fopen(dir.file("many.blk").c_str(), "w");
    // Something of the stream's own before the lines.
    std::fputs("before\n", file);
    ASSERT_TRUE(qvsql::bulkSave(c, file));
    std::fputs("after\n", file);
    ASSERT_EQ(std::fclose(file), 0);
    const std::string saved = readFile(dir.file("many.blk"));
    const std::string whole = "before\n" + want + "after\n";
    const size_t differ = static_cast<size_t>(std::mismatch(saved.begin(), saved.end(), whole.begin(), whole.end()).first -
                                              saved.begin());
    EXPECT_TRUE(saved == whole) << "sizes " << saved.size() << " and " << whole.size() << ", first difference at "
                                << differ << ": " << saved.substr(differ, 60);
    EXPECT_EQ(written(), "many... 1200 rows saved\n");

    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_FALSE(qvsql::backup(c, "/dev/full", true, true));
    const std::string screen = written(), failed = "\nCould not write file:/dev/full\n";
    ASSERT_GE(screen.size(), failed.size()) << screen;
    EXPECT_EQ(screen.substr(screen.size() - failed.size()), failed) << screen;
}

// Rows whose line is longer than what is left of a block past its mark
// (two dozen texts of quotes and backslashes, each escaped), so lines
// straddle the block ends inside a row, beside money at its extremes: every
// byte as the value-by-value text gives it.
TEST_F(Connected, LinesStraddlingBlocksAndMoneyAtItsExtremesSaveByteForByte) {
    constexpr int kTexts = 24;
    std::string create = "create table wide (price money", columns = "price";
    for (int k = 0; k < kTexts; ++k) {
        create += ", t" + std::to_string(k) + " char(256)";
        columns += ", t" + std::to_string(k);
    }
    ASSERT_TRUE(sql(create + ")"));
    struct Money {
        const char* typed;
        const char* saved;
    };
    const Money prices[] = {{"0", "0.00"},
                            {"-0.01", "-0.01"},
                            {"1000000.5", "1000000.50"},
                            {"92233720368547758.07", "92233720368547758.07"},
                            {"-92233720368547758.07", "-92233720368547758.07"}};
    std::string want = "TABLE wide\n" + columns + "\n";
    bool ok = true;
    for (int i = 0; i < 220; ++i) {
        const Money& price = prices[i % std::size(prices)];
        std::string values = std::string("'") + price.typed + "'";
        want += std::string("'") + price.saved + "' ";
        for (int k = 0; k < kTexts; ++k) {
            std::string text = std::to_string(i) + ":";
            const size_t size = static_cast<size_t>(200 + (i + k) % 57);
            while (text.size() < size) text += (i + k) % 3 ? "'\\" : "ab'c\\def";
            text.resize(size);
            values += ", '" + qvsql::quoted(text) + "'";
            want += ", " + qvsql::fixString(text) + " ";
        }
        want += "\n";
        if (db.statementsOnTheirWay() == 6) ok = db.takeAnswer() && db.rowsAffected() == 1 && ok;
        db.sendStatement("insert into wide (" + columns + ") values (" + values + ")");
    }
    while (db.statementsOnTheirWay()) ok = db.takeAnswer() && db.rowsAffected() == 1 && ok;
    ASSERT_TRUE(ok) << db.serverMessage();
    ASSERT_GT(want.size(), size_t{2} << 20);
    std::string lines;
    ASSERT_TRUE(saved("select " + columns + " from wide", "wide.blk", &lines));
    const size_t differ = static_cast<size_t>(std::mismatch(lines.begin(), lines.end(), want.begin(), want.end()).first -
                                              lines.begin());
    EXPECT_TRUE(lines == want) << "sizes " << lines.size() << " and " << want.size() << ", first difference at "
                               << differ << ": " << lines.substr(differ, 60);
    EXPECT_EQ(written(), "wide... 220 rows saved\n");
}

TEST_F(Connected, BadObjectBlocksAreRefused) {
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
        qvsql::BulkContext block;
        block.db = &db;
        block.out = out;
        FILE* in = std::fopen(dir.file("b").c_str(), "r");
        EXPECT_EQ(qvsql::import_blob(block, in), "") << k.block;
        // The rest of the block is read with it, never taken as rows.
        std::string next;
        EXPECT_TRUE(qvsql::readLine(in, next));
        EXPECT_EQ(next, "after") << k.block;
        std::fclose(in);
        std::fclose(out);
        EXPECT_EQ(readFile(dir.file("out")), k.message) << k.block;
    }
}

// A load sends its rows before it takes their answers: the rows still go in
// in file order (row ids follow it, the later of two equal unique values is
// refused), and the reports of refused rows, refused object blocks and
// missing placeholders keep the file's order.
TEST_F(Connected, LoadReportsInFileOrderWhileRowsAreOnTheirWay) {
    ASSERT_TRUE(sql("create table loads (n int, tag char(10) UNIQUE, odoc object)"));
    std::string file = "TABLE loads\nn, tag, odoc\n";
    std::vector<std::string> refused;
    int n = 0;
    auto row = [&](const std::string& tag, const std::string& doc) {
        const std::string values = "'" + std::to_string(++n) + "', '" + tag + "', " + doc;
        file += values + "\n";
        return "insert into loads (n, tag, odoc) values (" + values + ")";
    };
    std::string expected;
    for (int i = 1; i <= 60; ++i) {
        if (i % 20 == 7) {
            // Equal to the tag of the row just before.
            const std::string sql = row("t" + std::to_string(n), "NULL");
            refused.push_back(sql);
            expected += "[SQL:" + sql + "]\n\x01\n";
        } else if (i == 30) {
            file += "OBJECT\n'<<<<*9*>>>>'\nshort\n3\n4142\n.end.\n";
            expected += "Problem loading blob data (incorrect length)\n";
            row("t" + std::to_string(n + 1), "NULL");
            expected += "Problem finding replacement value '<<<<*9*>>>>' for blob \n";
        } else if (i == 45) {
            file += "OBJECT\n'<<<<*10*>>>>'\nab.txt\n2\n6162\n.end.\n";
            row("t" + std::to_string(n + 1), "'<<<<*10*>>>>'");
        } else {
            row("t" + std::to_string(n + 1), "NULL");
        }
    }
    expected += std::to_string(n - static_cast<int>(refused.size())) + " rows loaded\n";
    writeFile(dir.file("loads.blk"), file);
    ASSERT_TRUE(qvsql::bulkLoadFile(c, dir.file("loads.blk")));
    const std::string got = written();

    // The server's message for a refused row, as a statement run alone
    // gets it.
    EXPECT_FALSE(sql(refused.front()));
    const std::string message = db.serverMessage();
    ASSERT_FALSE(message.empty());
    for (size_t at; (at = expected.find('\x01')) != std::string::npos;) expected.replace(at, 1, message);
    EXPECT_EQ(got, expected);

    auto rows = cells("select _rowid, n, tag, odoc from loads");
    ASSERT_EQ(rows.size(), static_cast<size_t>(n) - refused.size());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return std::stoll(*a[0]) < std::stoll(*b[0]); });
    int last = 0;
    for (const auto& r : rows) {
        const int k = std::stoi(*r[1]);
        EXPECT_GT(k, last);
        last = k;
        EXPECT_EQ(*r[2], "t" + std::to_string(k));
        EXPECT_EQ(r[3], k == 45 ? std::optional<std::string>("ab") : std::nullopt) << k;
    }
}

// Every kind of value through backup, drop and restore, under display
// settings other than the defaults: cells compared with what the server held
// before, row ids included.
TEST_F(Vault, BackupDropRestoreRoundTrip) {
    ASSERT_TRUE(sql("create table notes (name char(256), memo varchar, icount int, big longlong, ratio float, "
                    "odoc object, day date, at time, stamp datetime, price money)"));
    ASSERT_TRUE(sql("create table extra (name char(20))"));
    const std::string bytes("\x00\xff bytes\n.end.\n", 15);
    auto doc = db.insertBinary(bytes.data(), bytes.size(), "doc.bin");
    ASSERT_TRUE(doc);
    const std::string longText(256, 'x');
    std::string memo;
    for (int i = 0; memo.size() < 3000; ++i) memo += "line " + std::to_string(i) + " 'quoted' \\ ";
    ASSERT_TRUE(sql("insert into notes (name, memo, icount, big, ratio, odoc, day, at, stamp, price) values "
                    "('O''Brien \\\\ /* no */', '" + qvsql::quoted(memo) + "', '5', '-9000000000', '2.5', '" +
                    *doc + "', '5.3.2024', '13:45', '2024-03-05 13:45:00 +0000', 'EUR -1,234.56 net')"));
    ASSERT_TRUE(sql("insert into notes (name, icount, price) values ('two\nlines', NULL, '0.07')"));
    ASSERT_TRUE(sql("insert into notes (name, icount, day, at) values ('" + longText + "', '7', '31.12.1999', '0:05')"));
    ASSERT_TRUE(sql("insert into extra (name) values ('q')"));
    // The second row goes: row ids keep their gap.
    ASSERT_TRUE(sql("delete from notes where icount is NULL"));
    ASSERT_TRUE(sql("insert into notes (name, icount, price) values ('two\nlines', NULL, '0.07')"));
    // The host's money format is in force.
    ASSERT_EQ(cells("select sum(price) from notes"), (decltype(cells("")){{"EUR -1,234.49 net"}}));

    const std::string all = "select _rowid, name, memo, icount, big, ratio, odoc, day, at, stamp, price from notes";
    auto before = cells(all);
    ASSERT_EQ(before.size(), 3u);
    using Cell = std::optional<std::string>;
    EXPECT_EQ((std::vector<Cell>{before[0][0], before[1][0], before[2][0]}), (std::vector<Cell>{"1", "3", "4"}));
    EXPECT_EQ((std::vector<Cell>{before[0][7], before[0][8], before[0][9], before[0][10]}),
              (std::vector<Cell>{"@2024-03-05", "#13:45", "731339100.0000000000", "-123456"}));
    EXPECT_EQ((std::vector<Cell>{before[1][7], before[1][8], before[1][6]}),
              (std::vector<Cell>{"@1999-12-31", "#00:05", std::nullopt}));
    EXPECT_EQ(before[0][6], bytes);
    ASSERT_TRUE(qvsql::backup(c, dir.file("all.bak"), true, true));
    const std::string file = readFile(dir.file("all.bak"));
    EXPECT_NE(file.find("create table notes (\n"), std::string::npos) << file;
    EXPECT_NE(file.find("memo varchar ,\nicount int ,\nbig longlong ,\nratio float ,\nodoc object ,\nday date ,\n"
                        "at time ,\nstamp datetime ,\nprice money )\ngo\n"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("_SYS"), std::string::npos) << file;

    // The drop question comes only once the file opened.
    bool asked = false;
    EXPECT_FALSE(qvsql::restore(c, dir.file("missing.bak"), [&](const char*) { return asked = true; }));
    EXPECT_FALSE(asked);
    ASSERT_TRUE(qvsql::restore(c, dir.file("all.bak"), [&](const char*) { return asked = true; }));
    EXPECT_TRUE(asked);
    EXPECT_EQ(written(),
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
    auto after = cells(all);
    ASSERT_EQ(after.size(), before.size());
    for (size_t r = 0; r < before.size(); ++r) {
        for (size_t k = 0; k < before[r].size(); ++k) {
            std::optional<std::string> want = before[r][k];
            if (want && *want == "two\nlines") want = "two lines";
            EXPECT_EQ(after[r][k], want) << "row " << r << " column " << k;
        }
    }
    EXPECT_EQ(cells("select name from extra"), (decltype(cells("")){{"q"}}));
}
