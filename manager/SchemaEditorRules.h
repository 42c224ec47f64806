// The schema editor's rules that need no window: which names the editor
// protects, and the column page's field rules (run before the page's fields
// are copied into the model).
#pragma once

#include <string>

namespace qv {

// "_rowid", "_lock", "_owner", "_created", "_timestamp", "_version": shown,
// never edited or deleted.
bool isHiddenColumn(const std::string& name);
// The system tables: listed like any table, never deleted.
bool isSystemTableName(const std::string& name);

// The column page's fields as the user left them.
struct ColumnPageValues {
    std::string name;
    std::string type;  // the type pop-up's title
    int size = 0;
    bool index = false;
    bool unique = false;
    bool uniqueEnabled = false;
};

// The rules of the page: the unique box only for an indexed column whose
// type is neither "char" nor "varchar"; "_rowid" is a unique, not-null
// longlong of 8 (notNull is set for it); every type but "char" has its own
// size, "char" is kept to 1 .. 256.
void validateValues(ColumnPageValues& page, bool& notNull);

} // namespace qv
