// The master dump: every table's columns and rows in one file
// (docs/formats/master-dump.md). Table names and values are scrambled;
// numbers and column descriptions are plain.
#include "server/DatabaseFiles.h"
#include "server/TableListSnapshot.h"

#include "core/Bytes.h"
#include "core/ConvertTypes.h"
#include "core/Paths.h"
#include "core/QVList.h"
#include "core/Scrambler.h"
#include "core/ServerObject.h"
#include "core/Process.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"
#include "storage/StoredValue.h"
#include "storage/ValueRow.h"
#include "storage/XQEnumerator.h"

#include <cinttypes>
#include <climits>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace qv::server {

namespace {

// What the last load learned from the dump's version tag. loadDBSNormal resets and fills it; the
// three public getters further down read it.
struct DumpFlags {
    bool refreshSecurity = false;
    bool refreshBackupProcedure = false;
    bool remakeCatalogue = false;
};
DumpFlags& flags() {
    static DumpFlags f;
    return f;
}

// First line of a dump that has tables. The loader takes exactly six characters as the tag, with
// '*' as the first and the last.
constexpr const char* kTag = "*v6.1*";
constexpr const char* kNoDefault = "<<NULL>>";
constexpr size_t kMaxValue = 255;  // the length field is one byte

std::string scrambled(std::string_view text) { return scrambler::scramble(text); }

// The value's dump text; false when the type has no text form.
std::string valueText(char type, const unsigned char* v) {
    char buf[64];
    switch (type) {
    // Text types are taken up to their first zero byte.
    case 'C': case 'D': case 'O': case 'T':
        return reinterpret_cast<const char*>(v);
    case 'I': case 'L':
        std::snprintf(buf, sizeof buf, "%" PRId32, getLE32s(v));
        return buf;
    case 'Q':
        std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(getLE64(v)));
        return buf;
    case 'M':
        std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(getLE64(v)));
        ConvertTypes::movePointToLeft(buf, sizeof buf);
        return buf;
    case 'F': case '!': {
        // A null double becomes a lone newline, a text that no printed number can equal.
        if (isNullValue(type, v)) return "\n";
        double d;
        std::memcpy(&d, v, sizeof d);
        // 17 significant digits read back to the same double.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    }
    // A type not listed gives an empty text; the field is still written, so the columns of the row
    // stay aligned.
    default:
        return "";
    }
}

// The old NULL texts of the forms before v5.1.
void convertOldNull(char type, std::string& text) {
    // The 32-bit minimum stood for NULL in a 'Q' column; it becomes the 64-bit one, so
    // "-2147483648" turns into "-9223372036854775808".
    if (type == 'Q' && text == "-2147483648") text = std::to_string(INT64_MIN);
    // Both spellings of the old money NULL are replaced by the text valueText gives for the 64-bit
    // minimum, made by the same two steps.
    if (type == 'M' && (text == "$-21,474,836.48" || text == "-21474836.48")) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%" PRId64, INT64_MIN);
        ConvertTypes::movePointToLeft(buf, sizeof buf);
        text = buf;
    }
}


// Writes the table's header, its column descriptions and then its rows, in the order loadDBSNormal
// reads them. Returns false only for a value that does not fit the length byte; the caller then
// leaves the output uncommitted.
bool writeTable(FILE* f, staticTable* t) {
    // Name, pager mark and column count, then two zeros that the loader reads and ignores.
    std::fprintf(f, "%s\n%d\n%d\n0\n0\n", scrambled(t->getTableName()).c_str(), t->isPager() ? 1 : 0,
                 static_cast<int>(t->numFields()));
    for (int32_t n = 0; n < t->numFields(); ++n) {
        FieldDescriptor* c = t->getFieldObject(n);
        std::fprintf(f, "%s\n%d\n%d\n%d\n%d\n%d\n%s\n", c->fieldName(), static_cast<int>(c->fieldType()),
                     static_cast<int>(c->length()), static_cast<int>(c->notNull()), static_cast<int>(c->indexType()),
                     static_cast<int>(c->generateValues()), c->defaultValue() ? c->defaultValue() : kNoDefault);
    }
    // The count of extra lines the loader must skip before the rows; this writer has none.
    std::fputs("0\n", f);
    StaticList* list = t->getElementList();
    // A table without a record list is complete with its columns alone.
    if (!list) return true;
    Ref<XQEnumerator> rows = XQEnumerator::startEnumerationFor(list);
    const int32_t count = rows ? rows->count() : 0;
    for (int32_t i = 0; i < count; ++i) {
        staticRecord* rec = rows->nextObject();
        if (!rec) {
            // Fewer rows than counted: a record list that went wrong. The
            // walk has ended, so the rows seen are all there are.
            break;
        }
        // The loader recognises a row by '<' and skips the two characters after it.
        std::fputs("<UU", f);
        for (int32_t n = 0; n < t->numFields(); ++n) {
            const unsigned char* v = rec->getField(n);
            std::string text = v ? valueText(t->getType(n), v) : std::string();
            // A missing field is logged and written as an empty text, because the loader expects
            // one '#' entry for each column.
            if (!v) XQ_syslog(LOG_ERR, "ERROR: there was a null record in cleanup.");
            // Checked before the length is written: 256 would be stored as 0 in one byte, and the
            // loader would lose its place in the file.
            if (text.size() > kMaxValue) {
                const std::string why = std::string("Master dump: a value of ") + t->getTableName() + "." +
                                        t->getFldName(n) + " is longer than 255 bytes; the dump was not written.";
                qv::ServerObject::logMessage(why.c_str());
                return false;
            }
            std::fputc('#', f);
            // The length is that of the plain text, while the bytes that follow are scrambled, so
            // scrambling must keep the length. "abc" gives '#', the byte 3, three scrambled bytes
            // and a zero byte.
            std::fputc(static_cast<int>(text.size()), f);
            std::string s = scrambled(text);
            std::fwrite(s.data(), 1, s.size(), f);
            std::fputc('\0', f);
        }
    }
    return true;
}

// Lines of the dump are read with a 255-character limit.
bool readShortLine(FILE* f, std::string& line) { return readLine(f, line, 255); }

// Reads one line as a decimal number. A line that does not start with a number gives 0, and the
// caller is not told.
long readNumber(FILE* f) {
    std::string line;
    readShortLine(f, line);
    return std::strtol(line.c_str(), nullptr, 10);
}

} // namespace

bool DatabaseFiles::refreshSecurity() { return flags().refreshSecurity; }
bool DatabaseFiles::refreshBackupProcedure() { return flags().refreshBackupProcedure; }
bool DatabaseFiles::remakeCatalogueTables() { return flags().remakeCatalogue; }

// Writes the dump to a new file and commits it, then saves indexes, permissions and views, then
// runs the callback, and removes the safety copies last. Each step that returns false ends the
// work there, so the copies stay until everything before their removal has succeeded.
bool DatabaseFiles::saveDBSNormal(bool withCopies, bool takeIntents,
                                  const std::function<bool()>& beforeRemovingCopies) {
    const DatabasePaths& p = paths();
    if (withCopies) {
        // The recovery trusts the copies only when all four of dump, log,
        // permissions and views are there: make sure each has a file.
        if (::access(p.permissions().c_str(), F_OK) != 0) savePermisions();
        if (::access(p.views().c_str(), F_OK) != 0) saveViews();
        for (const std::string& file : p.safetyCopied()) {
            if (::access(file.c_str(), F_OK) == 0) QV_copyFile(file.c_str(), DatabasePaths::safetyCopy(file).c_str());
        }
    }
    AtomicFile out(p.dump());
    if (!out.open()) {
        const std::string text = "Quorvale error: database directory '" + p.dump() + "' not valid.";
        qv::ServerObject::messageNotify(text.c_str());
        return false;
    }
    FILE* f = out.stream();
    std::vector<staticTable*> list = storedTables();
    // The write intents keep writers out while the rows are copied; the
    // caller holds no controlLock (the intents wait under it).
    std::vector<staticTable*> held;
    for (staticTable* t : list) {
        // Only tables whose intent was granted are remembered, so that the release below cancels
        // no intent this call does not hold.
        if (takeIntents && t->fwantsToWrite(qv::ServerObject::globalObject())) held.push_back(t);
    }
    bool ok = true;
    if (!list.empty()) {
        std::fprintf(f, "%s\n", scrambled(kTag).c_str());
        for (size_t i = 0; i < list.size() && ok; ++i) {
            ok = writeTable(f, list[i]);
            // '@' says another table follows and '$' closes the dump: three tables end in '@', '@'
            // and '$'. The loader treats any other byte after the rows as truncation.
            std::fputc(i + 1 < list.size() ? '@' : '$', f);
        }
    } else {
        // With no tables there is no version tag; the loader looks only at how the first line
        // begins.
        std::string empty = scrambled("<empty>\n");
        std::fwrite(empty.data(), 1, empty.size(), f);
        // Filler of 300 groups of nine bytes, 2700 in all: the counter twice in little-endian
        // order, then '#'. The loader returns at the empty mark and takes no rows from it.
        for (uint32_t i = 0; i < 300; ++i) {
            unsigned char group[9];
            putLE32(group, i);
            putLE32(group + 4, i);
            group[8] = '#';
            std::fwrite(group, 1, sizeof group, f);
        }
    }
    // Released before the result is looked at, so a failed dump does not leave writers locked out.
    for (staticTable* t : held) t->cancelWantsToWrite();
    // Returning here means the callback has not run; resetLog relies on that to keep the logged
    // statements when the dump was not written.
    if (!ok || !out.commit()) return false;
    storeIndexes();
    if (!savePermisions() || !saveViews()) return false;
    // The new dump, permissions and views are in place by now. resetLog uses this moment to start
    // an empty command log, and a false result keeps the safety copies.
    if (beforeRemovingCopies && !beforeRemovingCopies()) return false;
    if (withCopies) {
        for (const std::string& file : p.safetyCopied()) QV_removeFile(DatabasePaths::safetyCopy(file).c_str());
    }
    return true;
}

// Rebuilds the tables from the working dump or from its safety copy. The version tag selects how
// the header, the columns and the old NULL texts are read. Normal operation is switched off at the
// start and comes back on only when the load reaches its end or finds the empty mark.
bool DatabaseFiles::loadDBSNormal(bool fromWorkingFile, std::string* why) {
    const DatabasePaths& p = paths();
    qv::ServerObject::setNormalOperation(false);
    flags() = DumpFlags{};
    IndexControl::forceRebuild(true);
    const std::string path = fromWorkingFile ? p.dump() : DatabasePaths::safetyCopy(p.dump());
    FILE* f = std::fopen(path.c_str(), "r");
    // No dump file is not an error: nothing is loaded and the flags stay cleared.
    if (!f) return true;
    // Every exit for bad data goes through here, so the file is closed and the reason is both
    // logged and handed to the caller. Tables already added to the table list remain there.
    auto damaged = [&](const char* text) {
        qv::ServerObject::logMessage(text);
        if (why) *why = text;
        std::fclose(f);
        return false;
    };
    std::string line;
    readShortLine(f, line);
    std::string first = scrambler::unscramble(line);
    bool pagerLine = true;
    bool oneLineColumns = false;
    bool oldNulls = false;
    std::string name;
    if (first.rfind("<empty>", 0) == 0) {
        std::fclose(f);
        qv::ServerObject::setNormalOperation(true);
        return true;
    }
    const std::string tag = first.substr(0, 6);
    DumpFlags& fl = flags();
    // A tag that matches no branch below, as the current "*v6.1*" does, keeps the defaults: pager
    // line, full column descriptions, no NULL conversion and no flags set.
    if (tag.size() == 6 && tag[0] == '*' && tag[5] == '*') {
        if (tag == "*v3.1*") {
            pagerLine = false, oneLineColumns = true, oldNulls = true;
            fl = {true, true, true};
        } else if (tag == "*v4.0*" || tag == "*v4.1*") {
            oneLineColumns = true, oldNulls = true;
            fl = {true, true, true};
        } else if (tag == "*v4.2*") {
            oneLineColumns = true, oldNulls = true;
            fl = {true, false, true};
        } else if (tag == "*v5.0*") {
            oldNulls = true;
            fl = {true, false, true};
        } else if (tag >= "*v5.1*" && tag <= "*v5.5*") {
            // Tags of equal length compare as text in version order, so this range takes in
            // "*v5.1*" to "*v5.5*".
            fl = {true, false, true};
        } else if (tag == "*v5.6*" || tag == "*v6.0*") {
            fl = {true, false, false};
        }
        readShortLine(f, line);
        name = scrambler::unscramble(line);
    } else {
        // No tag: the first line is already the first table's name.
        pagerLine = false, oneLineColumns = true, oldNulls = true;
        fl = {false, false, true};
        name = first;
    }
    for (;;) {
        if (name.empty() || name == "<empty>") break;
        int pager = pagerLine ? static_cast<int>(readNumber(f)) : 0;
        Ref<staticTable> t = make<staticTable>();
        if (!t->initWithName(name.c_str())) return damaged("Master dump: a table's files could not be made.");
        long columns = readNumber(f);
        readNumber(f);
        readNumber(f);
        QVList list;
        for (long n = 0; n < columns; ++n) {
            auto* c = new FieldDescriptor;
            // The old form packs a column into one scrambled line, type letter first: "Cname" is a
            // column "name" of type 'C'. Length, index and default are then left as the
            // descriptor's constructor set them.
            if (oneLineColumns) {
                readShortLine(f, line);
                std::string plain = scrambler::unscramble(line);
                c->setFieldType(plain.empty() ? 'C' : plain[0]);
                c->setFieldName(plain.empty() ? "" : plain.c_str() + 1);
            } else {
                readShortLine(f, line);
                // An empty line where a column name belongs is logged and stepped over once; the
                // next line is taken as the name.
                if (line.empty()) {
                    qv::ServerObject::logMessage("ERROR LOADING DATA: table name expected but not found.  "
                                                 "Attempting to recover from problem.");
                    readShortLine(f, line);
                }
                c->setFieldName(line.c_str());
                c->setFieldType(static_cast<char>(readNumber(f)));
                c->setLength(static_cast<int32_t>(readNumber(f)));
                c->setNotNull(static_cast<char>(readNumber(f)));
                c->setIndexType(static_cast<int32_t>(readNumber(f)));
                c->setGenerateValues(static_cast<char>(readNumber(f)));
                readShortLine(f, line);
                c->setDefaultValue(line == kNoDefault ? nullptr : line.c_str());
            }
            list.addObject(c);
        }
        t->createTableFromList(list);
        t->createIndexes();
        list.freeObjects();
        // The first column, which holds the row id, gets its index whatever the dump says about
        // it.
        if (FieldDescriptor* first = t->getFieldObject(0)) first->createIndex();
        qv::ServerObject::lockTableList();
        // The table joins the list before its rows are read, so a failure further down leaves it
        // listed with the rows added so far.
        qv::ServerObject::tableList()->addObject(t.get());
        t->retain();  // the list's reference
        qv::ServerObject::unlockTableList();
        long skip = readNumber(f);
        for (long i = 0; i < skip; ++i) {
            char w[256];
            long a, b, c2;
            if (std::fscanf(f, "%ld %ld %ld %255s", &a, &b, &c2, w) != 4) break;
        }
        // fscanf stops before the newline of the last skipped line; it must be consumed, or it
        // would be taken for the byte that starts a row.
        if (skip > 0) readShortLine(f, line);
        int64_t maxRowId = 0;
        int byte;
        for (;;) {
            byte = std::fgetc(f);
            // The byte that ends this loop is kept: it is examined below as '@', '$' or damage.
            if (byte != '<') break;
            std::fgetc(f);
            std::fgetc(f);
            Ref<ValueRow> row = make<ValueRow>();
            for (int32_t n = 0; n < t->numFields(); ++n) {
                if (std::fgetc(f) != '#') return damaged("data file error: character '#' not found.");
                int len = std::fgetc(f);
                // An end of file here becomes length 0; the read of the closing zero byte then
                // fails and reports the truncation.
                if (len == EOF) len = 0;
                // One byte more than the text, for the zero byte the writer puts after each value;
                // it is cut off again before unscrambling.
                std::string raw(static_cast<size_t>(len) + 1, '\0');
                if (std::fread(raw.data(), 1, raw.size(), f) != raw.size()) {
                    return damaged("Truncated data file detected.");
                }
                raw.resize(static_cast<size_t>(len));
                std::string text = scrambler::unscramble(raw);
                const char type = t->getType(n);
                if (oldNulls) convertOldNull(type, text);
                row->setField(n, type, text.c_str());
            }
            if (const unsigned char* id = row->getAdjField(0)) {
                maxRowId = std::max<int64_t>(maxRowId, static_cast<int64_t>(getLE64(id)));
            }
            if (!t->addRecord(row.get())) return damaged("Master dump: a row could not be added.");
        }
        // New rows continue after the highest row id the dump held.
        if (FieldDescriptor* idColumn = t->getFieldObject(0); idColumn && idColumn->currentRowSeed() < maxRowId) {
            // The seed is only ever raised: with 42 as the highest id, a seed of 10 becomes 42,
            // while a seed of 50 stays.
            idColumn->setRowSeed(maxRowId);
        }
        // The pager's record count is not in the dump, so it is set from the rows just loaded.
        if (pager == 1 && t->pager()) t->pager()->setNumberOfRecords(t->getElementList()->count());
        if (byte == '$') break;
        if (byte != '@') {
            return damaged("Truncated data file detected.");
        }
        readShortLine(f, line);
        name = scrambler::unscramble(line);
    }
    std::fclose(f);
    loadPermissions(fromWorkingFile);
    qv::ServerObject::setNormalOperation(true);
    return true;
}

} // namespace qv::server
