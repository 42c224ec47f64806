// Texts the tokenizer refuses, texts that give no list, and texts of any
// length.
#include "TokenLists.h"

#include "sql/TokenNumbers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using qvtest::Tokens;

// Checks reading at three levels: whole statements through Tokens, one step through nextToken, and
// single runs through the XQTokenize readers. A statement gives a list, a fault without a list, or
// neither when no token comes before its end. The lower levels report how many source characters
// they took and replace the caller's string, which is why it often starts as "stale". The count
// can exceed the length of the text produced, since an escape of two characters can become one.
struct Refused {
    const char* what;
    std::string sql;
    // Zero-based byte offset where the refused piece starts: the opening quote of a quoted text,
    // the minus sign of a negative number.
    int32_t position;
    std::string nearText;
};

// One character past the cap of 4096. It must stay above kRefused, whose rows copy from it while
// both are initialized in order of definition.
const std::string kLong(4097, 'x');

// A quoted text that is too long is shown by its first 16 characters, the quote and 15 more, while
// a hexadecimal number is shown whole. Escapes count as written: 4095 characters and a doubled
// quote make 4097, one too many.
const Refused kRefused[] = {
    {"hash", "DELETE FROM t # WHERE id = 1", 14, "#"},
    {"lone exclamation mark", "SELECT a ! b", 9, "!"},
    {"backquote", "SELECT a FROM t WHERE b = `x`", 26, "`"},
    {"colon", "SELECT :x", 7, ":"},
    {"at sign", "a@b", 1, "@"},
    {"brackets", "SELECT [a]", 7, "["},
    {"control character", "SELECT a\x01", 8, "\x01"},
    {"form feed", "SELECT\fa", 6, "\f"},
    {"bytes above 0x7F shown whole", "SELECT 'ok' \xC3\xA9t\xC3\xA9", 12, "\xC3\xA9"},
    {"NUL outside quotes", std::string("DELETE FROM t\0WHERE id = 1", 26), 13, std::string(1, '\0')},
    {"quoted text past the cap", "SELECT '" + kLong + "' FROM t", 7, "'" + kLong.substr(0, 15)},
    {"escapes counting past the cap", "'" + kLong.substr(0, 4095) + "'''", 0, "'" + kLong.substr(0, 15)},
    {"hexadecimal beyond 64 bits", "a = 0x1FFFFFFFFFFFFFFFF", 4, "0x1FFFFFFFFFFFFFFFF"},
    {"negative hexadecimal beyond 64 bits", "a=-0x10000000000000000 AND", 2, "-0x10000000000000000"},
};

class Refusals : public ::testing::TestWithParam<Refused> {};

TEST_P(Refusals, FailWithPositionAndText) {
    const Refused& r = GetParam();
    // The view carries the string's length, so the row with a NUL outside quotes reaches the
    // tokenizer past that byte.
    Tokens t(std::string_view(r.sql));
    EXPECT_EQ(t.list(), nullptr);
    ASSERT_TRUE(t.fault());
    EXPECT_EQ(t.fault()->position, r.position);
    EXPECT_EQ(t.fault()->nearText, r.nearText);
    EXPECT_FALSE(t.fault()->message.empty());
}

// Googletest needs unique names within the suite, so two descriptions must differ in more than
// characters that caseName turns into "_".
INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return qvtest::caseName(info.param.what); });

TEST(Tokenize, NoListWithoutTokens) {
    // The cast gives the list a single element type, const char*, which also selects that
    // constructor of Tokens for the null case.
    for (const char* sql : {static_cast<const char*>(nullptr), "", "   ", "\n\t\r ", "$", "  $ SELECT * FROM t"}) {
        Tokens t(sql);
        EXPECT_EQ(t.list(), nullptr) << (sql ? sql : "(nil)");
        EXPECT_FALSE(t.fault()) << (sql ? sql : "(nil)");
    }
}

TEST(Tokenize, TextAfterTheEndMarkIsNotRead) {
    // Each of the three characters after "$" is refused on its own in kRefused, so a missing fault
    // proves that reading stopped.
    Tokens t("SELECT a $ # ` \x01");
    EXPECT_FALSE(t.fault());
    EXPECT_EQ(t.numbers(), (std::vector<int32_t>{tok::Select, tok::Label}));
}

TEST(Tokenize, QuotedTextUpToTheCapIsWhole) {
    const std::string body(kQuotedTextMax, 'q');
    Tokens plain("'" + body + "' x");
    ASSERT_FALSE(plain.fault());
    ASSERT_EQ(plain.all().size(), 2u);
    EXPECT_EQ(plain.all()[0].text, body);
    EXPECT_EQ(plain.all()[1].text, "x");

    // 4094 plain characters and one doubled quote: 4096 source characters.
    Tokens escaped("'" + body.substr(0, 4094) + "'''");
    ASSERT_FALSE(escaped.fault());
    // The doubled quote yields one character, so 4096 source characters give a text of 4095.
    EXPECT_EQ(escaped.all().at(0).text, body.substr(0, 4094) + "'");

    // Unclosed at the cap: the text runs to the end of the statement.
    Tokens open("'" + body);
    ASSERT_FALSE(open.fault());
    EXPECT_EQ(open.all().at(0).text, body);
}

TEST(Tokenize, LabelsAndNumbersOfAnyLengthAreWhole) {
    const std::string label = "a" + std::string(100000, 'b');
    const std::string number = std::string(50000, '9') + "." + std::string(50000, '1');
    Tokens t(label + " = " + number + " AND " + label);
    ASSERT_FALSE(t.fault());
    const auto all = t.all();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].text, label);
    EXPECT_EQ(all[2].number, tok::Float);
    // The token keeps the digits as written, so the length of the number costs no precision here.
    EXPECT_EQ(all[2].text, number);
    EXPECT_EQ(all[4].text, label);
}

TEST(Tokenize, QuotedTextKeepsNulBytes) {
    // The length of 7 takes in the NUL and the " x" after the closing quote; a bare pointer would
    // carry no length.
    Tokens t(std::string_view("'a\0b' x", 7));
    ASSERT_FALSE(t.fault());
    EXPECT_EQ(t.all().at(0).text, std::string("a\0b", 3));
}

// The lexer step by itself: what it answers and how far it reads.
TEST(NextToken, AnswersNumberTextAndConsumedCount) {
    struct Step {
        std::string text;
        int32_t number;
        std::string own;
        int32_t consumed;
    };
    // The count includes leading blanks and, for "SELECT ", the blank after the word: 2 + 6 + 1 =
    // 9. "AVG" leaves its parenthesis for the next step. An end mark or a refused character is not
    // counted, so " $ x" and " #" both stop at 1.
    const Step steps[] = {
        {"  SELECT *", tok::Select, "", 9},
        {"AVG(x)", tok::Avg, "", 3},
        {" 'It''s' x", tok::String, "It's", 8},
        {"'abc", tok::String, "abc", 4},
        {"-0x10,", tok::Integer, "-16", 5},
        {" NULL)", tok::String, "\n", 5},
        {"\n\n", tok::End, "", 2},
        {" $ x", tok::End, "", 1},
        {" #", kLexFault, "", 1},
    };
    for (const Step& s : steps) {
        int32_t consumed = -7;
        std::string text = "stale";
        LexFault fault;
        EXPECT_EQ(nextToken(s.text, consumed, text, &fault), s.number) << s.text;
        EXPECT_EQ(text, s.own) << s.text;
        EXPECT_EQ(consumed, s.consumed) << s.text;
    }
}

TEST(NextToken, ReportsTheFaultWithinItsText) {
    int32_t consumed = 0;
    std::string text;
    LexFault fault;
    ASSERT_EQ(nextToken("  ~x", consumed, text, &fault), kLexFault);
    EXPECT_EQ(fault.position, 2);
    EXPECT_EQ(fault.nearText, "~");
    // The fault argument is optional; without it the step still answers kLexFault.
    ASSERT_EQ(nextToken("  ~x", consumed, text, nullptr), kLexFault);
}

// The readers that later parsers use on their own.
TEST(TokenizeReaders, ReadTheirRuns) {
    std::string into = "stale";
    EXPECT_EQ(XQTokenize::getLabel(into, "a_%9 b"), 4);
    EXPECT_EQ(into, "a_%9");
    EXPECT_EQ(XQTokenize::getLabel(into, "(x"), 0);
    EXPECT_EQ(into, "");
    // Points and minus signs inside the run are taken along with digits, so the result need not be
    // a well-formed number.
    EXPECT_EQ(XQTokenize::numInto(into, "-1.2-3x"), 6);
    EXPECT_EQ(into, "-1.2-3");
    EXPECT_EQ(XQTokenize::hexInto(into, "0xABcd "), 6);
    EXPECT_EQ(into, "43981");
    // The lowest signed 64-bit value still fits: "-0x" and 16 digits make 19 characters. One digit
    // more, as in the next call, gives -1 instead of a count.
    EXPECT_EQ(XQTokenize::hexInto(into, "-0x8000000000000000"), 19);
    EXPECT_EQ(into, "-9223372036854775808");
    EXPECT_EQ(XQTokenize::hexInto(into, "0x10000000000000000"), -1);
}

TEST(TokenizeReaders, FillStopsAtTheClosingDelimiter) {
    struct Fill {
        std::string from;
        char until;
        std::string text;
        int32_t count;
        QuoteEnd end;
    };
    // Each source starts just after the opening delimiter, and the closing one is not counted. A
    // backslash before an unknown letter stays in the text, as does one at the very end. In the
    // last row 4095 characters are taken and the escape would need two more, so fill stops before
    // it instead of splitting the pair.
    const Fill fills[] = {
        {"abc' rest", '\'', "abc", 3, QuoteEnd::Closed},
        {"a''b' rest", '\'', "a'b", 4, QuoteEnd::Closed},
        {"a\\'b'", '\'', "a'b", 4, QuoteEnd::Closed},
        {"a\\\\'", '\'', "a\\", 3, QuoteEnd::Closed},
        {"a\\xb\"", '"', "a\\xb", 4, QuoteEnd::Closed},
        {"x\xB6\xB6y\xB6", '\xB6', "x\xB6y", 4, QuoteEnd::Closed},
        {"abc", '\'', "abc", 3, QuoteEnd::EndOfText},
        {"ab\\", '\'', "ab\\", 3, QuoteEnd::EndOfText},
        {"", '\'', "", 0, QuoteEnd::EndOfText},
        {"'", '\'', "", 0, QuoteEnd::Closed},
        {std::string(kQuotedTextMax + 1, 'z'), '\'', std::string(kQuotedTextMax, 'z'),
         static_cast<int32_t>(kQuotedTextMax), QuoteEnd::TooLong},
        {std::string(kQuotedTextMax - 1, 'z') + "\\n'", '\'', std::string(kQuotedTextMax - 1, 'z'),
         static_cast<int32_t>(kQuotedTextMax - 1), QuoteEnd::TooLong},
    };
    for (const Fill& f : fills) {
        std::string into = "stale";
        QuoteEnd end{};
        EXPECT_EQ(XQTokenize::fill(into, f.until, f.from, &end), f.count) << f.from.substr(0, 20);
        EXPECT_EQ(into, f.text) << f.from.substr(0, 20);
        EXPECT_EQ(end, f.end) << f.from.substr(0, 20);
    }
}

} // namespace
} // namespace qv
