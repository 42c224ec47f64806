// Texts the administration application puts into the statements it builds.
// A value goes between single quotes as a string token of the tokenizer:
// every quote and every backslash in it doubled, so no text a user types
// can end the literal or change the statement. A name goes outside quotes
// and must be a label token: a letter, "_" or "%", then letters, digits,
// "_" or "%", at most 49 characters.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The inside of a quoted literal for value (the quotes are the caller's).
std::string sqlLiteral(std::string_view value);
// value between single quotes: "'" + sqlLiteral(value) + "'".
std::string sqlQuoted(std::string_view value);
// Whether name may stand outside quotes as a table or column name.
bool isLabelName(std::string_view name);

} // namespace qv
