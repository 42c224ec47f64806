// The administration application's file operations on a running database:
// a full backup into a file, a restore from a backup file, and a script file
// of SQL statements and console commands. They run the console's own bulk,
// backup and restore functions (console/BulkFiles.h) on the connection the
// caller hands in, for the duration of one call.
//
// Nothing here reads standard input: every question (the restore's "remove
// all data", a script's "drop all") is an alert of the given sink, which the
// windows show as a dialog. Messages go to the given stream (the windows
// pass one that ends up in the message console).
//
// Everything runs on the caller's thread (the application's main thread) and
// blocks it until the operation ends.
#pragma once

#include "client/Quorvale.h"
#include "manager/Alerts.h"

#include <cstdio>
#include <string>

namespace qv {

struct ScriptIO {
    FILE* out = stdout;
    AlertSink* alerts = nullptr;  // no sink: every question answers "no"
};

// "load" lines nest at most this deep; a deeper one is reported and skipped,
// so a script that loads itself ends.
inline constexpr int kScriptNestingMax = 16;

// Writes a backup file (create statements and/or the data of every user
// table); false when the file cannot be written or a catalogue read failed.
bool backupDatabase(const std::string& file, bool statements, bool data, QuorvaleAdvancedConnection& connection,
                    const ScriptIO& io);
// Asks first (the "Remove" alert); then opens and checks the file, and only
// when it reads as a backup drops every user table and restores the file.
// false when cancelled or when the file cannot be used: the database is then
// untouched.
bool restoreDatabase(const std::string& file, QuorvaleAdvancedConnection& connection, const ScriptIO& io);
// Runs a script file on the connection (which may be null: the script may
// open its own with "use"); false only when the file cannot be opened.
bool loadScriptFile(const std::string& file, QuorvaleAdvancedConnection* connection, const ScriptIO& io);

// The help text of the script runner.
void printHelp(FILE* out);

} // namespace qv
