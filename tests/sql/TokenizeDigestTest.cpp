// The lexer's answers over large generated sets of texts, pinned by digests
// taken from the established lexer: every keyword form in several casings
// before every kind of following character, shortened and lengthened, and
// random mixes of every kind of token and of faults. A change anywhere in
// what any of these texts gives (a token's number, own text or position, or a
// fault's position, text or message) changes a digest; the failure names the
// group, and the texts of a group are generated again by the same code to
// look at.
#include "TokenLists.h"

#include "sql/KeywordForms.h"
#include "sql/TokenNumbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

// FNV-1a over everything a text gives.
class Digest {
public:
    void add(const void* data, size_t size) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) h_ = (h_ ^ b[i]) * 1099511628211ULL;
    }
    void add(int32_t v) { add(&v, sizeof v); }
    void add(std::string_view s) {
        add(static_cast<int32_t>(s.size()));
        add(s.data(), s.size());
    }
    void addText(std::string_view sql) {
        const Tokenized r = XQTokenize::tokenizeSQL(sql);
        if (r.fault) {
            add(-1);
            add(r.fault->position);
            add(r.fault->nearText);
            add(r.fault->message);
            return;
        }
        if (!r.tokens) {
            add(-2);
            return;
        }
        add(static_cast<int32_t>(r.tokens->count()));
        for (uint32_t i = 0; i < r.tokens->count(); ++i) {
            const auto* t = static_cast<const XQToken*>(r.tokens->objectAt(i));
            add(t->tokenValue());
            add(t->charPosition());
            add(t->ownText());
        }
    }
    uint64_t value() const { return h_; }

private:
    uint64_t h_ = 1469598103934665603ULL;
};

std::string casing(std::string_view text, int how) {
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c < 'A' || c > 'Z') continue;
        const bool low = how == 1 || (how == 2 && i % 2 == 1) || (how == 3 && i > 0);
        if (low) out[i] = static_cast<char>(c + 32);
    }
    return out;
}

// Every text made from one form: four casings, blanks written as other
// separators, before each following character; every shorter start of it;
// the form with letters, digits or an underscore after it.
void formTexts(const KeywordForm& form, std::vector<std::string>& out) {
    static const char* const kFollowers[] = {
        "", " ", " x", "\tx", "\r\nx", "\nx", "(x", "(", ",x", ";x", ")x", "$x", "$", "x", "1", "_x", "%x",
        "S", "=1", "'q'", "-1", ".y", "\x01", "\xC3\xA9",
    };
    const std::string_view text = form.text;
    for (int how = 0; how < 4; ++how) {
        std::string word = casing(text, how);
        for (const char* f : kFollowers) out.push_back(word + f);
        std::string tabbed = word;
        for (char& c : tabbed) {
            if (c == ' ') c = '\t';
        }
        out.push_back(tabbed + "x");
        std::string doubled;
        for (char c : word) doubled += c == ' ' ? std::string("  ") : std::string(1, c);
        out.push_back(doubled + "x");
    }
    for (size_t k = 1; k < text.size(); ++k) {
        out.push_back(std::string(text.substr(0, k)));
        out.push_back(std::string(text.substr(0, k)) + " x");
        out.push_back(casing(text.substr(0, k), 1) + "(");
    }
    for (const char* tail : {"A", "z", "9", "_", "%", "AB "}) out.push_back(std::string(text) + tail);
}

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
    return b;
}

// One digest per first letter of the forms.
TEST(TokenizeDigests, EveryKeywordFormInEveryCaseBeforeEveryFollower) {
    struct Pinned {
        char letter;
        uint64_t digest;
    };
    const Pinned pinned[] = {
        {'A', 0x001c718a771b6d99ULL}, {'B', 0xa9bb01f08a746231ULL}, {'C', 0x44d1bf28afafcf7fULL}, {'D', 0x08c7816e4054a948ULL},
        {'E', 0xa2ad5270006f501fULL}, {'F', 0x7f2723c3cff93342ULL}, {'G', 0xca44e4215b1133fcULL}, {'H', 0xab454219d3804e8bULL},
        {'I', 0x18d8b69a3e368d60ULL}, {'J', 0xba88e163163652d5ULL}, {'K', 0x0bc3a914132ee497ULL}, {'L', 0x38184ca76b5664c7ULL},
        {'M', 0x682555ca5a07fd2cULL}, {'N', 0x609b932b73f588a6ULL}, {'O', 0x037c6118a634db6dULL}, {'P', 0x480b2021f758347dULL},
        {'Q', 0x35f9c1c23e703086ULL}, {'R', 0xa277d6e452df9834ULL}, {'S', 0xab2ab8e4770f61e2ULL}, {'T', 0xd6221c3417ce14a5ULL},
        {'U', 0xc2988c686f87c5caULL}, {'V', 0xad772290e65139e0ULL}, {'W', 0xa6431a91b29e1530ULL}, {'X', 0xd1564300f794fbe6ULL},
        {'Y', 0xf2fa737ed58ddeb4ULL}, {'Z', 0x956c5ffa48bb8a75ULL},
    };
    for (const Pinned& p : pinned) {
        std::vector<std::string> texts;
        for (const KeywordForm& form : keywordForms(p.letter)) formTexts(form, texts);
        // Words of the letter that are no form's.
        const std::string l(1, p.letter);
        for (const char* rest : {"", "X", "ABEL", "Q_1", "%"}) {
            texts.push_back(l + rest + " y");
            texts.push_back(casing(l + rest, 1) + "=1");
        }
        Digest d;
        for (const std::string& t : texts) d.addText(t);
        EXPECT_EQ(hex(d.value()), hex(p.digest)) << "forms of " << p.letter << " (" << texts.size() << " texts)";
    }
}

// Random mixes of fragments of every kind; one digest per group of texts.
TEST(TokenizeDigests, RandomMixesOfEveryKindOfToken) {
    static const std::string_view kFragments[] = {
        "SELECT ", "select ", "Select\t", "FROM ", "WHERE ", "AND ", "OR ", "ORDER BY ", "order\nby ", "DESC",
        "asc,", "(", ")", ",", ";", ".", "*", "/", "+", "-", "^", "?", "=", "<", "<=", "<>", ">", ">=", "><",
        "!=", " ", "  ", "\t", "\r\n", "\n", "$", "a", "b1", "_t", "%x", "t.c", "name", "Count(", "DATE(",
        "IF(", "IN(", "IN ", "NOT IN ", "IS NOT ", "IS ", "NULL", "null_", "NONE ", "none ", "GETROW",
        "SYSDATE", "COMMIT", "COMMIT;", "ROLLBACK", "INSERT INTO ", "VALUES", "UPDATE ", "SET ", "DELETE FROM ",
        "0", "1", "42", "-7", "3.25", "1.2.3", "1e5", "-0.5", "007", "0x1F", "-0x10", "0xffffffffffffffff",
        "0x", "0xg", "2abc", "'", "\"", "\xB6", "''", "'it''s'", "'a\\'b'", "'a\\\\b'",
        "'a\\nb'", "\"q\"\"q\"", "'unclosed", "'x'", "\"y\"", "\xB6z\xB6", "--", "/*", "*/",
        "'\xC3\xA9'", std::string_view("'a\0b'", 5),
    };
    // What starts no token, one now and then.
    static const std::string_view kFaults[] = {
        "!", "\\", "#", "\x01", "~", "\xC3\xA9", "\x80", "0x1ffffffffffffffff", "-0x10000000000000000",
    };
    constexpr int kGroups = 16;
    constexpr int kPerGroup = 400;
    const uint64_t pinned[kGroups] = {
        0xc8eb9a64d1619abfULL,
        0x51d2211d86302829ULL,
        0x14e3a1a2334cc9e4ULL,
        0xb5dbab53030d6a3bULL,
        0xb25080da2d893b45ULL,
        0x287813243596db39ULL,
        0x9820414ba04d2cf1ULL,
        0xc870aa4fd8cd091eULL,
        0x26b0b7fbca0a1482ULL,
        0x5ba78c2f3aa17765ULL,
        0x5aabb5c9d3b7e381ULL,
        0x5d73b7f2c27f4e3eULL,
        0xa76ee26274db3f82ULL,
        0x0d8cde52f8cd6938ULL,
        0xc80f7c8750468f00ULL,
        0x8cd55089a1bd3da2ULL,
    };
    std::mt19937 rng(1729);
    for (int g = 0; g < kGroups; ++g) {
        Digest d;
        for (int i = 0; i < kPerGroup; ++i) {
            std::string sql;
            const int parts = static_cast<int>(rng() % 30);
            for (int p = 0; p < parts; ++p) {
                sql += rng() % 64 == 0 ? kFaults[rng() % std::size(kFaults)]
                                       : kFragments[rng() % std::size(kFragments)];
            }
            // Now and then a long quoted text, near and past the limit.
            if (rng() % 16 == 0) {
                const size_t n = kQuotedTextMax - 2 + rng() % 5;
                sql += "'" + std::string(n, static_cast<char>('a' + rng() % 26)) + (rng() % 2 ? "'" : "''x'");
            }
            d.addText(sql);
        }
        EXPECT_EQ(hex(d.value()), hex(pinned[g])) << "group " << g;
    }
}

} // namespace
} // namespace qv
