// Bulk files, backup and restore (BulkFiles.h, docs/formats/bulk-file.md).
#include "console/BulkFiles.h"

#include "console/Qvsql.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unistd.h>

namespace qv::qvsql {

namespace {

constexpr int kHexBytesPerLine = 42;
// The row statements a load sends before it takes their answers: enough to
// keep the server busy over a round trip (the server runs them one at a
// time, so more on their way buy nothing), and fewer than the 8 requests of
// a connection a server serves at once (Quorvale::sendStatement).
constexpr size_t kRowsOnTheirWay = 7;
constexpr size_t kFileBuffer = 1 << 20;
constexpr size_t kLinesBlock = 1 << 20;
constexpr size_t kBlobNameMax = 9999;
// The largest object a block may announce: the length line is outside
// input and sizes the buffer.
constexpr long long kBlobLengthMax = 1LL << 31;

void put(FILE* file, const std::string& text) { std::fwrite(text.data(), 1, text.size(), file); }

// Writes a large block straight to the file's descriptor, after what the
// stream holds, without copying it through the stream's buffer. Whatever
// fails to go (or a stream without a descriptor) goes through the stream,
// whose error flag then tells of the failure.
void putBlock(FILE* file, std::string_view bytes) {
    const int fd = std::fflush(file) == 0 ? ::fileno(file) : -1;
    while (fd >= 0 && !bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
}

// Nonzero when one of the eight bytes of word is a quote, a backslash or a
// newline (the bytes a row value cannot carry as they are).
inline uint64_t escapedBytesIn(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    // Nonzero exactly when x holds a zero byte.
    const auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    return zeroByte(word ^ (kOnes * '\'')) | zeroByte(word ^ (kOnes * '\\')) | zeroByte(word ^ (kOnes * '\n'));
}

bool run(BulkContext& c, const std::string& sql) {
    c.db->clearCommands();
    c.db->makeCommand(sql.c_str());
    return c.db->executeCommand();
}

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Reads the rest of a block to its ".end." line.
void skipBlock(FILE* file) {
    std::string line;
    while (readLine(file, line) && line != ".end.") {
    }
}

} // namespace

std::string quoted(std::string_view name) {
    // The tokenizer takes a doubled quote and a backslash pair as one
    // character each.
    std::string out;
    for (char ch : name) {
        if (ch == '\'' || ch == '\\') out.push_back(ch);
        out.push_back(ch);
    }
    return out;
}

namespace {

// The most bytes writeMoneyDecimal writes: a sign, the 17 digits of the
// largest count's whole part, the point and two digits.
constexpr size_t kMoneyTextMax = 21;

// Writes the decimal text of a count of hundredths at out and answers its
// end; nullptr, and nothing meant to be kept written, when the text is no
// such count.
char* writeMoneyDecimal(char* out, std::string_view hundredths) {
    int64_t v = 0;
    const auto r = std::from_chars(hundredths.data(), hundredths.data() + hundredths.size(), v);
    if (r.ec != std::errc() || r.ptr != hundredths.data() + hundredths.size()) return nullptr;
    const bool negative = v < 0;
    const uint64_t a = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    if (negative) *out++ = '-';
    out = std::to_chars(out, out + kMoneyTextMax - 4, a / 100).ptr;
    *out++ = '.';
    *out++ = static_cast<char>('0' + a % 100 / 10);
    *out++ = static_cast<char>('0' + a % 10);
    return out;
}

// The most bytes writeFixString writes for a value of size bytes: every
// byte escaped, and the quotes.
constexpr size_t fixStringMax(size_t size) { return 2 * size + 4; }

// One byte of a row value at out: a quote or backslash escaped, a newline
// as a blank (setting *changed).
inline char* writeValueByte(char* out, char ch, bool* changed) {
    if (ch == '\'' || ch == '\\') {
        *out++ = '\\';
    } else if (ch == '\n') {
        if (changed) *changed = true;
        ch = ' ';
    }
    *out++ = ch;
    return out;
}

// The row-line text of value at out (fixStringMax(value.size()) bytes of
// room); answers its end.
char* writeFixString(char* out, std::string_view value, bool* changed) {
    if (value == "\n") {
        std::memcpy(out, "NULL", 4);
        return out + 4;
    }
    *out++ = '\'';
    // Eight bytes at a time, copied as they are when none of them needs
    // escaping, byte by byte otherwise.
    const char* p = value.data();
    const char* const end = p + value.size();
    for (; end - p >= static_cast<std::ptrdiff_t>(sizeof(uint64_t)); p += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if (!escapedBytesIn(word)) {
            std::memcpy(out, p, sizeof word);
            out += sizeof word;
            continue;
        }
        for (size_t k = 0; k < sizeof word; ++k) out = writeValueByte(out, p[k], changed);
    }
    for (; p < end; ++p) out = writeValueByte(out, *p, changed);
    *out++ = '\'';
    return out;
}

} // namespace

std::string moneyText(std::string_view hundredths) {
    char text[kMoneyTextMax];
    char* end = writeMoneyDecimal(text, hundredths);
    if (!end) return std::string(hundredths);
    return std::string(text, static_cast<size_t>(end - text));
}

bool readLine(FILE* file, std::string& line) {
    line.clear();
    char buffer[4096];
    bool any = false;
    while (std::fgets(buffer, sizeof buffer, file)) {
        any = true;
        line.append(buffer);
        if (!line.empty() && line.back() == '\n') break;
    }
    if (!any) return false;
    const size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.erase(cut);
    return true;
}

std::string fixString(std::string_view value, bool* changed) {
    std::string out(fixStringMax(value.size()), '\0');
    out.resize(static_cast<size_t>(writeFixString(out.data(), value, changed) - out.data()));
    return out;
}

std::string export_blob(BulkContext& c, FILE* file, const char* reference) {
    const std::optional<std::string> bytes = c.db->getBinaryWithId(reference);
    if (!bytes) return "NULL";
    ++c.objectCounter;
    const std::string placeholder = "'<<<<*" + std::to_string(c.objectCounter) + "*>>>>'";
    std::string name = c.db->getNameForId(reference);
    for (char& ch : name) {
        if (ch == '\n' || ch == '\r') ch = ' ';
    }
    put(file, "OBJECT\n" + placeholder + "\n" + name + "\n" + std::to_string(bytes->size()) + "\n");
    static const char kHex[] = "0123456789ABCDEF";
    std::string line;
    for (size_t i = 0; i < bytes->size(); ++i) {
        const auto b = static_cast<unsigned char>((*bytes)[i]);
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 15]);
        if ((i + 1) % kHexBytesPerLine == 0 || i + 1 == bytes->size()) {
            line.push_back('\n');
            put(file, line);
            line.clear();
        }
    }
    put(file, ".end.\n");
    return placeholder;
}

std::string import_blob(BulkContext& c, FILE* file) {
    std::string name;
    if (!readLine(file, name)) {
        std::fputs("Error reading BLOB title.\n", c.out);
        return "";
    }
    if (name.size() > kBlobNameMax) name.resize(kBlobNameMax);
    std::string lengthLine;
    if (!readLine(file, lengthLine)) {
        std::fputs("Error reading BLOB length.\n", c.out);
        return "";
    }
    // The length line is digits only and bounded.
    long long length = -1;
    if (!lengthLine.empty() && lengthLine.size() <= 12 &&
        lengthLine.find_first_not_of("0123456789") == std::string::npos) {
        length = std::stoll(lengthLine);
    }
    if (length < 0 || length > kBlobLengthMax) {
        std::fputs("Error reading BLOB length.\n", c.out);
        skipBlock(file);
        return "";
    }
    std::string bytes;
    bytes.reserve(static_cast<size_t>(std::min<long long>(length, 1 << 20)));
    std::string line;
    bool ended = false;
    while (readLine(file, line)) {
        if (line == ".end.") {
            ended = true;
            break;
        }
        if (line.size() % 2 != 0) {
            std::fputs("Problem loading blob data (bad hexadecimal)\n", c.out);
            skipBlock(file);
            return "";
        }
        for (size_t i = 0; i < line.size(); i += 2) {
            const int hi = hexDigit(line[i]);
            const int lo = hexDigit(line[i + 1]);
            if (hi < 0 || lo < 0) {
                std::fputs("Problem loading blob data (bad hexadecimal)\n", c.out);
                skipBlock(file);
                return "";
            }
            bytes.push_back(static_cast<char>(hi << 4 | lo));
        }
        if (static_cast<long long>(bytes.size()) > length) {
            std::fputs("Problem loading blob data (incorrect length)\n", c.out);
            skipBlock(file);
            return "";
        }
    }
    if (!ended || static_cast<long long>(bytes.size()) != length) {
        std::fputs("Problem loading blob data (incorrect length)\n", c.out);
        return "";
    }
    const std::optional<std::string> reference = c.db->insertBinary(bytes.data(), bytes.size(), name.c_str());
    if (!reference) {
        std::fputs("error inserting blob\n", c.out);
        return "NULL";
    }
    return "'" + *reference + "'";
}

bool replacesubstring(std::string_view find, std::string_view replacement, std::string& line) {
    if (find.empty() || find.size() > line.size()) return false;
    for (size_t i = 0; i + find.size() <= line.size(); ++i) {
        if (hasInsensitivePrefix(std::string_view(line).substr(i), find)) {
            line.replace(i, find.size(), replacement);
            return true;
        }
    }
    return false;
}

bool bulkSave(BulkContext& c, FILE* file) {
    QuorvaleAdvancedConnection& db = *c.db;
    if (!db.executeCommand()) {
        std::fprintf(c.out, "%s\n", db.serverMessage());
        return false;
    }
    const std::string table = db.resultTableName(1);
    put(file, "TABLE " + table + "\n");
    std::fprintf(c.out, "%s... ", table.c_str());
    const int columns = db.resultColumnCount();
    std::vector<char> object(static_cast<size_t>(columns));
    std::vector<char> money(static_cast<size_t>(columns));
    std::string columnLine;
    for (int k = 0; k < columns; ++k) {
        if (k) columnLine += ", ";
        columnLine += db.resultColumnName(k);
        object[k] = db.resultColumnType(k) == 8;
        money[k] = db.resultColumnType(k) == 4;
    }
    put(file, columnLine + "\n");
    long rows = 0;
    long changed = 0;
    const bool anyObject = std::find(object.begin(), object.end(), 1) != object.end();
    std::vector<std::string> placeholders(static_cast<size_t>(columns));
    // Row lines are written into a block of about kLinesBlock bytes, one
    // write each, straight to the file (a line may straddle two blocks);
    // the block is kept from one to the next. Each value is given room for
    // its longest text before it is written.
    std::string block(kLinesBlock + 4096, '\0');
    char* out = block.data();
    const auto pending = [&] { return std::string_view(block.data(), static_cast<size_t>(out - block.data())); };
    const auto room = [&](size_t n) {
        if (static_cast<size_t>(out - block.data()) + n <= block.size()) return;
        putBlock(file, pending());
        if (n > block.size()) block.assign(n, '\0');
        out = block.data();
    };
    while (db.getRow() == 0) {
        if (anyObject) {
            // The blocks of a row's objects go before its line, after the
            // lines before it (a line or so: through the stream's buffer).
            put(file, std::string(pending()));
            out = block.data();
            for (int k = 0; k < columns; ++k) {
                const std::string* v = db.cellValue(k);
                placeholders[k] = object[k] && v && !v->empty() ? export_blob(c, file, v->c_str()) : "NULL";
            }
        }
        // Read in place: no text is made of a cell.
        const char* bytes = nullptr;
        const client::ChunkCell* cells = db.rowCells(&bytes);
        for (int k = 0; k < columns; ++k) {
            const client::ChunkCell cell = cells[k];
            const std::optional<std::string_view> v =
                cell.size == client::ChunkCell::kNull ? std::nullopt
                                                      : std::optional<std::string_view>(std::in_place, bytes + cell.begin, cell.size);
            // ", " before, the value, a blank after.
            room(3 + (!v ? 4 : object[k] ? placeholders[k].size() : fixStringMax(v->size()) + kMoneyTextMax));
            if (k) {
                *out++ = ',';
                *out++ = ' ';
            }
            if (!v) {
                std::memcpy(out, "NULL", 4);
                out += 4;
                continue;
            }
            bool lost = false;
            if (object[k]) {
                std::memcpy(out, placeholders[k].data(), placeholders[k].size());
                out += placeholders[k].size();
            } else if (money[k]) {
                // A count of hundredths goes as its decimal text, which
                // holds nothing to escape; any other text as a text.
                *out = '\'';
                if (char* end = writeMoneyDecimal(out + 1, *v)) {
                    *end = '\'';
                    out = end + 1;
                } else {
                    out = writeFixString(out, *v, &lost);
                }
            } else {
                out = writeFixString(out, *v, &lost);
            }
            if (lost) ++changed;
            *out++ = ' ';
        }
        room(1);
        *out++ = '\n';
        if (static_cast<size_t>(out - block.data()) >= kLinesBlock) {
            putBlock(file, pending());
            out = block.data();
        }
        ++rows;
    }
    putBlock(file, pending());
    std::fprintf(c.out, "%ld rows saved\n", rows);
    if (changed) {
        std::fprintf(c.out, "%ld values of %s hold newlines, written as blanks\n", changed, table.c_str());
        c.changedValues += changed;
    }
    return true;
}

bool bulkLoad(BulkContext& c, FILE* file, std::string firstLine) {
    QuorvaleAdvancedConnection& db = *c.db;
    std::string line = std::move(firstLine);
    for (;;) {
        const std::string table = trimmedString(std::string_view(line).substr(std::min<size_t>(6, line.size())));
        std::string columnLine;
        bool haveColumns = false;
        while (readLine(file, columnLine)) {
            if (!columnLine.empty()) {
                haveColumns = true;
                break;
            }
        }
        if (!haveColumns) {
            std::fputs("missing: column, column, colmn, ...\n", c.out);
            std::fclose(file);
            return false;
        }
        const std::string head = "insert into " + table + " (" + columnLine + ") values (";
        long loaded = 0;
        std::vector<std::pair<std::string, std::string>> waiting;
        bool nextSection = false;
        // The rows' statements on their way, oldest first: their answers are
        // taken in order, so the reports keep the file's order, and before
        // anything else is written or asked.
        std::deque<std::string> sent;
        auto takeOldest = [&] {
            const std::string sql = std::move(sent.front());
            sent.pop_front();
            if (!db.takeAnswer() || db.rowsAffected() != 1) {
                std::fprintf(c.out, "[SQL:%s]\n", sql.c_str());
                std::fprintf(c.out, "%s\n", db.serverMessage());
            } else {
                ++loaded;
            }
        };
        auto takeAll = [&] {
            while (!sent.empty()) takeOldest();
        };
        while (readLine(file, line)) {
            if (hasInsensitivePrefix(line, "TABLE ")) {
                nextSection = true;
                break;
            }
            if (line == "OBJECT") {
                std::string placeholder;
                if (!readLine(file, placeholder)) break;
                takeAll();
                std::string value = import_blob(c, file);
                waiting.emplace_back(std::move(placeholder), std::move(value));
                continue;
            }
            if (line.empty()) continue;
            for (const auto& [placeholder, value] : waiting) {
                if (!replacesubstring(placeholder, value, line)) {
                    takeAll();
                    std::fprintf(c.out, "Problem finding replacement value %s for blob %s\n", placeholder.c_str(),
                                 value.c_str());
                }
            }
            waiting.clear();
            if (sent.size() >= kRowsOnTheirWay) takeOldest();
            std::string sql = head + line + ")";
            db.sendStatement(sql);
            sent.push_back(std::move(sql));
        }
        takeAll();
        std::fprintf(c.out, "%ld rows loaded\n", loaded);
        if (!nextSection) break;
    }
    std::fclose(file);
    return true;
}

bool bulkLoadFile(BulkContext& c, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        std::fprintf(c.out, "\nCould not read file:%s\n", path.c_str());
        return false;
    }
    std::string first;
    if (!readLine(file, first) || !hasInsensitivePrefix(first, "TABLE ")) {
        std::fputs("missing:\nTABLE target_table_name\n", c.out);
        std::fclose(file);
        return false;
    }
    return bulkLoad(c, file, first);
}

bool getTableNames(BulkContext& c, std::vector<std::string>& names) {
    names.clear();
    if (!run(c, "SELECT DISTINCT tablename FROM _SYS_TABLES ORDER BY tablename")) {
        std::fprintf(c.out, "%s\n", c.db->serverMessage());
        return false;
    }
    while (c.db->getRow() == 0) {
        const std::string* v = c.db->cellValue(0);
        if (v && !hasInsensitivePrefix(*v, "_SYS")) names.push_back(*v);
    }
    return true;
}

bool dropAll(BulkContext& c) {
    std::vector<std::string> names;
    getTableNames(c, names);
    int dropped = 0;
    for (const std::string& name : names) {
        if (run(c, "DROP " + name)) ++dropped;
        else std::fprintf(c.out, "%s\n", c.db->serverMessage());
    }
    std::fprintf(c.out, "%d tables dropped\n", dropped);
    return true;
}

bool backup(BulkContext& c, const std::string& path, bool statements, bool data) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        std::fprintf(c.out, "\nCould not write file:%s\n", path.c_str());
        return false;
    }
    // A backup is written in large blocks, not a system call per few rows.
    std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
    std::vector<std::string> names;
    if (!getTableNames(c, names)) {
        std::fclose(file);
        return false;
    }
    QuorvaleAdvancedConnection& db = *c.db;
    if (statements) {
        for (const std::string& name : names) {
            if (!run(c, "SELECT fieldname, type, length, defaultvalue, notnull, searchindex, uniqueindex FROM "
                        "_SYS_TABLES WHERE tablename = '" +
                            quoted(name) + "'")) {
                std::fprintf(c.out, "%s\n", db.serverMessage());
                std::fclose(file);
                return false;
            }
            std::string sql = "create table " + name + " (";
            bool first = true;
            auto text = [&](int k) {
                const std::string* v = db.cellValue(k);
                return v ? *v : std::string();
            };
            auto number = [&](int k) {
                const std::string* v = db.cellValue(k);
                return v ? std::strtol(v->c_str(), nullptr, 10) : 0L;
            };
            while (db.getRow() == 0) {
                sql += first ? "\n" : ",\n";
                first = false;
                sql += text(0) + " ";
                const std::string type = text(1);
                switch (type.empty() ? ' ' : type[0]) {
                case '!': sql += "datetime "; break;
                case '$': sql += "money "; break;
                case '@': sql += "object "; break;
                case 'D': sql += "date "; break;
                case 'Q': sql += "longlong "; break;
                case 'T': sql += "time "; break;
                case 'd':
                case 'f': sql += "float "; break;
                case 'i': sql += "int "; break;
                case 'l': sql += "long "; break;
                default: {
                    const long length = number(2);
                    sql += length == 256 ? "varchar " : "char(" + std::to_string(length) + ") ";
                }
                }
                if (number(4) != 0) sql += "NOT NULL ";
                if (number(5) != 0) sql += "INDEX ";
                else if (number(6) != 0) sql += "UNIQUE ";
                const std::string def = text(3);
                if (!def.empty()) sql += "DEFAULT " + fixString(def) + " ";
            }
            sql += ")\ngo\n";
            put(file, sql);
        }
        std::fputs("create statements written\n", c.out);
    }
    bool allSaved = true;
    if (data) {
        for (const std::string& name : names) {
            if (!run(c, "SELECT fieldname FROM _SYS_TABLES where tablename = '" + quoted(name) + "' ")) {
                std::fprintf(c.out, "%s\n", db.serverMessage());
                std::fclose(file);
                return false;
            }
            std::string fields;
            while (db.getRow() == 0) {
                const std::string* v = db.cellValue(0);
                if (!v) continue;
                if (!fields.empty()) fields += ", ";
                fields += *v;
            }
            db.clearCommands();
            db.makeCommand(("SELECT " + fields + " FROM " + name).c_str());
            if (!bulkSave(c, file)) allSaved = false;
        }
        std::fprintf(c.out, "%zu tables saved\n", names.size());
    }
    // A write that failed on the way (its bytes dropped from the stream's
    // buffer) leaves only the error flag: closing may still succeed.
    const bool writeFailed = std::ferror(file) != 0;
    if (std::fclose(file) != 0 || writeFailed) {
        std::fprintf(c.out, "\nCould not write file:%s\n", path.c_str());
        return false;
    }
    return allSaved;
}

bool restore(BulkContext& c, const std::string& path, const std::function<bool(const char*)>& ask) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        std::fprintf(c.out, "\nCould not read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (ask && ask("Do you wish to drop all tables before restoring? ")) dropAll(c);
    return restoreOpened(c, file);
}

bool looksLikeBackup(FILE* file) {
    std::string line;
    bool backupLike = true;
    while (readLine(file, line)) {
        const std::string text = trimmedString(line);
        if (text.empty()) continue;
        backupLike = hasInsensitivePrefix(text, "create table") || hasInsensitivePrefix(text, "TABLE ");
        break;
    }
    // A directory "opens" but reads nothing and sets the error flag.
    if (std::ferror(file)) backupLike = false;
    std::clearerr(file);
    std::rewind(file);
    return backupLike;
}

bool restoreOpened(BulkContext& c, FILE* file) {
    QuorvaleAdvancedConnection& db = *c.db;
    db.clearCommands();
    std::string collected;
    std::string line;
    std::string tableLine;
    while (readLine(file, line)) {
        if (hasInsensitivePrefix(line, "TABLE ")) {
            tableLine = line;
            break;
        }
        if (hasInsensitivePrefix(line, "go") &&
            (line.size() < 3 || !std::isalnum(static_cast<unsigned char>(line[2])))) {
            if (!db.executeCommand()) {
                std::fprintf(c.out, "[SQL:%s]\n", collected.c_str());
                std::fprintf(c.out, "%s\n", db.serverMessage());
            }
            db.clearCommands();
            collected.clear();
            continue;
        }
        line.push_back('\n');
        db.makeCommand(line.c_str());
        collected += line;
    }
    std::fputs("Tables created and updated.\n", c.out);
    bulkLoad(c, file, tableLine);
    return true;
}

} // namespace qv::qvsql
