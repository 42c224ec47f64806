// Pieces of statement text built from values a user typed or a catalogue
// gave: a quoted literal that reads back as exactly the value, and the test
// that a name stands outside quotes as one label token. Every statement the
// administration application and the result context build goes through
// these, so no typed text can change what a statement does.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The value between quote characters, each quote and each backslash it
// holds doubled (the tokenizer reads a doubled delimiter as one and two
// backslashes as one).
std::string quotedLiteral(std::string_view value, char quote = '\'');

// Whether name, written outside quotes, is read as exactly one label token
// (not a keyword, a number, an operator or several tokens).
bool isLabelToken(std::string_view name);

// Whether text is a row id as results give it: an optional "-" and digits.
bool isRowIdText(std::string_view text);

} // namespace qv
