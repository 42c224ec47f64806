// The qvsql program: start-up (settings file, history file, the hand-over
// file of the administration application), the command loop with its
// console commands, SQL collected until "go" and its outcome printed,
// scripts, and the end with the history written back.
//
// Everything runs on the main thread. No server message, history entry or
// value is ever used as a format.
#pragma once

#include "console/BulkFiles.h"
#include "console/ConsoleHistory.h"
#include "console/TtxConsole.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::qvsql {

struct Qvsql {
    std::unique_ptr<TtxConsole> console;
    std::unique_ptr<ConsoleConnection> database;
    std::map<std::string, std::string> config;
    ConsoleHistory history;
    long maxHistory = 50;
    FILE* loadFilePtr = nullptr;
    int queryMode = 0;
    bool inComment = false;
    BulkContext bulk;
};

// Text helpers.
std::string trimmedString(std::string_view text);
bool hasInsensitivePrefix(std::string_view text, std::string_view prefix);
// Removes the comments of line, starting inside one or not; true when the
// line ends inside a comment. Markers inside single-quoted literals (with
// doubled quotes and backslash escapes) are text.
bool stripComments(std::string& line, bool inComment);

// The flat dictionary of a property-list text ({ key = value; ... }).
std::map<std::string, std::string> parsePropertyList(std::string_view text);

// The hand-over file: $XDG_RUNTIME_DIR/isql.tmp, else
// /tmp/quorvale-<uid>/isql.tmp.
std::string handOverPath();
// Its three lines, read when it is a regular file of this user with no
// group or other rights (opened without following links); the file is
// removed whenever it was opened.
std::optional<std::array<std::string, 3>> readHandOver(const std::string& path);

// The program's functions.
std::optional<std::string> ReadLine(Qvsql& q, int lineNumber);
bool loadFile(Qvsql& q, const std::string& path);
bool createConnection(Qvsql& q, const std::string& target, const char* login, const char* password);
bool getParams(Qvsql& q);
void getTheResults(Qvsql& q);
void printHelp(Qvsql& q);
void printEditorHelp(Qvsql& q);
void bulkSaveFile(Qvsql& q, const std::string& path);
// The whole program: start-up, loop, end; the exit status.
int run();

} // namespace qv::qvsql
