/*
 * Tests names against two fixed lists, exactly and with regard to case, and brings the column
 * page's fields into agreement with one another.
 */
#include "manager/SchemaEditorRules.h"

#include <algorithm>
#include <map>

namespace qv {

bool isHiddenColumn(const std::string& name) {
    for (const char* hidden : {"_rowid", "_owner", "_created", "_timestamp", "_version", "_lock"})
        if (name == hidden) return true;
    return false;
}

bool isSystemTableName(const std::string& name) {
    for (const char* system : {"_SYS_PERM", "_SYS_PROC", "_SYS_RELATIONSHIP", "_SYS_TABLES", "_SYS_TRIG", "_SYS_USERS"})
        if (name == system) return true;
    return false;
}

void validateValues(ColumnPageValues& page, bool& notNull) {
    auto textType = [&] { return page.type == "char" || page.type == "varchar"; };
    page.uniqueEnabled = page.index && !textType();
    if (!page.uniqueEnabled) page.unique = false;
    // Follows the clearing of the unique flag, which would otherwise undo the value forced here,
    // and precedes the size lookup, which then sees "longlong".
    if (page.name == "_rowid") {
        page.size = 8;
        page.type = "longlong";
        page.unique = true;
        page.index = false;
        notNull = true;
    }
    static const std::map<std::string, int> sizes = {
        {"varchar", 256}, {"int", 4},    {"long", 4},  {"longlong", 8}, {"money", 8}, {"datetime", 8},
        {"float", 8},     {"date", 15}, {"time", 10}, {"object", 10},
    };
    // A char size of 0 becomes 1 and one of 300 becomes 256; a type that is not in the table keeps
    // its size.
    if (page.type == "char") page.size = std::clamp(page.size, 1, 256);
    else if (auto it = sizes.find(page.type); it != sizes.end()) page.size = it->second;
}

} // namespace qv
