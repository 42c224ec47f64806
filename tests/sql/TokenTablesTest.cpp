// The token number table and the keyword forms, checked against each other
// and against the lexer, entry by entry.
#include "TokenLists.h"

#include "sql/KeywordForms.h"
#include "sql/TokenNumbers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace qv {
namespace {

using qvtest::Tokens;

// Numbers whose canonical text the lexer does not read back as that number:
// texts that are never produced, texts that need a following character the
// canonical text lacks, and numbers that share a text with another.
const std::set<int32_t> kNotReadBack = {
    tok::GetDefaults, tok::DoubleQuote, tok::SingleQuote, tok::If, tok::Month, tok::Day, tok::Year,
    tok::Hour, tok::Minute, tok::Substring, tok::SubstringPos,
    tok::NewIdFor,  // "NEWID" alone; read from NEWID FOR
    tok::SetIdSeed, // "SET IDSEED"; read from SET ID SEED
    tok::Exit,      // read from "EXIT;"
    tok::Backup,    // read from "BACKUP DATABASE;"
};

// The lexer reads every canonical text (with a blank, or with "(" for words
// that are read before a parenthesis) back as its own number.
TEST(TokenNumbers, CanonicalTextsReadBack) {
    int checked = 0;
    for (int32_t n = 0; n <= 600; ++n) {
        const std::string text = tok::tokenText(n);
        if (text.empty() || kNotReadBack.count(n)) continue;
        bool found = false;
        for (const std::string& tail : {std::string(" "), std::string("(")}) {
            Tokens t(text + tail);
            if (!t.fault() && !t.all().empty() && t.all()[0].number == n) found = true;
        }
        EXPECT_TRUE(found) << n << " \"" << text << "\"";
        ++checked;
    }
    EXPECT_GT(checked, 140);
    for (int32_t n : kNotReadBack) EXPECT_STRNE(tok::tokenText(n), "") << n;
}

TEST(TokenNumbers, FunctionTextsCarryTheirParentheses) {
    for (int32_t n = tok::FnDate; n <= tok::FnIndexOf; ++n) {
        const std::string text = tok::tokenText(n);
        ASSERT_GE(text.size(), 3u) << n;
        EXPECT_EQ(text.substr(text.size() - 2), "()") << n;
        Tokens t(text);
        EXPECT_EQ(t.numbers(), (std::vector<int32_t>{n, tok::LeftParen, tok::RightParen})) << text;
    }
}

TEST(TokenNumbers, UnusedAndTextlessNumbersHaveTheEmptyText) {
    const std::pair<int32_t, int32_t> unused[] = {
        {7, 7}, {24, 24}, {29, 29}, {42, 42}, {51, 60}, {68, 69}, {72, 79}, {82, 82}, {88, 199},
        {245, 249}, {278, 278}, {289, 289}, {291, 299}, {326, 560}, {567, 2000}, {-5, -1},
    };
    for (auto [from, to] : unused) {
        for (int32_t n = from; n <= to; ++n) EXPECT_STREQ(tok::tokenText(n), "") << n;
    }
    for (int32_t n : {0, 25, 26, 27, 28, 200, 263, 264, 269, 282, 283, 284, 285, 286, 287, 288, 290}) {
        EXPECT_STREQ(tok::tokenText(n), "") << n;
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Every keyword form, in upper and lower case, followed by " x": the lexer
// answers the form's number and the next token starts after the characters
// the form takes.
TEST(KeywordForms, EachFormGivesItsNumberAndTakesItsCount) {
    int forms = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        for (const KeywordForm& form : keywordForms(letter)) {
            ++forms;
            // Forms ending in a letter are words of their own: a blank ends them.
            const bool word = std::isalpha(static_cast<unsigned char>(form.text.back()));
            const std::string sample = std::string(form.text) + (word ? " x" : "x");
            for (const std::string& text : {sample, lower(sample)}) {
                Tokens t(text);
                ASSERT_FALSE(t.fault()) << text;
                const auto all = t.all();
                ASSERT_GE(all.size(), 2u) << text;
                if (form.cond == KeywordForm::Cond::ExactCase && text != sample) {
                    EXPECT_EQ(all[0].number, tok::Label) << text;
                    continue;
                }
                EXPECT_EQ(all[0].number, form.number) << text;
                EXPECT_EQ(all[1].pos, form.consumed) << text;
                EXPECT_EQ(all[0].text, form.number == tok::String ? "\n" : "") << text;
            }
        }
    }
    EXPECT_EQ(forms, 163);
}

// A form whose following character is wrong gives way to the forms after it
// and finally to a label.
TEST(KeywordForms, ConditionsOnTheFollowingCharacter) {
    struct Follow {
        const char* text;
        int32_t first;
    };
    const Follow follows[] = {
        {"ASC,", tok::Asc},       {"ASC$", tok::Asc},        {"ASC\t", tok::Asc},     {"ASC\n", tok::Asc},
        {"ASC;", tok::Label},     {"ASC)", tok::Label},      {"ASCx", tok::Label},    {"ALL,", tok::All},
        {"ALL)", tok::Label},     {"DESC\n", tok::Desc},     {"DESC(", tok::Label},   {"COMMIT(", tok::Commit},
        {"COMMIT1", tok::Label},  {"COMMIT_", tok::Commit},  {"VALUES_", tok::Values}, {"VALUES1", tok::Label},
        {"UNIQUE_", tok::Label},  {"UNIQUE(", tok::Unique},  {"NULL_", tok::Label},   {"NULL,", tok::String},
        {"NULL%", tok::String},   {"SELECT(", tok::Label},   {"FROM,", tok::Label},   {"WHERE(a", tok::Label},
        {"IS(", tok::Label},      {"INDEX;", tok::Label},    {"NOT(", tok::Label},    {"DATE (", tok::Label},
    };
    for (const Follow& f : follows) {
        Tokens t(f.text);
        ASSERT_FALSE(t.fault()) << f.text;
        ASSERT_FALSE(t.all().empty()) << f.text;
        EXPECT_EQ(t.all()[0].number, f.first) << f.text;
    }
}

TEST(XQToken, OwnTextOrCanonicalText) {
    XQToken keyword(tok::OrderBy, "", 3);
    EXPECT_FALSE(keyword.hasOwnText());
    EXPECT_STREQ(keyword.cString(), "ORDER BY");
    EXPECT_STREQ(keyword.tokenString(), "ORDER BY");
    EXPECT_EQ(keyword.charPosition(), 3);

    XQToken label(tok::Label, "ORDER", 0);
    EXPECT_STREQ(label.cString(), "ORDER");
    EXPECT_STREQ(label.tokenString(), "");

    XQToken empty(tok::String, "", 0);
    EXPECT_STREQ(empty.cString(), "");

    label.initWithToken(tok::Integer, "", 9);
    EXPECT_EQ(label.tokenValue(), tok::Integer);
    EXPECT_FALSE(label.hasOwnText());
    EXPECT_EQ(label.charPosition(), 9);

    EXPECT_EQ(XQToken::createToken(tok::End, "x", 0), nullptr);
    XQToken* made = XQToken::createToken(tok::Label, "t", 4);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->cString(), "t");
    made->release();
}

// A token given a new text, its own text or a part of it included, keeps the
// new text whole (AddressSanitizer sees any read of a freed old text).
TEST(XQToken, ANewTextMayComeFromTheOldOne) {
    XQToken token(tok::Label, "customer_name", 1);
    token.initWithToken(tok::Label, token.ownText().substr(9), 2);
    EXPECT_EQ(std::string(token.ownText()), "name");
    token.initWithToken(tok::String, token.ownText(), 3);
    EXPECT_STREQ(token.cString(), "name");
    token.initWithToken(tok::String, std::string_view("a\0b", 3), 4);
    EXPECT_EQ(token.ownText(), std::string_view("a\0b", 3));

    // A carved token given a text of its own frees it with itself.
    Tokenized t = XQTokenize::tokenizeSQL("select abc");
    ASSERT_TRUE(t.tokens);
    auto* carved = static_cast<XQToken*>(t.tokens->objectAt(1));
    EXPECT_FALSE(carved->ownsText());
    carved->initWithToken(tok::Label, "a longer text than the carved one had", 7);
    EXPECT_TRUE(carved->ownsText());
    EXPECT_STREQ(carved->cString(), "a longer text than the carved one had");
}

TEST(XQToken, ValueReaders) {
    struct Reading {
        const char* text;
        double asDouble;
        int32_t asLong;
        int64_t asMoney;
    };
    const Reading readings[] = {
        {"", 0.0, 0, 0},
        {"42", 42.0, 42, 42},
        {"-7", -7.0, -7, -7},
        {"1.5", 1.5, 1, 1}, // money reads the integer digits, up to the first other character
        {"-2.25e3", -2250.0, -2, -2},
        {"99999999999", 99999999999.0, INT32_MAX, 99999999999},
        {"-99999999999", -99999999999.0, INT32_MIN, -99999999999},
        {" 17", 17.0, 17, 17},
        {"1-2", 1.0, 1, -12},
        {"abc", 0.0, 0, 0},
        {"9223372036854775807", 9223372036854775807.0, INT32_MAX, INT64_MAX},
    };
    for (const Reading& r : readings) {
        XQToken t(tok::Integer, r.text, 0);
        EXPECT_DOUBLE_EQ(t.doubleValue(), r.asDouble) << r.text;
        EXPECT_DOUBLE_EQ(t.dateValue(), r.asDouble) << r.text;
        EXPECT_EQ(t.longValue(), r.asLong) << r.text;
        EXPECT_EQ(t.moneyValue(), r.asMoney) << r.text;
    }
}

} // namespace
} // namespace qv
