/*
 * Tests the LIKE matcher XQlikecmp, first on a table of hand-written cases and then against two
 * slower matchers written here for comparison. The recursive one covers every short text and
 * pattern over small alphabets; the table-based one covers long random texts. Both read the case
 * weights from singleMatch(), so they follow the same collation as the matcher under test. The
 * collation is shared state: a test that changes it with setSingleString puts the default lists
 * back for the tests after it.
 */
#include "core/Collation.h"
#include "core/Like.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

struct LikeCase {
    const char* text;
    const char* pattern;
    // True stands for a result of 0, since XQlikecmp answers 0 for a match and 1 for none.
    bool matches;
};

TEST(Like, PatternTable) {
    // A run wildcard may stand for nothing, so aab fits a%ab, with the first a, an empty run and
    // then ab. Pieces between wildcards must follow one another without overlap: mississippi holds
    // ss only twice, so asking for it three times fails.
    const LikeCase cases[] = {
        {"abc", "a%", true},
        {"abc", "%c", true},
        {"abc", "a_c", true},
        {"abc", "a?c", true},
        {"abc", "%_c", true},
        {"abc", "ABC", true},
        {"ABC", "abc", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"", "%", true},
        {"", "*", true},
        {"", "_", false},
        {"", "", true},
        {"a", "", false},
        {"abc", "*", true},
        {"abc", "%%*%", true},
        {"abc", "a**c", true},
        {"abc", "%b%", true},
        {"abc", "%d%", false},
        {"abc", "___", true},
        {"abc", "__", false},
        {"abc", "____", false},
        {"abc", "%____", false},
        {"abc", "abc%", true},
        {"abc", "%abc", true},
        {"abc", "%abcd", false},
        {"ab", "%a%b%", true},
        {"ba", "%a%b", false},
        {"abab", "%ab", true},
        {"aab", "a%ab", true},
        {"ab", "a%ab", false},  // the pieces may not overlap
        {"aXbXc", "%x%x%", true},
        {"mississippi", "%iss%ipp%", true},
        {"mississippi", "%ss%ss%ss%", false},
        {"mississippi", "m%s_s%i", true},
        {"Hello World", "hello%WORLD", true},
        {"a\nb", "a_b", true},
        {"100%", "100%", true},
        {"100", "100%", true},
        {"a_b", "a?b", true},
        {"\xe9t\xe9", "\xc9T\xc9", false}, // outside the default lists: no case
        {"\xe9t\xe9", "\xe9T\xe9", true},
    };
    for (const LikeCase& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' LIKE '" + c.pattern + "'");
        EXPECT_EQ(XQlikecmp(c.text, c.pattern), c.matches ? 0 : 1);
    }
}

TEST(Like, NullReadsAsEmpty) {
    // An empty text satisfies % but not _, which needs one character; an empty pattern accepts
    // only an empty text.
    EXPECT_EQ(XQlikecmp(nullptr, "%"), 0);
    EXPECT_EQ(XQlikecmp(nullptr, "_"), 1);
    EXPECT_EQ(XQlikecmp("", nullptr), 0);
    EXPECT_EQ(XQlikecmp("a", nullptr), 1);
}

TEST(Like, CaseFollowsTheCollationInForce) {
    // The two lists pair up by position, so \xe9 and \xc9 become one letter in two cases. A result
    // of 1 means the lists were accepted.
    ASSERT_EQ(setSingleString("ab\xe9", "AB\xc9"), 1);
    EXPECT_EQ(XQlikecmp("\xe9t\xe9", "\xc9%\xc9"), 0);
    EXPECT_EQ(XQlikecmp("c", "C"), 1); // c is no longer listed
    ASSERT_EQ(setSingleString(kDefaultSortChars, kDefaultSortCharsCaps), 1);
    EXPECT_EQ(XQlikecmp("c", "C"), 0);
}

// The matcher as first written: each run of wildcards tries every later
// position and recurses. Exponential, but the reference for small cases.
bool reference(const char* t, const char* p) {
    // Indexed by byte value; two characters count as equal when their weights are equal.
    const int* w = singleMatch();
    auto same = [w](char pc, char tc) {
        // The casts matter where char is signed: a byte such as \xe9 would otherwise become a
        // negative index.
        return pc == '?' || pc == '_' || w[static_cast<unsigned char>(pc)] == w[static_cast<unsigned char>(tc)];
    };
    while (*p != '\0') {
        if (*p == '%' || *p == '*') {
            while (*p == '%' || *p == '*') ++p;
            if (*p == '\0') return true;
            // What follows the run needs at least one character, so an exhausted text cannot
            // match.
            if (*t == '\0') return false;
            // Each position whose character fits is tried as the start of the rest. For ab against
            // a%ab, only b is left after the first a, so no start fits and the answer is false.
            for (const char* q = t; *q != '\0'; ++q) {
                if (same(*p, *q) && reference(q, p)) return true;
            }
            return false;
        }
        if (*t == '\0') return false;
        if (!same(*p, *t)) return false;
        ++p;
        ++t;
    }
    return *t == '\0';
}

void allWords(const std::string& alphabet, size_t maxLength, std::vector<std::string>& out) {
    // The empty word is the seed, and it is also a case worth testing.
    out.assign(1, "");
    for (size_t start = 0, n = 1; n <= maxLength; ++n) {
        // Words of length n are made by extending those of length n - 1, which lie between start
        // and end. The end is fixed beforehand because the list grows inside the loop.
        const size_t end = out.size();
        for (size_t i = start; i < end; ++i) {
            for (char c : alphabet) out.push_back(out[i] + c);
        }
        start = end;
    }
}

TEST(Like, AgreesWithTheRecursiveMatcherOnEveryShortCase) {
    std::vector<std::string> texts;
    std::vector<std::string> patterns;
    // That makes 364 texts and 1555 patterns, 566020 pairs in all, still few enough for the
    // recursive matcher.
    allWords("abA", 5, texts);
    allWords("aB%_*?", 4, patterns);
    int mismatches = 0;
    for (const std::string& p : patterns) {
        for (const std::string& t : texts) {
            const int expected = reference(t.c_str(), p.c_str()) ? 0 : 1;
            if (XQlikecmp(t.c_str(), p.c_str()) != expected) {
                // Only the first ten mismatches are printed, but all are counted for the final
                // check.
                if (++mismatches <= 10) ADD_FAILURE() << "'" << t << "' LIKE '" << p << "'";
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The same answers by dynamic programming, for texts too long to recurse on.
bool tableReference(const std::string& t, const std::string& p) {
    const int* w = singleMatch();
    // fits[i][j] says whether the text from i on matches the pattern from j on. The extra row and
    // column stand for an exhausted text and pattern.
    std::vector<std::vector<char>> fits(t.size() + 1, std::vector<char>(p.size() + 1, 0));
    fits[t.size()][p.size()] = 1;
    // Filled from the back, because a cell needs the next column and, for a run wildcard, the next
    // row of its own column.
    for (size_t j = p.size(); j-- > 0;) {
        for (size_t i = t.size() + 1; i-- > 0;) {
            const char pc = p[j];
            if (pc == '%' || pc == '*') {
                // The wildcard either ends here, or takes one character and stays. For ab against
                // a%, the cells of the % column are all true, so the leading a decides.
                fits[i][j] = fits[i][j + 1] || (i < t.size() && fits[i + 1][j]);
            } else if (i < t.size()) {
                const bool same = pc == '_' || pc == '?' ||
                                  w[static_cast<unsigned char>(pc)] == w[static_cast<unsigned char>(t[i])];
                fits[i][j] = same && fits[i + 1][j + 1];
            }
        }
    }
    return fits[0][0] != 0;
}

// Long texts over a few letters, with pieces cut from the text itself so that
// many patterns match; run under the default lists and under lists in which
// two small letters share one case weight.
TEST(Like, AgreesWithTheTableOnLongTexts) {
    std::mt19937 random(1103);
    const std::string letters = "abcAB";
    const std::string pieceCharacters = "abcAB_?";
    int mismatches = 0;
    for (int collation = 0; collation < 2; ++collation) {
        if (collation == 1) {
            // The capitals are not in these lists, so they no longer pair with their small letters
            // as they do in the first pass.
            ASSERT_EQ(setSingleString("ab", "ba"), 1);
        }
        for (int round = 0; round < 3000; ++round) {
            std::string text(std::uniform_int_distribution<size_t>(0, 400)(random), ' ');
            for (char& c : text) c = letters[random() % letters.size()];
            std::string pattern;
            const int pieces = std::uniform_int_distribution<int>(0, 5)(random);
            for (int i = 0; i < pieces; ++i) {
                // One piece in four gets no wildcard before it and joins directly onto the piece
                // before, or anchors the pattern at the start of the text.
                if (random() % 4 != 0) pattern += (random() % 2 != 0) ? "%" : "*";
                const size_t length = std::uniform_int_distribution<size_t>(0, 4)(random);
                if (random() % 2 == 0 && text.size() > 8) {
                    // Starts no later than size - 5, so a cut of up to four characters never runs
                    // off the end. The size check above also keeps the modulus above zero.
                    const size_t at = random() % (text.size() - 4);
                    pattern += text.substr(at, length);
                } else {
                    for (size_t k = 0; k < length; ++k) pattern += pieceCharacters[random() % pieceCharacters.size()];
                }
            }
            if (random() % 2 == 0) pattern += "%";
            const int expected = tableReference(text, pattern) ? 0 : 1;
            if (XQlikecmp(text.c_str(), pattern.c_str()) != expected) {
                if (++mismatches <= 10) ADD_FAILURE() << "'" << text << "' LIKE '" << pattern << "'";
            }
        }
    }
    // The default lists go back before the mismatch count is judged.
    ASSERT_EQ(setSingleString(kDefaultSortChars, kDefaultSortCharsCaps), 1);
    EXPECT_EQ(mismatches, 0);
}

// Patterns that made the recursive matcher take exponential time finish.
TEST(Like, PathologicalPatternsFinish) {
    const std::string text(100000, 'a');
    // There is no b to find, so a matcher that backtracks through every wildcard would try a vast
    // number of splits before giving up. Finishing at all is part of the test.
    EXPECT_EQ(XQlikecmp(text.c_str(), "%a%a%a%a%a%a%a%a%a%a%b"), 1);
    EXPECT_EQ(XQlikecmp(text.c_str(), "%a%a%a%a%a%a%a%a%a%a%"), 0);
    EXPECT_EQ(XQlikecmp(text.c_str(), "%_%_%_%_%_%_%_%_%_%_%_%b%"), 1);
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "%a";
    EXPECT_EQ(XQlikecmp(text.c_str(), (many + "%b").c_str()), 1);
    // The last a has no wildcard after it, so it must land on the final character of the text.
    EXPECT_EQ(XQlikecmp(text.c_str(), many.c_str()), 0);
    // A long piece that almost fits everywhere: the quadratic worst case.
    const std::string piece = std::string(300, 'a') + "b";
    // Trying every start in turn means about 19700 starts with 300 equal characters each before
    // the b fails, near six million comparisons. The text is cut to 20000 to keep that bearable.
    EXPECT_EQ(XQlikecmp(text.substr(0, 20000).c_str(), ("%" + piece + "%").c_str()), 1);
}

} // namespace
} // namespace qv
