/*
 * Prepares user text for SQL statements, either as an escaped literal for a value or by testing
 * whether a name can go in unquoted.
 */
#include "manager/SqlText.h"

namespace qv {

namespace {

constexpr size_t kNameMax = 49;

// Compares plain ranges, so accented letters are refused whatever the locale.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::string sqlLiteral(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    for (char c : value) {
        out.push_back(c);
        // Doubles the character just added: O'Neil becomes O''Neil.
        if (c == '\'' || c == '\\') out.push_back(c);
    }
    return out;
}

std::string sqlQuoted(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 4);
    out.push_back('\'');
    out.append(sqlLiteral(value));
    out.push_back('\'');
    return out;
}

bool isLabelName(std::string_view name) {
    if (name.empty() || name.size() > kNameMax) return false;
    // Digits are allowed only after the first character: "t1" passes, "1t" does not.
    if (!isLetter(name[0]) && name[0] != '_' && name[0] != '%') return false;
    for (char c : name)
        if (!isLetter(c) && !isDigit(c) && c != '_' && c != '%') return false;
    return true;
}

} // namespace qv
