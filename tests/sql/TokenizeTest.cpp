// Statements and the token lists they give: numbers, own texts, positions.
#include "TokenLists.h"

#include "sql/TokenNumbers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using qvtest::Tok;
using qvtest::Tokens;

// Runs a table of statements through the tokenizer and compares each result with a token list
// written out by hand. Each row is one Case, and the parameterised suite makes a separate test of
// it, named after the row's description. Because a row gives numbers, own texts and positions
// together, it fixes both how a text is split and where the scan stood when each token began. The
// rows expect tokens and no fault, even where a quoted text is left open.
struct Case {
    // Turned into the test's name by caseName. Keep it distinct from the other rows, as googletest
    // refuses two parameters with the same name in one suite.
    const char* what;
    // Owns its text because the paragraph rows are joined at start-up from B6 and literals; a
    // plain pointer would be left pointing into a destroyed temporary.
    std::string sql;
    // Each entry is number, own text, position. Keywords and operators have an empty text. The
    // position is where the scan stood, not where the first letter is: in "SELECT * FROM t" the
    // keyword SELECT takes the blank at 6, so the star is at 7, but the star takes no blank, so
    // FROM is listed at 8 although its F is at 9. The label t is at 14 because FROM took the blank
    // at 13.
    std::vector<Tok> tokens;
};

// NULL has no token number of its own: it is a String token with this text, so "a IS NULL" expects
// Equal and then this String, and "a IS NOT NULL" expects NotEqual and then the same. It must be
// defined above kCases, since objects in one file are initialised in the order of their
// definitions and the rows copy it.
const std::string NL = "\n"; // the NULL marker text
// The third quote character, next to the single and the double one. Within it a doubled B6 gives
// one, while two single quotes stay two. It is a constant of its own because a hex escape swallows
// every hex digit that follows: "\xB6c" would be read as one escape, whereas B6 + "c" is two
// characters.
const std::string B6 = "\xB6";

// To add a row, count positions in the text itself and not in its C++ spelling. "'a\\\\b' 'c'"
// stands for ten characters: the first quoted text, with its two backslashes, fills 0 to 5, and
// the second is listed at 6, where the blank before it stands. Remember which forms take the
// character after them: "COMMIT;" swallows the semicolon and "NEWID(" its parenthesis, while "IN("
// and "HOLDLOCK," leave theirs to become tokens. A keyword of two words allows one separator
// between them, so "ORDER  BY" with two blanks gives two labels.
const Case kCases[] = {
    // Keywords, labels and literals, with the scan positions of each token.
    {"plain select", "SELECT * FROM t WHERE a = 1",
     {{tok::Select, "", 0}, {tok::Star, "", 7}, {tok::From, "", 8}, {tok::Label, "t", 14},
      {tok::Where, "", 15}, {tok::Label, "a", 22}, {tok::Equal, "", 23}, {tok::Integer, "1", 25}}},
    {"any case", "Select a fRoM t oRdEr By a",
     {{tok::Select, "", 0}, {tok::Label, "a", 7}, {tok::From, "", 8}, {tok::Label, "t", 14},
      {tok::OrderBy, "", 15}, {tok::Label, "a", 25}}},
    {"a newline ends a keyword", "select\n* from\nt ORDER\nBY a",
     {{tok::Select, "", 0}, {tok::Star, "", 7}, {tok::From, "", 8}, {tok::Label, "t", 14},
      {tok::OrderBy, "", 15}, {tok::Label, "a", 25}}},
    {"two blanks inside a keyword", "ORDER  BY a",
     {{tok::Label, "ORDER", 0}, {tok::Label, "BY", 5}, {tok::Label, "a", 9}}},
    {"NONE only in capitals", "NONE x none y",
     {{tok::None, "", 0}, {tok::Label, "x", 5}, {tok::Label, "none", 6}, {tok::Label, "y", 11}}},
    {"DESC at the end", "ORDER BY a DESC",
     {{tok::OrderBy, "", 0}, {tok::Label, "a", 9}, {tok::Desc, "", 10}}},
    {"DESC and ASC before a comma", "a DESC, b ASC",
     {{tok::Label, "a", 0}, {tok::Desc, "", 1}, {tok::Comma, "", 6}, {tok::Label, "b", 7},
      {tok::Asc, "", 9}}},
    {"DESC begins a label", "ORDER BY descr, ascii",
     {{tok::OrderBy, "", 0}, {tok::Label, "descr", 9}, {tok::Comma, "", 14}, {tok::Label, "ascii", 15}}},
    {"ALL before the end mark", "GRANT ALL$ ignored",
     {{tok::Grant, "", 0}, {tok::All, "", 6}}},
    {"COMMIT alone", "COMMIT", {{tok::Commit, "", 0}}},
    {"COMMIT; takes the semicolon", "COMMIT; x", {{tok::Commit, "", 0}, {tok::Label, "x", 7}}},
    {"COMMIT before letters", "COMMITTED commit2", {{tok::Label, "COMMITTED", 0}, {tok::Label, "commit2", 9}}},
    {"COMMIT before an underscore", "COMMIT_X", {{tok::Commit, "", 0}, {tok::Label, "_X", 6}}},
    {"NULL", "NULL", {{tok::String, NL, 0}}},
    {"NULL before letters, digits, underscore", "NULLS NULL_X NULL2",
     {{tok::Label, "NULLS", 0}, {tok::Label, "NULL_X", 5}, {tok::Label, "NULL2", 12}}},
    {"IS NULL", "a IS NULL", {{tok::Label, "a", 0}, {tok::Equal, "", 1}, {tok::String, NL, 5}}},
    {"IS NOT NULL", "a is not null)",
     {{tok::Label, "a", 0}, {tok::NotEqual, "", 1}, {tok::String, NL, 9}, {tok::RightParen, "", 13}}},
    {"NULLVALUE leaves its parenthesis", "NULLVALUE(a, 1)",
     {{tok::FnNullValue, "", 0}, {tok::LeftParen, "", 9}, {tok::Label, "a", 10}, {tok::Comma, "", 11},
      {tok::Integer, "1", 12}, {tok::RightParen, "", 14}}},
    {"IN( and IN leave what follows", "a IN(1) OR b in (2)",
     {{tok::Label, "a", 0}, {tok::In, "", 1}, {tok::LeftParen, "", 4}, {tok::Integer, "1", 5},
      {tok::RightParen, "", 6}, {tok::Or, "", 7}, {tok::Label, "b", 11}, {tok::In, "", 12},
      {tok::LeftParen, "", 15}, {tok::Integer, "2", 17}, {tok::RightParen, "", 18}}},
    {"NOT IN leaves the blank", "a NOT IN (1)",
     {{tok::Label, "a", 0}, {tok::NotIn, "", 1}, {tok::LeftParen, "", 8}, {tok::Integer, "1", 10},
      {tok::RightParen, "", 11}}},
    {"INDEX before comma, parenthesis, blank", "INDEX, INDEX) INDEX x",
     {{tok::Index, "", 0}, {tok::Comma, "", 5}, {tok::Index, "", 6}, {tok::RightParen, "", 12},
      {tok::Index, "", 13}, {tok::Label, "x", 20}}},
    {"DROP forms", "DROP TABLE t DROP VIEW v DROP w",
     {{tok::Drop, "", 0}, {tok::Label, "t", 11}, {tok::Drop, "", 12}, {tok::Label, "v", 23},
      {tok::Drop, "", 24}, {tok::Label, "w", 30}}},
    {"a form without a following character", "GETROWS SYSDATE2",
     {{tok::GetRow, "", 0}, {tok::Label, "S", 6}, {tok::SysDate, "", 7}, {tok::Integer, "2", 15}}},
    {"function forms leave the parenthesis", "AVG(x) COUNT(*) IF(a,1,2)",
     {{tok::Avg, "", 0}, {tok::LeftParen, "", 3}, {tok::Label, "x", 4}, {tok::RightParen, "", 5},
      {tok::Count, "", 6}, {tok::LeftParen, "", 12}, {tok::Star, "", 13}, {tok::RightParen, "", 14},
      {tok::FnIf, "", 15}, {tok::LeftParen, "", 18}, {tok::Label, "a", 19}, {tok::Comma, "", 20},
      {tok::Integer, "1", 21}, {tok::Comma, "", 22}, {tok::Integer, "2", 23}, {tok::RightParen, "", 24}}},
    {"NEWID( takes its parenthesis", "NEWID() NEWID FOR t",
     {{tok::NewIdCall, "", 0}, {tok::RightParen, "", 6}, {tok::NewIdFor, "", 7}, {tok::Label, "t", 18}}},
    {"HOLDLOCK leaves its comma", "HOLDLOCK, x",
     {{tok::ForUpdate, "", 0}, {tok::Comma, "", 8}, {tok::Label, "x", 9}}},
    {"VALUES before a parenthesis", "INSERT INTO t VALUES(1)",
     {{tok::InsertInto, "", 0}, {tok::Label, "t", 12}, {tok::Values, "", 13}, {tok::LeftParen, "", 20},
      {tok::Integer, "1", 21}, {tok::RightParen, "", 22}}},
    {"UNIQUE forms", "CREATE UNIQUE INDEX i UNIQUE, UNIQUEX",
     {{tok::CreateUniqueIndex, "", 0}, {tok::Label, "i", 20}, {tok::Unique, "", 21}, {tok::Comma, "", 28},
      {tok::Label, "UNIQUEX", 29}}},
    {"statement words", "VOIDLOG DELETE t SET ID SEED FOR u START TRANSACTION ROLLBACK LOCKS NESTED COMMIT",
     {{tok::VoidLog, "", 0}, {tok::Delete, "", 8}, {tok::Label, "t", 15}, {tok::SetIdSeed, "", 16},
      {tok::For, "", 29}, {tok::Label, "u", 33}, {tok::StartTransaction, "", 34},
      {tok::RollbackLocks, "", 52}, {tok::NestedCommit, "", 67}}},
    {"labels", "_x %y a%b Zed jk_9",
     {{tok::Label, "_x", 0}, {tok::Label, "%y", 2}, {tok::Label, "a%b", 5}, {tok::Label, "Zed", 9},
      {tok::Label, "jk_9", 13}}},

    // Numbers.
    {"a minus between digits subtracts", "5-1", {{tok::Integer, "5", 0}, {tok::Minus, "", 1}, {tok::Integer, "1", 2}}},
    {"a minus after a label subtracts", "a -1",
     {{tok::Label, "a", 0}, {tok::Minus, "", 1}, {tok::Integer, "1", 3}}},
    {"a minus after a text or a parenthesis subtracts", "'x'-1 (a)-2",
     {{tok::String, "x", 0}, {tok::Minus, "", 3}, {tok::Integer, "1", 4}, {tok::LeftParen, "", 5},
      {tok::Label, "a", 7}, {tok::RightParen, "", 8}, {tok::Minus, "", 9}, {tok::Integer, "2", 10}}},
    {"a minus after an operator, a comma, a parenthesis or at the start is a sign", "-1 = -2, (-3 + -4.5",
     {{tok::Integer, "-1", 0}, {tok::Equal, "", 2}, {tok::Integer, "-2", 4}, {tok::Comma, "", 7},
      {tok::LeftParen, "", 8}, {tok::Integer, "-3", 10}, {tok::Plus, "", 12}, {tok::Float, "-4.5", 14}}},
    {"a minus with blanks is the operator", "a - 1 -b",
     {{tok::Label, "a", 0}, {tok::Minus, "", 1}, {tok::Integer, "1", 3}, {tok::Minus, "", 5},
      {tok::Label, "b", 7}}},
    {"floats", "1.5.2 3.14, -0.5",
     {{tok::Float, "1.5.2", 0}, {tok::Float, "3.14", 5}, {tok::Comma, "", 10}, {tok::Float, "-0.5", 11}}},
    {"a leading point is punctuation", ".5", {{tok::Period, "", 0}, {tok::Integer, "5", 1}}},
    {"hexadecimal", "0x1F,-0x10 0xff 0XFF -0x2",
     {{tok::Integer, "31", 0}, {tok::Comma, "", 4}, {tok::Integer, "-16", 5}, {tok::Integer, "255", 10},
      {tok::Integer, "0", 15}, {tok::Label, "XFF", 17}, {tok::Minus, "", 20}, {tok::Integer, "2", 22}}},
    {"hexadecimal edges", "0x 0xg 0xFFFFFFFFFFFFFFFF 0x00000000000000000000007fffffffffffffff",
     {{tok::Integer, "0", 0}, {tok::Integer, "0", 2}, {tok::Label, "g", 5}, {tok::Integer, "-1", 6},
      {tok::Integer, "9223372036854775807", 25}}},
    {"a number then a label", "2abc", {{tok::Integer, "2", 0}, {tok::Label, "abc", 1}}},

    // Punctuation.
    {"every operator", "( ) . , < <= <> > >= >< = != + - ? * / ^ ;",
     {{tok::LeftParen, "", 0}, {tok::RightParen, "", 1}, {tok::Period, "", 3}, {tok::Comma, "", 5},
      {tok::Less, "", 7}, {tok::LessEqual, "", 9}, {tok::NotEqual, "", 12}, {tok::Greater, "", 15},
      {tok::GreaterEqual, "", 17}, {tok::NotEqual, "", 20}, {tok::Equal, "", 23}, {tok::NotEqual, "", 25},
      {tok::Plus, "", 28}, {tok::Minus, "", 30}, {tok::SoundsLike, "", 32}, {tok::Star, "", 34},
      {tok::Slash, "", 36}, {tok::Caret, "", 38}, {tok::Semicolon, "", 40}}},

    // Quoted texts.
    {"doubled quote", "x = 'It''s' AND y",
     {{tok::Label, "x", 0}, {tok::Equal, "", 1}, {tok::String, "It's", 3}, {tok::And, "", 11},
      {tok::Label, "y", 16}}},
    {"backslash quote", "'It\\'s'", {{tok::String, "It's", 0}}},
    {"backslash before another character stays", "'a\\nb'", {{tok::String, "a\\nb", 0}}},
    {"two backslashes give one", "'a\\\\b' 'c'", {{tok::String, "a\\b", 0}, {tok::String, "c", 6}}},
    {"double quotes", "\"say \"\"hi\"\" \\\"x\\\"\"", {{tok::String, "say \"hi\" \"x\"", 0}}},
    {"the other quote is ordinary", "'a\"b' \"c'd\"", {{tok::String, "a\"b", 0}, {tok::String, "c'd", 5}}},
    {"empty quoted text", "'' x", {{tok::String, "", 0}, {tok::Label, "x", 2}}},
    {"end mark inside quotes", "'$' $ x", {{tok::String, "$", 0}}},
    {"paragraph delimiters", B6 + "a''b" + B6 + " " + B6 + "c" + B6 + B6 + "d" + B6,
     {{tok::String, "a''b", 0}, {tok::String, "c" + B6 + "d", 6}}},
    {"unterminated text runs to the end", "SELECT 'abc", {{tok::Select, "", 0}, {tok::String, "abc", 7}}},
    {"unterminated after an escape", "'ab\\", {{tok::String, "ab\\", 0}}},
    {"unterminated after a doubled quote", "'ab''", {{tok::String, "ab'", 0}}},

    // The end of the statement.
    {"end mark", "SELECT a $ FROM t", {{tok::Select, "", 0}, {tok::Label, "a", 7}}},
    {"end mark right after a word", "SELECT a$", {{tok::Select, "", 0}, {tok::Label, "a", 7}}},

    // Tabs and carriage returns separate tokens like blanks.
    {"tab between tokens", "DELETE FROM t\tWHERE id = 1",
     {{tok::Delete, "", 0}, {tok::Label, "t", 12}, {tok::Where, "", 13}, {tok::Label, "id", 20},
      {tok::Equal, "", 22}, {tok::Integer, "1", 24}}},
    {"tabs and CR LF inside and after keywords", "SELECT\ta\r\nFROM\tt\r\nORDER\tBY a\r\n",
     {{tok::Select, "", 0}, {tok::Label, "a", 7}, {tok::From, "", 8}, {tok::Label, "t", 15},
      {tok::OrderBy, "", 16}, {tok::Label, "a", 27}}},
    {"script line ending in CR LF", "DELETE FROM t\r\nWHERE id = 1\r\n",
     {{tok::Delete, "", 0}, {tok::Label, "t", 12}, {tok::Where, "", 13}, {tok::Label, "id", 21},
      {tok::Equal, "", 23}, {tok::Integer, "1", 25}}},
    {"DESC before a carriage return", "a DESC\r\n", {{tok::Label, "a", 0}, {tok::Desc, "", 1}}},

    // The end of the text stands for the blank after a last keyword.
    {"ROLLBACK at the end", "rollback", {{tok::Rollback, "", 0}}},
    {"FOR UPDATE at the end", "SELECT a FROM t FOR UPDATE",
     {{tok::Select, "", 0}, {tok::Label, "a", 7}, {tok::From, "", 8}, {tok::Label, "t", 14},
      {tok::ForUpdate, "", 15}}},
    {"keyword before the end mark", "ROLLBACK$", {{tok::Rollback, "", 0}}},
    {"short forms at the end", "x NOT", {{tok::Label, "x", 0}, {tok::Not, "", 1}}},
    {"a form that leaves its blank, at the end", "x IN", {{tok::Label, "x", 0}, {tok::In, "", 1}}},
    {"INDEX at the end", "x INDEX", {{tok::Label, "x", 0}, {tok::Index, "", 1}}},
    {"a keyword before a final newline", "ROLLBACK\n", {{tok::Rollback, "", 0}}},
    {"a form ending in a parenthesis needs it", "x COUNT", {{tok::Label, "x", 0}, {tok::Label, "COUNT", 1}}},
};

// Holds no state, since a test takes all it needs from its Case; the class is there to give the
// suite its name and parameter type.
class Statements : public ::testing::TestWithParam<Case> {};

// Runs once for each row, so a row that fails does not keep the others from being checked.
TEST_P(Statements, GiveTheirTokens) {
    // A reference is enough, as the parameter outlives the test body; the view made from c.sql
    // below therefore stays valid too.
    const Case& c = GetParam();
    // Take care when changing the argument: with a plain variable name in place of c.sql, this
    // line would declare a function called t instead of an object.
    Tokens t(std::string_view(c.sql));
    // Has to stop the test, since there are no tokens worth comparing after a fault. The streamed
    // message is evaluated only when the check fails, so t.fault() is not dereferenced while it is
    // null.
    ASSERT_FALSE(t.fault()) << t.fault()->message << " at " << t.fault()->position;
    // Whole vectors are compared, so a missing or an extra token fails just as a wrong one does,
    // and the order counts.
    EXPECT_EQ(t.all(), c.tokens);
}

// The descriptions contain blanks, commas and parentheses, which googletest does not accept in a
// test name, so each goes through caseName first.
INSTANTIATE_TEST_SUITE_P(Table, Statements, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return qvtest::caseName(info.param.what); });

} // namespace
} // namespace qv
