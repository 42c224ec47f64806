// The LIKE matcher of the server's conditions and built-in functions.
#pragma once

namespace qv {

// 0 when the text matches the LIKE pattern, 1 when it does not. In the
// pattern "%" and "*" stand for any run of characters, the empty run included
// (several in a row count as one); "?" and "_" for exactly one character; any
// other character matches a text character of the same case weight under the
// collation in force. There is no escape character. A NULL text or pattern
// reads as the empty text.
//
// Runs in time proportional to the text's length times the pattern's at
// worst, whatever the pattern: a pattern's fixed pieces between wildcards are
// each placed at their leftmost fit, which never rules out a match.
int XQlikecmp(const char* text, const char* pattern);

} // namespace qv
