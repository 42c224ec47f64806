// The qvsql program (Qvsql.h): start-up, the command loop, results, scripts.
#include "console/Qvsql.h"

#include "core/Paths.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::qvsql {

namespace {

// Used when the settings file has no Prompt key. run copies it into the config map, so ReadLine
// can look the key up without testing for it.
constexpr const char* kDefaultPrompt = "%Bquorvale %h>%b ";
constexpr const char* kNotConnected = "[Not Connected]";
// A longer script line is cut to this length, not refused, and its tail is dropped.
constexpr size_t kScriptLineMax = 9999;
constexpr int kLineMax = 10000;
// Bounds both the login and the password typed at the prompts of createConnection.
constexpr int kLoginMax = 100;
// Each of the three hand-over lines is cut to at most this many characters.
constexpr size_t kHandOverLineMax = 98;

// HOME wins when it is set and not empty, then the home directory from the user database, then the
// current directory. The settings file and the history file are both looked for below the result.
std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

// A file that cannot be opened reads as empty text, so a first start without settings or history
// needs no special case in run.
std::string readWholeFile(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Takes the length from the string and uses no format, so percent signs come out as they are. The
// name hides the system call of the same name in this namespace, which is why run has to say
// ::write for the history file.
void write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// setBoldText sends its sequences through stdout, the same stream as the text, so text and styling
// keep their order.
void writeBold(Qvsql& q, const char* text) {
    q.console->setBoldText(true);
    std::fputs(text, stdout);
    q.console->setBoldText(false);
}

// The rest of line after a command of length n, trimmed.
std::string argument(const std::string& line, size_t n) {
    // n counts the space after the command too. ReadLine ends each non-empty line with a space, so
    // a bare "load" arrives as "load " with size 5, and n = 5 gives the empty string that leads to
    // the usage text.
    return n < line.size() ? trimmedString(std::string_view(line).substr(n)) : std::string();
}

// A help text: its title in bold, then its lines between two rules.
template <size_t N>
void helpPage(Qvsql& q, const char* title, const char* const (&lines)[N]) {
    const std::string rule = std::string(79, '-') + "\n";
    writeBold(q, title);
    write(rule);
    for (const char* l : lines) std::fputs(l, stdout);
    write(rule);
    write("\n");
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

std::string trimmedString(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

// Compares without regard to case. Callers put a space at the end of a command word to match it
// whole: "help " does not match "helper ". An empty prefix matches everything.
bool hasInsensitivePrefix(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so a char that may be signed,
        // such as a UTF-8 byte, has to pass through unsigned char first.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Edits line in place with one index. Comment state goes in as a parameter and out as the result,
// so a comment can span lines; quote state starts anew with each call.
bool stripComments(std::string& line, bool inComment) {
    size_t i = 0;
    bool inQuote = false;
    while (i < line.size()) {
        if (inComment) {
            const size_t close = line.find("*/", i);
            if (close == std::string::npos) {
                // The comment goes on past this line: what is left is cut off, and the caller
                // passes true back in with the next line.
                line.erase(i);
                return true;
            }
            line.erase(i, close + 2 - i);
            inComment = false;
            continue;
        }
        const char c = line[i];
        if (inQuote) {
            // A backslash takes the next character with it; a doubled quote
            // closes and opens again.
            if (c == '\\') i += 2;
            else {
                if (c == '\'') inQuote = false;
                ++i;
            }
            continue;
        }
        if (c == '\'') {
            inQuote = true;
            ++i;
        } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            inComment = true;
        } else {
            ++i;
        }
    }
    return inComment;
}

// A small scanner that stops at the first thing it cannot read and returns the pairs completed so
// far; no error is reported. Text that does not start with a brace gives an empty map. For {
// Prompt = "sql> "; History = 20; } the map holds two strings, "sql> " and "20".
std::map<std::string, std::string> parsePropertyList(std::string_view text) {
    std::map<std::string, std::string> dict;
    size_t i = 0;
    // Moves past white space and both comment styles until neither follows. An unclosed block
    // comment swallows the rest of the text. i never passes text.size(), which keeps the substr
    // calls from throwing.
    auto skip = [&] {
        for (;;) {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            if (text.substr(i, 2) == "//") {
                while (i < text.size() && text[i] != '\n') ++i;
            } else if (text.substr(i, 2) == "/*") {
                const size_t e = text.find("*/", i + 2);
                i = e == std::string_view::npos ? text.size() : e + 2;
            } else {
                return;
            }
        }
    };
    // Reads one quoted or bare word. False means the end of the text, an unclosed quote or a
    // character that starts no word; an empty quoted string still counts as a word.
    auto word = [&](std::string& into) -> bool {
        skip();
        into.clear();
        if (i >= text.size()) return false;
        if (text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                char c = text[i];
                // Only \n and \t are translated. Any other escaped character stands for itself,
                // which is how a quote or a backslash gets into a quoted word.
                if (c == '\\' && i + 1 < text.size()) {
                    c = text[++i];
                    if (c == 'n') c = '\n';
                    else if (c == 't') c = '\t';
                }
                into.push_back(c);
            }
            if (i >= text.size()) return false;
            ++i;
            return true;
        }
        // Slashes, dots and colons belong to bare words, so a path needs no quotes. Comments are
        // looked for only between words, so a//b is read as one word.
        while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                                   std::strchr("_.$/:-", text[i]))) {
            into.push_back(text[i++]);
        }
        return !into.empty();
    };
    skip();
    if (i >= text.size() || text[i] != '{') return dict;
    ++i;
    for (;;) {
        std::string key, value;
        skip();
        if (i < text.size() && text[i] == '}') break;
        if (!word(key)) break;
        skip();
        if (i >= text.size() || text[i] != '=') break;
        ++i;
        if (!word(value)) break;
        skip();
        if (i >= text.size() || text[i] != ';') break;
        ++i;
        // Stored only once the semicolon has been seen, so a last pair without one is left out.
        // When a key appears twice, the later value replaces the earlier.
        dict[key] = value;
    }
    return dict;
}

// An empty result means that there is no hand-over directory; getParams then gives up without
// touching the file system.
std::string handOverPath() {
    std::optional<std::string> dir = QV_handOverDirectory(false);
    return dir ? *dir + "/isql.tmp" : std::string();
}

std::optional<std::array<std::string, 3>> readHandOver(const std::string& path) {
    // The directory must be the user's own and closed to others, so that
    // nobody else can have put or swapped the file.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    struct stat ds {};
    // lstat does not follow a link, so a link in place of the directory fails the S_ISDIR test.
    // The mask 022 covers write permission for group and others.
    if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != ::getuid() ||
        (ds.st_mode & 022) != 0) {
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_NONBLOCK
    // keeps it from hanging on a named pipe. The remaining checks use the open descriptor, so they
    // apply to the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
                         (st.st_mode & 077) == 0;
    std::string text;
    if (trusted) {
        char buffer[1024];
        ssize_t n;
        // The limit is tested before each read of up to 1024 bytes, so the text can end somewhat
        // above 4096, but a huge file is never read whole.
        while (text.size() < 4096 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The password must not stay behind, whatever the file held.
    if (trusted) ::unlink(path.c_str());
    if (!trusted) return std::nullopt;
    std::array<std::string, 3> lines;
    size_t start = 0;
    for (std::string& line : lines) {
        const size_t end = text.find('\n', start);
        // Each of the three lines needs its newline, the last one too: "sales@db1\nann\npw\n" is
        // accepted, and without the final newline the result is empty. The file has already been
        // removed by then.
        if (end == std::string::npos) return std::nullopt;
        line = text.substr(start, std::min(end - start, kHandOverLineMax));
        // Counts from the real end of the line, not from the cut one, so an overlong line does not
        // spill into the next.
        start = end + 1;
    }
    return lines;
}

// Only opens the script; ReadLine then takes its lines from it in place of the keyboard. One
// script is open at a time, so a "load" inside a script drops the rest of that script, even when
// the new file cannot be opened.
bool loadFile(Qvsql& q, const std::string& path) {
    if (q.loadFilePtr) {
        std::fclose(q.loadFilePtr);
        q.loadFilePtr = nullptr;
    }
    q.loadFilePtr = std::fopen(path.c_str(), "r");
    if (!q.loadFilePtr) {
        q.console->output("\nCould not read file:%s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Delivers the next line from the open script or else the keyboard, with history recalled,
// comments removed and a space added at the end. No value means that there is nothing to run: a
// failed history recall, or "quit" in a script. An empty string means a blank line or one that was
// all comment.
std::optional<std::string> ReadLine(Qvsql& q, int lineNumber) {
    std::string line;
    bool fromScript = false;
    if (q.loadFilePtr) {
        if (readLine(q.loadFilePtr, line)) {
            if (line.size() > kScriptLineMax) line.resize(kScriptLineMax);
            fromScript = true;
        } else {
            // At its end the script is closed and the same call goes on to prompt, so the caller
            // never sees the end of the file.
            std::fclose(q.loadFilePtr);
            q.loadFilePtr = nullptr;
        }
    }
    if (!fromScript) {
        if (lineNumber == 1) {
            q.queryMode = 0;
            if (q.database) q.database->clearCommands();
        }
        q.console->setLineNumber(lineNumber);
        q.console->outputPrompt(q.config["Prompt"]);
        line = q.console->input("", kLineMax, true);
        write("\n");
    }
    // "!" alone repeats the newest entry, "!" with a digit or a minus sign picks by number, and
    // "!sel" takes the newest entry starting with "sel". The last two show the entry before it
    // runs.
    if (!line.empty() && line[0] == '!') {
        const std::string rest = line.substr(1);
        const std::string* entry = nullptr;
        if (rest.empty()) {
            entry = q.history.newest();
            if (!entry) return std::nullopt;
        } else if (std::isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '-') {
            const long n = std::strtol(rest.c_str(), nullptr, 10);
            entry = q.history.numbered(n);
            if (!entry) {
                q.console->output("Invalid history number %ld\n", n);
                return std::nullopt;
            }
        } else {
            entry = q.history.newestStartingWith(rest);
            if (!entry) {
                q.console->output("%s not in history\n", rest.c_str());
                return std::nullopt;
            }
        }
        if (!rest.empty()) {
            writeBold(q, "history: ");
            q.console->output("%s\n", entry->c_str());
        }
        line = *entry;
    }
    // Runs before the comments are stripped, so an entry keeps the text as typed, and a recalled
    // line is stored as its full text. Lines read while a script is open stay out of the history,
    // as do lines starting with "go".
    if (!q.loadFilePtr && !hasInsensitivePrefix(line, "go")) {
        q.history.add(trimmedString(line));
    }
    // The state lives in q because a comment may stay open over several calls. Text inside it is
    // gone before the checks below, so a "quit" within a comment is not acted on.
    q.inComment = stripComments(line, q.inComment);
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    const std::string_view body = std::string_view(line).substr(lead);
    static const char* const kModes[] = {"select ", "insert ", "update ", "delete ", "create "};
    for (int m = 0; m < 5; ++m) {
        // The mode is the index plus one: "insert " is at index 1 and gives 2, which getTheResults
        // answers with the count of rows inserted. Modes 1 and 5 have no case of their own there.
        if (hasInsensitivePrefix(body, kModes[m])) q.queryMode = m + 1;
    }
    // Lets callers test for "go " or "quit " with the space included, even when the word stood
    // alone. An empty line stays empty, since run tells it by that.
    if (!line.empty()) line.push_back(' ');
    // In a script "quit" ends the script and not the program: run receives no value, and the
    // following call reads from the keyboard.
    if (fromScript && hasInsensitivePrefix(line, "quit")) {
        std::fclose(q.loadFilePtr);
        q.loadFilePtr = nullptr;
        return std::nullopt;
    }
    return line;
}

// Target is name@host; "sales@db1" gives "sales" and "db1", while "sales" alone gives the host
// "*", a search of the network. A null login or password is asked for. The result is true even
// when connecting fails, so success has to be read from q.database.
bool createConnection(Qvsql& q, const std::string& target, const char* login, const char* password) {
    // The old connection is gone before the new one is tried, so a failed attempt leaves none.
    q.database.reset();
    const size_t at = target.find('@');
    const std::string name = target.substr(0, at);
    const std::string host = at == std::string::npos ? "*" : target.substr(at + 1);
    // Declared outside the blocks below because login and password may point into them until the
    // connect call is done.
    std::string typedLogin, typedPassword;
    if (!login) {
        write("Login: ");
        // The prompt has no newline, so it could otherwise stay in the buffer while the program
        // waits for input.
        std::fflush(stdout);
        typedLogin = q.console->input("", kLoginMax);
        write("\n");
        login = typedLogin.c_str();
    }
    if (!password) {
        q.console->setShowSpaces(true);
        write("Password: ");
        std::fflush(stdout);
        typedPassword = q.console->input("", kLoginMax);
        q.console->setShowSpaces(false);
        write("\n");
        password = typedPassword.c_str();
    }
    if (host == "*") write("Searching the network for specified database...\n");
    auto db = std::make_unique<ConsoleConnection>();
    int code = 0;
    if (!db->connectToDatabase(name.c_str(), host.c_str(), login, password, &code)) {
        q.console->output("%s\n", Quorvale::connectErrorMessage(code));
        return true;
    }
    q.console->output("Using database '%s' on host '%s'\n", name.c_str(), db->hostName());
    q.console->setPath(name + "@" + db->hostName());
    q.database = std::move(db);
    // bulk borrows the connection that q.database owns. Code that hands bulk on therefore tests
    // q.database first.
    q.bulk.db = q.database.get();
    return true;
}

// Logs in with the name, login and password of the hand-over file. If that connection fails, the
// user is asked once for a login and password to the same database. False makes run print how to
// connect.
bool getParams(Qvsql& q) {
    const std::string path = handOverPath();
    if (path.empty()) return false;
    const std::optional<std::array<std::string, 3>> lines = readHandOver(path);
    if (!lines) return false;
    createConnection(q, (*lines)[0], (*lines)[1].c_str(), (*lines)[2].c_str());
    if (q.database) return true;
    q.console->output("log into database %s\n", (*lines)[0].c_str());
    createConnection(q, (*lines)[0], nullptr, nullptr);
    return q.database != nullptr;
}

// Needs q.database to be set; run tests it. Sends the collected SQL, then prints a row count, a
// message or a table, depending on queryMode and the number of result columns.
void getTheResults(Qvsql& q) {
    ConsoleConnection& db = *q.database;
    if (!db.executeCommand()) {
        q.console->output("%s\n", db.serverMessage());
        return;
    }
    const int affected = db.rowsAffected();
    switch (q.queryMode) {
    case 2: q.console->output("%d row inserted.\n", affected); return;
    case 3: q.console->output(affected == 1 ? "%d row updated.\n" : "%d rows updated.\n", affected); return;
    case 4: q.console->output(affected == 1 ? "%d row deleted.\n" : "%d rows deleted.\n", affected); return;
    default: break;
    }
    const int columns = db.resultColumnCount();
    // A statement without result columns has no table to print; the server's message is shown if
    // there is one.
    if (columns == 0) {
        if (*db.serverMessage()) q.console->output("%s\n", db.serverMessage());
        else write("SQL executed. No rows returned.\n");
        return;
    }
    write("Data returned... calculating column widths\n\n");
    Ref<QVStorage> widths = db.calculateColumnWidths();
    std::vector<int> width(static_cast<size_t>(columns));
    std::vector<bool> right(static_cast<size_t>(columns));
    int ruleLength = 0;
    for (int c = 0; c < columns; ++c) {
        // One more than the calculated width, and cell adds a space after each column. A width of
        // 5 gives width[c] = 6 and 7 printed characters, which is also what the rule grows by, so
        // rule and columns end together.
        width[c] = *static_cast<const int*>(widths->elementAt(static_cast<uint32_t>(c))) + 1;
        const int type = db.resultColumnType(c);
        right[c] = type == 2 || type == 3 || type == 4 || type == 5 || type == 10;
        ruleLength += width[c] + 1;
    }
    auto cell = [&](int c, const char* text) {
        // "%*s" pads on the left and "%-*s" on the right; both take the width as an argument.
        // Neither cuts, so a longer text pushes the rest of its row along.
        q.console->output(right[c] ? "%*s " : "%-*s ", width[c], text);
    };
    for (int c = 0; c < columns; ++c) cell(c, db.resultColumnName(c));
    const std::string rule(static_cast<size_t>(ruleLength), '-');
    write("\n" + rule + "\n");
    if (affected == 0) {
        if (*db.serverMessage()) q.console->output("%s\n", db.serverMessage());
        else write("0 rows returned\n");
        return;
    }
    int rows = 0;
    while (db.nextRow()) {
        for (int c = 0; c < columns; ++c) {
            const std::string* v = db.value(c);
            // A null pointer from value prints as an empty cell, which keeps the later columns in
            // place.
            cell(c, v ? v->c_str() : "");
        }
        write("\n");
        ++rows;
    }
    write(rule + "\n");
    q.console->output("%d rows returned\n", rows);
}

void printHelp(Qvsql& q) {
    static const char* const kLines[] = {
        "backup [sql] [data] [filename]\n",
        "   (no options)       -- writes all sql needed to recreate tables\n",
        "   sql                -- writes create statements for all tables\n",
        "   data               -- writes data for all tables\n",
        "restore [filename]    -- imports a file created with the backup command.\n",
        "bulk load [filename]  -- loads data into the database\n",
        "bulk save [filename]  -- exports data into the file\n",
        "bulk save [all | *] [filename]\t\n                      -- exports data in all tables to the file\n",
        "clear                 -- clears command buffer\n",
        "drop [all | *]        -- drops all tables\n",
        "go                    -- executes SQL\n",
        "help                  -- print this page\n",
        "help editor           -- print command line editor commands\n",
        "history               -- print the command history\n",
        "!{string | number}    -- perform command substition\n",
        "load [filename]       -- loads sql into the database\n",
        "quit, q               -- exits qvsql\n",
        "use [database@host]   -- connects to a database\n",
    };
    helpPage(q, "\nHelp\n", kLines);
}

void printEditorHelp(Qvsql& q) {
    static const char* const kLines[] = {
        "^@ Set mark                            ^P Previous History\n",
        "^A Move to beginning of line           ^T Transpose characters\n",
        "^B Move left 1 character               ^U Delete entire line\n",
        "^C Cancel Line                         ^V Toggle insert/overtype\n",
        "^D Delete 1 character right            ^W Delete to beginning of line\n",
        "^E Move to end of line                 ^X Swap mark and current position\n",
        "^F Move right 1 character\n",
        "^H Delete 1 character left             Esc-B Move word left\n",
        "^J Newline                             Esc-C Capitalize word\n",
        "^K Delete to end of line               Esc-D Delete word\n",
        "^L Refresh screen                      Esc-F Move word right\n",
        "^M Newline                             Esc-L Lowercase word\n",
        "^N Next History                        Esc-U Uppercase word\n",
        "\n",
        "<- Move left 1 character               -> Move right one character\n",
        " ^ Previous History                     v Next history\n",
    };
    helpPage(q, "\nEditor Help\n", kLines);
}

// Collects a query with ReadLine under its own line count and writes its result to path on "go".
// The file is opened first, and emptied if it exists, so a path that cannot be written is told
// before anything is typed.
void bulkSaveFile(Qvsql& q, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        q.console->output("\nCould not write file:%s\n", path.c_str());
        return;
    }
    write("Enter select query and type go to bulk save data.\n");
    // Starting at 1 makes ReadLine clear the command buffer at the first prompt, so the query does
    // not continue SQL typed earlier.
    for (int n = 1;; ++n) {
        writeBold(q, "bulk save ");
        const std::optional<std::string> line = ReadLine(q, n);
        // ReadLine without a value ends the collecting as "quit" does, and nothing is saved.
        if (!line || hasInsensitivePrefix(*line, "quit ") || hasInsensitivePrefix(*line, "q ")) break;
        if (hasInsensitivePrefix(*line, "go ")) {
            if (!q.database) write("No database specified.  Action aborted.\n");
            else bulkSave(q.bulk, file);
            break;
        }
        if (q.database) q.database->makeCommand(line->c_str());
    }
    // A write that failed (the disk full) is told, as a file that would not
    // open is: the rows saved are not all in the file.
    const bool writeFailed = std::ferror(file) != 0;
    // fclose writes out what is still buffered, so it can fail even when the stream showed no
    // error before. It stands first in the condition so that the file is closed in either case.
    if (std::fclose(file) != 0 || writeFailed) q.console->output("\nCould not write file:%s\n", path.c_str());
}

// Sets up console, settings and history, tries the hand-over login, then reads and dispatches
// lines until "quit" or "q". A line that matches no command is SQL for the connection's buffer.
// The status is 1 only when the console cannot be set up.
int run() {
    Qvsql q;
    q.console = TtxConsole::init();
    if (!q.console) {
        std::fputs("Unable to connect to the terminal\n", stderr);
        return 1;
    }
    q.console->setPath(kNotConnected);
    const std::string home = homeDirectory();
    q.config = parsePropertyList(readWholeFile(home + "/.quorvalerc"));
    // Defaults go in only for absent keys, so an empty Prompt in the settings file stays empty.
    if (!q.config.count("Prompt")) q.config["Prompt"] = kDefaultPrompt;
    if (!q.config.count("History")) q.config["History"] = "50";
    q.maxHistory = std::strtol(q.config["History"].c_str(), nullptr, 10);
    const std::string historyPath = home + "/.isql.history";
    q.history.load(readWholeFile(historyPath));
    q.history.attachTo(*q.console);

    q.console->setBoldText(true);
    write("qvsql");
    q.console->setBoldText(false);
    q.console->setDimText(true);
    write(" - the Quorvale SQL console, version 1.0\n\n");
    q.console->setDimText(false);
    if (!getParams(q)) {
        write("   To connect to a database type: \n");
        write("   use databaseName@hostName\n\n");
    }

    // count is the line number within the current statement. Commands that end or drop a statement
    // set it to 0, so the next line is 1 again; help and history take back their own step, so SQL
    // typed so far can be continued.
    int count = 0;
    std::string previous;
    for (;;) {
        if (hasInsensitivePrefix(previous, "quit ") || hasInsensitivePrefix(previous, "q ")) break;
        ++count;
        const std::optional<std::string> read = ReadLine(q, count);
        // Blank lines, pure comments and failed recalls do not use up a line number. previous is
        // cleared so that an earlier line is not tested for "quit" again.
        if (!read || read->empty()) {
            --count;
            previous.clear();
            continue;
        }
        const std::string& line = *read;
        previous = line;
        auto is = [&](const char* command) { return hasInsensitivePrefix(line, command); };
        // Shared path of the file commands: without a file name it prints the usage, without a
        // connection it declines, else it runs the action. n is the length of the command with its
        // last space. Each outcome starts a new statement.
        auto withFile = [&](size_t n, const char* usage, const std::function<void(const std::string&)>& action) {
            const std::string arg = argument(line, n);
            if (arg.empty()) std::fputs(usage, stdout);
            else if (!q.database && action) write("No database specified. Action aborted.\n");
            else action(arg);
            count = 0;
        };
        // The tests look at prefixes, so the longer command has to come first: "help editor "
        // before "help ", "backup sql data " before "backup sql " and that before "backup ". The
        // other way round, "editor" would be ignored and "data" would become part of a file name.
        if (is("help editor ")) {
            printEditorHelp(q);
            --count;
        } else if (is("help ")) {
            printHelp(q);
            --count;
        } else if (is("clear ") || is("reset ") || is("c ") || is("r ")) {
            if (q.database) q.database->clearCommands();
            write("Command cleared.\n");
            count = 0;
        } else if (is("go ")) {
            if (count != 1) {
                if (q.database) getTheResults(q);
                else write("No database specified. Action aborted.\n");
            }
            count = 0;
        } else if (is("load ")) {
            const std::string arg = argument(line, 5);
            if (arg.empty()) write("usage: load [filename]\n");
            else loadFile(q, arg);
            count = 0;
        } else if (is("bulk load ")) {
            withFile(10, "usage: bulk load [filename]\n", [&](const std::string& p) { bulkLoadFile(q.bulk, p); });
        } else if (is("backup sql data ") || is("backup data sql ")) {
            withFile(16, "usage: backup sql data [filename]\n",
                     [&](const std::string& p) { backup(q.bulk, p, true, true); });
        } else if (is("backup sql ")) {
            withFile(11, "usage: backup sql [filename]\n", [&](const std::string& p) { backup(q.bulk, p, true, false); });
        } else if (is("backup data ")) {
            withFile(12, "usage: backup data [filename]\n",
                     [&](const std::string& p) { backup(q.bulk, p, false, true); });
        } else if (is("backup ")) {
            withFile(7, "usage: backup [filename]\n", [&](const std::string& p) { backup(q.bulk, p, true, true); });
        } else if (is("restore ")) {
            withFile(8, "usage: restore [filename]\n", [&](const std::string& p) {
                restore(q.bulk, p, [&](const char* prompt) { return q.console->getYesNo(prompt); });
            });
        } else if (is("bulk save all ") || is("bulk save * ")) {
            // The two spellings differ in length: "bulk save * " has 12 characters and "bulk save
            // all " has 14. The wrong one would cut into the file name or leave part of the
            // command in it.
            withFile(is("bulk save * ") ? 12 : 14, "usage: bulk save all [file path]\n",
                     [&](const std::string& p) { backup(q.bulk, p, false, true); });
        } else if (is("drop all ") || is("drop * ")) {
            if (q.console->getYesNo("Are you %Bsure%b you want to drop %Ball%b the tables? ")) {
                if (q.database) dropAll(q.bulk);
                else write("No database specified. Action aborted.\n");
            }
            write("\n");
            count = 0;
        } else if (is("bulk save ")) {
            const std::string arg = argument(line, 10);
            if (arg.empty()) write("usage: bulk save [filename]\n");
            else bulkSaveFile(q, arg);
            count = 0;
        } else if (is("use ")) {
            const std::string arg = argument(line, 4);
            if (arg.empty()) write("usage: use [database@host]\n");
            else createConnection(q, arg, nullptr, nullptr);
            count = 0;
        } else if (is("history ")) {
            writeBold(q, "\nCurrent Command History:\n\n");
            for (size_t i = 0; i < q.history.count(); ++i)
                q.console->output("   %3zu: %s\n", i + 1, q.history.entry(i).c_str());
            write("\n");
            --count;
        } else if (q.database) {
            q.database->makeCommand(line.c_str());
            q.database->makeCommand(" ");
        }
    }

    q.database.reset();
    write("\n");
    std::fflush(stdout);
    // Destroying the console here gives the terminal its modes back before the history file is
    // written and before an error about it goes to stderr.
    q.console.reset();
    if (q.loadFilePtr) std::fclose(q.loadFilePtr);
    // A link in place of the history file is refused. The mode 0600 counts only when open creates
    // the file, so the fchmod below sets it on one that already exists.
    const int fd = ::open(historyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "Unable to open history file: %s\n", std::strerror(errno));
        return 0;
    }
    ::fchmod(fd, 0600);
    const std::string text = q.history.fileText(q.maxHistory);
    size_t done = 0;
    // A write may take only part of the text, so the loop goes on from where the last one stopped.
    // An error ends it, and the exit status stays 0.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return 0;
}

} // namespace qv::qvsql
