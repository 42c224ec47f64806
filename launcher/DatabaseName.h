// Database names as the launcher takes them from requests, and the paths it
// makes of them.
//
// One rule for every operation: a name that could address anything but its
// own directory "<installation>/Databases/<name>.db" is refused, so no
// request can reach another directory, and no path is ever cut at a blank.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// YES for a name the launcher serves: not empty, no "/", no "..", no blank
// (space, tab, line break or other white space), not starting with "-" or ".".
bool isValidDatabaseName(std::string_view name);

// "<installation>/Databases".
std::string databasesDirectory();
// "<installation>/Databases/<name>.db"; the name is taken whole.
std::string databaseDirectory(std::string_view name);
// "<name>.db", the directory's entry in the Databases directory.
std::string databaseDirectoryName(std::string_view name);

} // namespace qv
