/*
 * Builds quoted literals and checks the names and row ids that go into statements unquoted. Names
 * are judged by the SQL tokenizer itself, row ids by their characters alone.
 */
#include "client/SqlText.h"

#include "sql/TokenNumbers.h"
#include "sql/XQToken.h"
#include "sql/XQTokenize.h"

namespace qv {

std::string quotedLiteral(std::string_view value, char quote) {
    std::string out;
    out.reserve(value.size() + 2);
    out += quote;
    for (char c : value) {
        // The value it's becomes 'it''s', and a\b becomes 'a\\b'.
        if (c == quote || c == '\\') out += c;
        out += c;
    }
    out += quote;
    return out;
}

bool isLabelToken(std::string_view name) {
    if (name.empty()) return false;
    // A "$" ends a statement text for the tokenizer: a name holding one
    // would read as a shorter name.
    if (name.find('$') != std::string_view::npos) return false;
    Tokenized t = XQTokenize::tokenizeSQL(name);
    if (t.fault || !t.tokens) return false;
    int labels = 0, others = 0;
    for (uint32_t i = 0, n = t.tokens->count(); i < n; ++i) {
        auto* token = static_cast<XQToken*>(t.tokens->objectAt(i));
        if (!token || token->tokenValue() == 0) continue;
        // The label's text must equal the whole name; a label covering just part of it counts
        // among the others and fails the test.
        if (token->tokenValue() == tok::Label && std::string_view(token->ownText()) == name) ++labels;
        else ++others;
    }
    return labels == 1 && others == 0;
}

// Allows 19 digits after the sign, as many as the largest signed 64-bit integer has. A lone "-" is
// refused.
bool isRowIdText(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty() || text.size() > 19) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace qv
