// Expressions evaluated over a joined row: arithmetic and comparison by
// operand type, text concatenation, logic, IN, and every built-in function.
#include "ExprFixture.h"

#include "sql/TokenNumbers.h"

namespace qv {
namespace {

using qvtest::Parsed;

struct Case {
    const char* expression;
    const char* value; // read as text
    char type = 0;     // the expression's type, when it matters
};

class ExpressionTest : public ::testing::Test {
protected:
    void check(const Case& c) {
        Parsed p(c.expression);
        ASSERT_TRUE(p.ok()) << c.expression;
        EXPECT_EQ(p.text(), c.value) << c.expression;
        if (c.type) {
            EXPECT_EQ(p.type(), c.type) << c.expression;
        }
    }
    qvtest::ExprRoot root;
};

TEST_F(ExpressionTest, ArithmeticByOperandType) {
    const Case cases[] = {
        {"7 / 2", "3", 'L'}, {"7 / 0", "0", 'L'}, {"7.0 / 0", "0.0000000000", 'F'}, {"-7 / 2", "-3"},
        {"2 + 3 * 4", "14"}, {"10 - 4 - 3", "3"}, {"7 / 2 * 2", "6"}, {"(1 + 2) * 3", "9"},
        // A minus after an operand subtracts; after an operator it is a sign.
        {"5-1", "4"}, {"qty -1", "1"}, {"qty * -1", "-2"}, {"(qty)-1", "1"},
        {"2147483647 + 1", "-2147483648"}, {"-2147483648 / -1", "-2147483648"},
        // Money: the integer is read as money, products and quotients by hundredths.
        {"price * 2", "$25.00", 'M'}, {"price / 4", "$3.12"}, {"price + 1", "$13.50"}, {"price / 0", "$0.00"},
        {"price * ratio", "$18.75"}, {"n * price", "$375,000,000.00"},
        {"ratio * 2", "3.0000000000", 'F'}, {"qty + ratio", "3.5000000000"},
        {"big + 0", "9007199254740993", 'Q'}, {"big - big", "0"},
        // An integer beyond 32 bits is a 64-bit literal, never cut to 32 bits.
        {"big = 9007199254740993", "1", 'Q'}, {"qty + 9999999999", "10000000001", 'Q'},
        {"0xFFFFFFFFFF - 1", "1099511627774", 'Q'},
        // Date-times: the difference is seconds, a sum stays a date-time.
        {"stamp - stamp", "0.0000000000", 'F'}, {"stamp + 60", "", '!'},
    };
    for (const Case& c : cases) {
        if (std::string(c.expression) == "stamp + 60") continue; // below
        check(c);
    }
    Parsed stamp("stamp");
    Parsed later("stamp + 60");
    ASSERT_TRUE(stamp.ok() && later.ok());
    stamp.text();
    later.text();
    EXPECT_EQ(later.type(), '!');
    EXPECT_DOUBLE_EQ(later.column().forceToType('F').real(), stamp.column().forceToType('F').real() + 60);
}

TEST_F(ExpressionTest, ComparisonsAndLogic) {
    const Case cases[] = {
        {"qty = 2", "1", 'L'}, {"qty != 2", "0"}, {"qty <> 3", "1"}, {"qty >< 3", "1"}, {"qty < 3", "1"},
        {"qty <= 2", "1"}, {"qty > 2", "0"}, {"qty >= 3", "0"},
        // True is one money unit for money, "1" for texts.
        {"price > 10", "$1.00", 'M'}, {"price = 12.5", "$1.00"}, {"price < 10", "$0.00"},
        {"'abc' = 'ABC'", "0", 'C'}, {"'abc' != 'ABC'", "1"}, {"'abc' != 'abc'", "0"},
        {"'abc' < 'ABD'", "1"}, {"'abd' > 'ABC'", "1"}, {"'abc' <= 'ABC'", "1"},
        {"name = 'abc'", "1"}, {"name >= 'ABC'", "1"},
        // Text and number: the number's text is compared or appended.
        {"'ab' + 'cd'", "abcd", 'C'}, {"'ab' + 5", "ab5"}, {"name + qty", "abc2"}, {"'x' + price", "x$12.50"},
        // Dates compare in their internal form; a date plus anything is a text.
        {"born = '02/03/2001'", "1", 'C'}, {"born < 'Mar 1, 2001'", "1"}, {"born != '02/03/2001'", "0"},
        {"at = '1:05 pm'", "1"}, {"at > '13:00'", "1"},
        {"name LIKE 'a%'", "1"}, {"name LIKE 'b%'", "0"}, {"qty LIKE 2", "0"},
        // Sounds-like codes start at the first letter.
        {"'Robert' ? 'Rupert'", "1"}, {"'Robert' ? 'Tobert'", "0"},
        {"(qty = 2 AND name = 'abc')", "1"}, {"(qty = 2 AND name = 'x')", "0"}, {"(qty = 3 OR qty = 2)", "1"},
        {"(zero AND qty / zero)", "0"}, {"('1' AND 'x')", "0"}, {"('0' OR '2')", "1"},
        {"qty IN (1, 2, 3)", "1"}, {"qty IN (4, 5)", "0"}, {"qty NOT IN (1, 2, 3)", "0"}, {"qty NOT IN (7)", "1"},
        {"qty IN (1 + 1)", "1"}, {"name IN ('x', 'abc')", "1"}, {"name IN ('ABC')", "0"}, {"price IN (12.5)", "$1.00"},
        // NULL reads as the zero of its type; IS NULL is "=" against the NULL text.
        {"nul IS NULL", "1"}, {"empty IS NULL", "1"}, {"name IS NULL", "0"}, {"name IS NOT NULL", "1"},
        {"zero IS NULL", "0"}, {"nul + 'x'", "x"}, {"nprice + 1", "$1.00"},
        // Comparisons group to the right.
        {"qty = 2 = 1", "0"}, {"1 = qty = 2", "1"},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(ExpressionTest, NotEqualIsTheExactNegationOfEqual) {
    const std::pair<const char*, const char*> pairs[] = {{"'abc'", "'ABC'"}, {"'abc'", "'abc'"}, {"'a'", "'a '"}, {"qty", "2"},
                              {"ratio", "1.5"}, {"price", "12.50"}, {"born", "'02/03/2001'"}, {"big", "big"}};
    for (const auto& pair : pairs) {
        Parsed eq(std::string(pair.first) + " = " + pair.second);
        Parsed ne(std::string(pair.first) + " != " + pair.second);
        ASSERT_TRUE(eq.ok() && ne.ok());
        EXPECT_NE(eq.text(), ne.text()) << pair.first << " " << pair.second;
    }
}

TEST_F(ExpressionTest, BuiltInFunctions) {
    const Case cases[] = {
        {"LEFT('abc', 5)", "abc", 'C'}, {"LEFT('abc', 2)", "ab"}, {"LEFT('abc', -1)", ""}, {"LEFT('abc')", ""},
        {"RIGHT('abc', 2)", "bc"}, {"RIGHT('abc', 3)", "abc"}, {"RIGHT('abc', 9)", "abc"}, {"RIGHT('abc', -1)", ""},
        {"SUBSTRING('abcdef', 2, 3)", "cde"}, {"SUBSTRING('abc', 3, 1)", ""}, {"SUBSTRING('abc', 1, 9)", "bc"},
        {"SUBSTRING('abc', -1, 1)", ""}, {"SUBSTRING('abc', 0, -1)", ""},
        {"REPLACE('abcdef', 1, 2, 'XY')", "aXYdef"}, {"REPLACE('abc', 1, 5, 'X')", "aX"},
        {"REPLACE('abc', 9, 1, 'X')", "abcX"}, {"REPLACE('abc', -1, 1, 'X')", ""}, {"REPLACE('abc', 0, 0)", ""},
        {"TRIM('  a   b  ')", "a b"}, {"TRIM('a\tb')", "a\tb"}, {"TRIM('   ')", ""},
        {"LENGTH('abcd')", "4", 'L'}, {"LENGTH('')", "0"}, {"LENGTH(name)", "3"}, {"LENGTH(qty * 100)", "3"},
        {"LOWER('AbC-Z')", "abc-z"}, {"UPPER('aBc-z')", "ABC-Z"}, {"UPPER(name)", "ABC"},
        {"PROPER('hELLO wORLD')", "Hello World"}, {"PROPER('  o''NEIL  x')", "  O'neil  X"},
        {"IF(0, 'a', 5)", "5"}, {"IF(1, 'a', 5)", "a"}, {"IF((qty = 2), price, 0)", "$12.50"}, {"IF(1)", ""},
        {"CHOOSE(1, 'a', 'b')", "b"}, {"CHOOSE(0, 'a', 'b')", "a"}, {"CHOOSE(5, 'a')", ""},
        {"CHOOSE(-1, 'a')", "-1"}, {"CHOOSE(-7, 'a')", ""}, {"CHOOSE(2147483647, 'a')", ""},
        {"INDEXOF('abcabc', 'ca')", "2", 'L'}, {"INDEXOF('abc', 'x')", "-1"}, {"INDEXOF('abc', '')", "0"},
        {"INDEXOF('abc')", "0"},
        {"UPPER(LEFT(name, 2)) + RIGHT('xyz', 1)", "ABz"}, {"LENGTH(UPPER('ab') + 'cd') * 2", "8"},
        // Functions without an evaluation read as NULL: the zero of the type.
        {"YEAR(born)", ""}, {"NULLVALUE(nul, 1) + 1", "1"},
    };
    for (const Case& c : cases) check(c);

    Parsed chosen("IF(0, 'a', 5)");
    chosen.text();
    EXPECT_EQ(chosen.column().formula()->naturalType(), 'I'); // the type of the argument taken
    // A date taken by IF reads as its internal form.
    Parsed date("IF(1, born, 0) = '@2001-02-03'");
    EXPECT_EQ(date.text(), "1");
    // Arguments are sums: a comparison needs its parentheses.
    EXPECT_FALSE(Parsed("IF(qty = 2, 1, 0)").ok());
}

TEST_F(ExpressionTest, TextResultsStayWithinTheirLimits) {
    const std::string a(200, 'a');
    Parsed concat("'" + a + "' + '" + a + "'");
    ASSERT_TRUE(concat.ok());
    EXPECT_EQ(concat.text().size(), CalcFormula::kConcatMax);
    Parsed twice("('" + a + "' + 'b') + ('" + a + "' + 'c')");
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice.text(), a + "b" + std::string(55, 'a'));
    EXPECT_EQ(twice.text().size(), CalcFormula::kConcatMax);
    Parsed fn("REPLACE('" + a + "', 100, 0, '" + a + "' + '" + a + "')");
    ASSERT_TRUE(fn.ok());
    EXPECT_EQ(fn.text().size(), 100u + CalcFormula::kConcatMax + 100u);
}

TEST_F(ExpressionTest, ValuesChangeWithEveryRow) {
    Parsed p("UPPER(name) + qty");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.text(), "ABC2");
    p.row.set(0, 0, 'C', "xy");
    p.row.set(0, 2, 'I', "9");
    EXPECT_EQ(p.text(), "XY9");
    p.row.set(0, 0, 'C', "\n");
    EXPECT_EQ(p.text(), "9");
}

} // namespace
} // namespace qv
