/*
 * Checks database names and joins them into paths. The path functions check nothing themselves, so
 * a name from a request must pass isValidDatabaseName first.
 */
#include "launcher/DatabaseName.h"

#include "core/Paths.h"

#include <cctype>

namespace qv {

bool isValidDatabaseName(std::string_view name) {
    if (name.empty() || name.front() == '-' || name.front() == '.') return false;
    // A single inner dot passes: "a.b" is valid, "a..b" is not.
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        if (std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string databasesDirectory() { return std::string(QV_databasePath()) + "/Databases"; }

std::string databaseDirectoryName(std::string_view name) { return std::string(name) + ".db"; }

std::string databaseDirectory(std::string_view name) { return databasesDirectory() + "/" + databaseDirectoryName(name); }

} // namespace qv
