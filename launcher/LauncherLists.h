// The two lists the launcher archives: its database entries (the "data" of a
// "databaseListForHost" reply) and the autostart list (the file "AutoStart").
// Both are one encoded dictionary (core/Dictionary.h) holding the list under
// one key: docs/formats/launcher.md.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

// One database of a host as the launcher lists it.
struct DatabaseEntry {
    std::string key;          // host name "_" number, unique within one launcher run
    std::string hostName;     // the launcher's host name
    std::string databaseName;
    bool operator==(const DatabaseEntry&) const = default;
};

std::string encodeDatabaseList(const std::vector<DatabaseEntry>& entries);
// Nothing when the bytes are not such a list.
std::optional<std::vector<DatabaseEntry>> decodeDatabaseList(const std::string& bytes);

std::string encodeAutoStart(const std::vector<std::string>& names);
// Nothing when the bytes are not such a list.
std::optional<std::vector<std::string>> decodeAutoStart(const std::string& bytes);

} // namespace qv
