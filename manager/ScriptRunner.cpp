// The application's backup, restore and script runner (ScriptRunner.h).
#include "manager/ScriptRunner.h"

#include "console/BulkFiles.h"
#include "console/Qvsql.h"

#include <cerrno>
#include <cstring>
#include <functional>

namespace qv {

namespace {

using qvsql::BulkContext;
using qvsql::hasInsensitivePrefix;

// Longest login or password that a "use" command passes on; anything past 29 characters is cut off
// before connecting.
constexpr size_t kLoginLineMax = 29;
constexpr const char* kNoDatabase = "No database specified.  Action aborted.\n";

// The object placeholder counter lasts as long as the program, as the
// console's does: placeholders of two backups never meet in one file, but
// the numbers keep rising the same way in both programs.
long objectCounter = 0;

// One operation's hold on a connection: the bulk context the console's
// functions run on, with the program-wide counter carried in and out.
class Hold {
public:
    // Copies the program-wide counter into the context, and the destructor copies it back. Two
    // Holds must therefore not overlap: the one destroyed last would overwrite the numbers the
    // other had handed out.
    Hold(QuorvaleAdvancedConnection* connection, FILE* out) {
        context_.db = connection;
        context_.out = out;
        context_.objectCounter = objectCounter;
    }
    ~Hold() { objectCounter = context_.objectCounter; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    BulkContext& context() { return context_; }

private:
    BulkContext context_;
};

// An alert counts as a yes only when it returns 0, its first answer. Without a sink the answer is
// no, so nothing destructive runs unasked.
bool ask(const ScriptIO& io, AlertId id) { return io.alerts && io.alerts->show(id) == 0; }

// Drops and reloads the database in a fixed order: question, open, check, drop, restore. Each
// refusal before dropAll returns false with the tables as they were.
bool restoreWith(BulkContext& c, const std::string& file, const ScriptIO& io) {
    if (!ask(io, AlertId::RestoreRemovesAll)) return false;
    // The file is opened and checked before anything is dropped: a missing
    // or foreign file must leave the database whole.
    FILE* in = std::fopen(file.c_str(), "r");
    if (!in) {
        std::fprintf(c.out, "\nCould not read file:%s\n", file.c_str());
        return false;
    }
    if (!qvsql::looksLikeBackup(in)) {
        std::fclose(in);
        std::fprintf(c.out, "\nNot a backup file:%s\n", file.c_str());
        return false;
    }
    qvsql::dropAll(c);
    return qvsql::restoreOpened(c, in);
}

// A script line: whole, its line end turned into one blank.
bool scriptLine(FILE* in, std::string& line) {
    if (!qvsql::readLine(in, line)) return false;
    // The added blank lets prefixes that end in a blank match a bare word: "go" becomes "go " and
    // matches, while "gone" becomes "gone " and does not. It also keeps the last word of one line
    // apart from the first word of the next in a statement.
    line.push_back(' ');
    return true;
}

// The commands that write a backup file, with the parts they want ("bulk
// save all" is a backup of the data part).
struct BackupCommand {
    const char* prefix;
    const char* usage;
    bool statements;
    bool data;
};

// Finds the first table entry that the line starts with, or null when the line is no backup
// command. The result points into a static table, so it stays valid after the call.
const BackupCommand* backupCommand(const std::string& line) {
    // The order matters, because the first match wins and the longer prefixes also begin with the
    // shorter ones. Were "backup " listed first, "backup sql data f" would write a full backup
    // into a file called "sql". As it stands, "backup sql data" without a file gives the usage
    // text and no file called "data".
    static const BackupCommand commands[] = {
        {"backup sql data ", "usage: backup sql data [filename]\n", true, true},
        {"backup data sql ", "usage: backup sql data [filename]\n", true, true},
        {"backup sql ", "usage: backup sql [filename]\n", true, false},
        {"backup data ", "usage: backup data [filename]\n", false, true},
        {"backup ", "usage: backup [filename]\n", true, true},
        {"bulk save all ", "usage: bulk save all [file path]\n", false, true},
        {"bulk save * ", "usage: bulk save all [file path]\n", false, true},
    };
    for (const BackupCommand& c : commands)
        if (hasInsensitivePrefix(line, c.prefix)) return &c;
    return nullptr;
}

// The exact sizes count the blank added by scriptLine, so the word must stand alone on its line:
// "quit" arrives as five characters and ends the script, "quit now" does not.
bool isQuit(const std::string& line) {
    return (line.size() == 5 && hasInsensitivePrefix(line, "quit ")) ||
           (line.size() == 2 && hasInsensitivePrefix(line, "q "));
}

// The word after a command of length n, up to the next blank.
std::string fileWord(const std::string& line, size_t n) {
    // n must not exceed the line's length, or substr would throw; the callers pass the length of a
    // prefix they have just matched. Blanks end the word, so "load my file.sql" yields "my". An
    // empty result means no file was named.
    size_t from = n;
    while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
    size_t to = from;
    while (to < line.size() && line[to] != ' ' && line[to] != '\t') ++to;
    return line.substr(from, to - from);
}

// Runs one open script file. The stream belongs to runScript, which closes it, and the ScriptIO is
// held by reference, so both must outlive the object. Each nested "load" gets a Script of its own.
class Script {
public:
    Script(FILE* in, QuorvaleAdvancedConnection* connection, const ScriptIO& io, int depth)
        : in_(in), connection_(connection), io_(io), depth_(depth) {}

    void run();

private:
    void getTheResults();
    bool createConnection(const std::string& target);
    bool bulkSaveFile(const std::string& file);
    // Runs action on a bulk context over the current connection, or says
    // there is none.
    void withDatabase(const std::function<void(BulkContext&)>& action);
    void write(const char* text) { std::fputs(text, io_.out); }

    FILE* in_;
    // Either the connection handed in, the one held by opened_, or null while the script has no
    // database. A "use" in a nested script changes only that script's pointer; the outer script
    // keeps its own connection.
    QuorvaleAdvancedConnection* connection_;
    Ref<QuorvaleAdvancedConnection> opened_;  // what a "use" line opened
    const ScriptIO& io_;
    int depth_;
};

// True means only that the file could be opened and was run; statements that failed inside it are
// reported on io.out and do not change the result.
bool runScript(const std::string& file, QuorvaleAdvancedConnection* connection, const ScriptIO& io, int depth) {
    FILE* in = std::fopen(file.c_str(), "r");
    if (!in) {
        std::fprintf(io.out, "\nCould not read file:%s: %s\n", file.c_str(), std::strerror(errno));
        return false;
    }
    Script(in, connection, io, depth).run();
    std::fclose(in);
    return true;
}

void Script::withDatabase(const std::function<void(BulkContext&)>& action) {
    if (!connection_) {
        write(kNoDatabase);
        return;
    }
    // The context lives only until action returns, so an action must not keep a reference to it.
    Hold hold(connection_, io_.out);
    action(hold.context());
}

// Reads the script line by line, carries out the lines that are commands and collects the others
// on the connection until "go". Failures are printed and the loop carries on; only "quit", "q" or
// the end of the file stops it.
void Script::run() {
    int counter = 0;
    std::string line;
    while (scriptLine(in_, line)) {
        if (isQuit(line)) break;
        // Counts the lines since the last finished command, the current one included. "go" right
        // after another "go" finds 1 and executes nothing; a statement line followed by "go" gives
        // 2 and executes.
        ++counter;
        auto is = [&](const char* command) { return hasInsensitivePrefix(line, command); };
        // A command that names a file: its usage without one, else action.
        auto withFile = [&](size_t n, const char* usage, const std::function<void(const std::string&)>& action) {
            const std::string word = fileWord(line, n);
            if (word.empty()) write(usage);
            else action(word);
            counter = 0;
        };
        if (is("help ")) {
            printHelp(io_.out);
            // Takes back this line's own count, so help in the middle of a statement leaves the
            // count as it was, and "help" followed by "go" still executes nothing.
            --counter;
        } else if (is("clear ") || is("reset ")) {
            if (connection_) connection_->clearCommands();
            write("Command cleared.\n");
            counter = 0;
        } else if (is("go ")) {
            if (counter != 1) {
                if (connection_) getTheResults();
                else write(kNoDatabase);
            }
            counter = 0;
        } else if (is("load ")) {
            withFile(5, "usage: load [filename]\n", [&](const std::string& f) {
                // The outermost script has depth 0, so files run at depths 0 to 15. A "load" in a
                // script at depth 15 gives 15 + 1 = 16 and is refused; the script holding that
                // line then continues with its next line.
                if (depth_ + 1 >= kScriptNestingMax) {
                    std::fprintf(io_.out, "load %s: scripts nest deeper than %d; not run\n", f.c_str(),
                                 kScriptNestingMax);
                    return;
                }
                // The nested script starts on this script's current connection, which may be null
                // or one that an earlier "use" opened.
                runScript(f, connection_, io_, depth_ + 1);
            });
        } else if (is("bulk load ")) {
            withFile(10, "usage: bulk load [filename]\n",
                     [&](const std::string& f) { withDatabase([&](BulkContext& c) { qvsql::bulkLoadFile(c, f); }); });
        } else if (const BackupCommand* b = backupCommand(line)) {
            withFile(std::strlen(b->prefix), b->usage, [&](const std::string& f) {
                withDatabase([&](BulkContext& c) { qvsql::backup(c, f, b->statements, b->data); });
            });
        } else if (is("restore ")) {
            withFile(8, "usage: restore [filename]\n",
                     [&](const std::string& f) { withDatabase([&](BulkContext& c) { restoreWith(c, f, io_); }); });
        } else if (is("drop all ") || is("drop * ")) {
            // The question and the answer are both written to the output, so the messages show
            // what was decided even though the answer came from an alert.
            write(alertText(AlertId::ConfirmDropAll).message);
            const bool yes = ask(io_, AlertId::ConfirmDropAll);
            write(yes ? "yes\n" : "no\n");
            if (yes) withDatabase([](BulkContext& c) { qvsql::dropAll(c); });
            counter = 0;
        } else if (is("bulk save ")) {
            withFile(10, "usage: bulk save [filename]\n", [&](const std::string& f) { bulkSaveFile(f); });
        } else if (line.compare(0, 4, "use ") == 0) {
            withFile(4, "usage: use [database@host]\n", [&](const std::string& target) { createConnection(target); });
        } else if (connection_) {
            connection_->makeCommand(line.c_str());
            connection_->makeCommand(" ");
        }
    }
}

// Executes the collected statement and prints its outcome. The caller must have checked that
// connection_ is not null, since it is dereferenced at once.
void Script::getTheResults() {
    QuorvaleAdvancedConnection& db = *connection_;
    if (!db.executeCommand()) {
        std::fprintf(io_.out, "%s\n", db.serverMessage());
        return;
    }
    // A result with columns is not shown.
    if (db.resultColumnCount() > 0) {
        // Discards the pending result before the script moves on to its next statement.
        db.clearResult();
        return;
    }
    if (*db.serverMessage()) std::fprintf(io_.out, "%s\n", db.serverMessage());
    else write("SQL executed. No rows returned.\n");
}

// Switches the script to another database. The two script lines after "use" are consumed as login
// and password, so they must follow it directly. On failure the script stays without a connection,
// and later commands report that no database is specified.
bool Script::createConnection(const std::string& target) {
    // The old connection is given up before the new one is tried, so statements meant for the new
    // database cannot reach the old one when connecting fails. A connection handed in by the
    // caller is only forgotten here, not closed.
    opened_.reset();
    connection_ = nullptr;
    const size_t at = target.find('@');
    const std::string name = target.substr(0, at);
    // "sales@box" splits into name "sales" and host "box"; a plain "sales" gets the host "*",
    // which stands for a search of the network.
    const std::string host = at == std::string::npos ? "*" : target.substr(at + 1);
    std::string login, password;
    // Read with readLine and not scriptLine, whose added blank would become part of the login and
    // password.
    if (!qvsql::readLine(in_, login) || !qvsql::readLine(in_, password)) return false;
    if (login.size() > kLoginLineMax) login.resize(kLoginLineMax);
    if (password.size() > kLoginLineMax) password.resize(kLoginLineMax);
    if (host == "*") write("Searching the network for specified database...\n");
    Ref<QuorvaleAdvancedConnection> db = make<QuorvaleAdvancedConnection>();
    int code = 0;
    if (!db->connectToDatabase(name.c_str(), host.c_str(), login.c_str(), password.c_str(), &code)) {
        std::fprintf(io_.out, "%s\n", Quorvale::connectErrorMessage(code));
        return false;
    }
    // The host is asked of the connection and not taken from the command, which may have named
    // only "*".
    std::fprintf(io_.out, "using database '%s' on host '%s'\n", name.c_str(), db->hostName());
    opened_ = std::move(db);
    connection_ = opened_.get();
    return true;
}

// Exports the result of one query into a file. The query is read from the script lines that
// follow, up to "go", so run never sees those lines as commands.
bool Script::bulkSaveFile(const std::string& file) {
    // Mode "w" empties an existing file straight away, even if the export is then cancelled or
    // there is no database.
    FILE* out = std::fopen(file.c_str(), "w");
    if (!out) {
        std::fprintf(io_.out, "\nCould not write file:%s\n", file.c_str());
        return false;
    }
    write("Enter select query and type go to bulk save data.\n");
    // Drops statement lines collected earlier, which would otherwise run into the query.
    if (connection_) connection_->clearCommands();
    std::string line;
    while (scriptLine(in_, line)) {
        // "quit" here cancels only the export: run ignores the result and goes on with the line
        // after it.
        if (isQuit(line)) {
            std::fclose(out);
            return false;
        }
        if (hasInsensitivePrefix(line, "go ")) break;
        // Without a connection the lines are still read up to "go", so the rest of the query is
        // not mistaken for commands.
        if (connection_) connection_->makeCommand(line.c_str());
    }
    // After "go", or at the end of the script.
    if (!connection_) {
        write(kNoDatabase);
        std::fclose(out);
        return false;
    }
    // Two streams are in play: messages go to io_.out through the context, the exported rows to
    // out, which stays this function's to close.
    Hold hold(connection_, io_.out);
    qvsql::bulkSave(hold.context(), out);
    std::fclose(out);
    return true;
}

} // namespace

bool backupDatabase(const std::string& file, bool statements, bool data, QuorvaleAdvancedConnection& connection,
                    const ScriptIO& io) {
    Hold hold(&connection, io.out);
    return qvsql::backup(hold.context(), file, statements, data);
}

bool restoreDatabase(const std::string& file, QuorvaleAdvancedConnection& connection, const ScriptIO& io) {
    Hold hold(&connection, io.out);
    return restoreWith(hold.context(), file, io);
}

bool loadScriptFile(const std::string& file, QuorvaleAdvancedConnection* connection, const ScriptIO& io) {
    // Depth 0 marks the outermost script; nested "load" commands count up from here.
    return runScript(file, connection, io, 0);
}

void printHelp(FILE* out) {
    static const char* const kLines[] = {
        "\nHelp\n-------------------\n",
        "quit, q          \t-- exits isql\n",
        "clear            \t-- clears command buffer\n",
        "load [filename]     \t-- loads sql into the database\n",
        "backup [sql] [data] [filename]\n",
        "\t(no options)-- writes all sql needed to recreate tables\n",
        "\tsql         -- writes create statements for all tables\n",
        "\tdata        -- writes data for all tables\n",
        "restore [filename]\t-- imports a file created with the backup command.\n",
        "bulk load [filename]\t-- loads data into the database\n",
        "bulk save [filename]\t-- exports data into the file\n",
        "bulk save [all | *] [filename]\t-- exports data in all tables to the file\n",
        "drop [all | *] \t\t-- drops all tables\n",
        "go               \t-- executes SQL\n",
        "history                 -- print the command history\n",
        "!{string | number}      -- perform command substition\n",
        "use [database@host]\t-- connects to a database\n\n",
    };
    for (const char* l : kLines) std::fputs(l, out);
}

} // namespace qv
