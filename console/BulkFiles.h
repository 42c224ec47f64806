// Bulk files, backup and restore of the SQL console (docs/formats/
// bulk-file.md): a bulk file holds table sections (a "TABLE" line, the
// column line, row lines, hexadecimal object blocks before the row that
// uses them); a backup file is create statements ended by "go" lines and/or
// a bulk file of every user table. Every function works on the caller's
// connection and writes its messages to the given stream (standard output
// in the console). Bulk and backup files are executed as SQL: they are
// trusted input.
//
// Values travel whole: the functions read each cell from the connection as
// it came, never through a fixed-size buffer. A value the row line cannot
// carry (a newline inside a text) is written with blanks and counted; the
// count is reported per table.
#pragma once

#include "client/Quorvale.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::qvsql {

// The console's connection: a client connection whose current row's cells
// can be read whole.
class ConsoleConnection : public QuorvaleAdvancedConnection {
public:
    // The cell of the current row, nullptr for NULL.
    const std::string* value(int column) { return cellValue(column); }
};

// What one run of the functions below works on: the caller's connection
// (the console's, or one of the administration application's) and the sink
// of its messages; the object placeholder counter lasts as long as the
// program.
struct BulkContext {
    QuorvaleAdvancedConnection* db = nullptr;
    FILE* out = stdout;
    long objectCounter = 0;
    // Values written changed because the row line cannot carry them.
    long changedValues = 0;
};

// The row-line text of a value (quoted, quotes and backslashes escaped,
// newlines as blanks); changed is set when a newline was replaced.
std::string fixString(std::string_view value, bool* changed = nullptr);
// Writes the object block of reference and answers its placeholder, or
// "NULL" when there is no such object.
std::string export_blob(BulkContext& c, FILE* file, const char* reference);
// Reads the rest of an object block after its placeholder line, stores the
// object and answers the value for the row line ("" or "NULL" on failure).
std::string import_blob(BulkContext& c, FILE* file);
// Replaces the first occurrence of find (ignoring case) in line.
bool replacesubstring(std::string_view find, std::string_view replacement, std::string& line);
// Runs the command buffer as a select and writes its table section.
bool bulkSave(BulkContext& c, FILE* file);
// Loads every section from the "TABLE" line firstLine to the end of file
// and closes file.
bool bulkLoad(BulkContext& c, FILE* file, std::string firstLine);
bool bulkLoadFile(BulkContext& c, const std::string& path);
// The user tables (not "_SYS..."), sorted; false and the server's message
// when the catalogue select failed.
bool getTableNames(BulkContext& c, std::vector<std::string>& names);
// Drops every user table; "%d tables dropped" counts the real drops.
bool dropAll(BulkContext& c);
bool backup(BulkContext& c, const std::string& path, bool statements, bool data);
// ask is the drop question; it is asked only once the file opened.
bool restore(BulkContext& c, const std::string& path, const std::function<bool(const char*)>& ask);
// The restore of a file already opened (and checked): its statement part,
// "Tables created and updated.", then its data part; closes file.
bool restoreOpened(BulkContext& c, FILE* file);
// Whether an open file reads as a backup: empty, or its first line that is
// not blank begins a create statement or a table section. The file is put
// back at its start.
bool looksLikeBackup(FILE* file);

// A name for the inside of a quoted literal of a catalogue query: quotes
// and backslashes doubled.
std::string quoted(std::string_view name);

// A money value of a result (a count of hundredths) as the decimal text an
// INSERT reads back to the same count under any display settings
// ("12345" gives "123.45"); any other text unchanged.
std::string moneyText(std::string_view hundredths);

// A file's next line without its newline (and carriage return); false at
// the end of the file.
bool readLine(FILE* file, std::string& line);

} // namespace qv::qvsql
