// Helpers for tests that read token lists.
#pragma once

#include "sql/XQToken.h"
#include "sql/XQTokenize.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qvtest {

// One token as a test expects it: number, own text ("" for none), position.
struct Tok {
    int32_t number;
    std::string text;
    int32_t pos;
    bool operator==(const Tok&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Tok& t) {
    os << "{" << t.number << ", \"";
    for (unsigned char c : t.text) {
        if (c == '\n') os << "\\n";
        else if (c < 0x20 || c >= 0x7F) os << "\\x" << std::hex << int(c) << std::dec;
        else os << c;
    }
    return os << "\", " << t.pos << "}";
}

// A test name made of a case's description: letters and digits kept, the
// rest "_".
inline std::string caseName(const char* what) {
    std::string name;
    for (const char* p = what; *p; ++p) {
        const char c = *p;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += keep ? c : '_';
    }
    return name;
}

// Keeps what the tokenizer answered; its owner frees the list.
class Tokens {
public:
    explicit Tokens(std::string_view sql) : r_(qv::XQTokenize::tokenizeSQL(sql)) {}
    explicit Tokens(const char* sql) : r_(qv::XQTokenize::tokenizeSQL(sql)) {}
    Tokens(const Tokens&) = delete;
    Tokens& operator=(const Tokens&) = delete;

    qv::QVList* list() const { return r_.tokens.get(); }
    const std::optional<qv::LexFault>& fault() const { return r_.fault; }

    std::vector<Tok> all() const {
        std::vector<Tok> out;
        if (!r_.tokens) return out;
        for (uint32_t i = 0; i < r_.tokens->count(); ++i) {
            auto* t = static_cast<qv::XQToken*>(r_.tokens->objectAt(i));
            out.push_back({t->tokenValue(), std::string(t->ownText()), t->charPosition()});
        }
        return out;
    }
    std::vector<int32_t> numbers() const {
        std::vector<int32_t> out;
        for (const Tok& t : all()) out.push_back(t.number);
        return out;
    }
    // The tokens' texts (cString) joined by single blanks.
    std::string rendered() const {
        std::string out;
        if (!r_.tokens) return out;
        for (uint32_t i = 0; i < r_.tokens->count(); ++i) {
            if (i) out += ' ';
            out += static_cast<qv::XQToken*>(r_.tokens->objectAt(i))->cString();
        }
        return out;
    }

private:
    qv::Tokenized r_;
};

} // namespace qvtest
