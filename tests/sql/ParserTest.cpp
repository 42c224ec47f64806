// The expression parser: grouping and precedence, the fill-in list, the
// messages a client sees, sub-queries through the sub-query interface.
#include "ExprFixture.h"

#include "sql/SubSelect.h"
#include "sql/TokenNumbers.h"

namespace qv {
namespace {

using qvtest::Parsed;
using qvtest::shape;

class ParserTest : public ::testing::Test {
protected:
    qvtest::ExprRoot root;
};

// The tree is written in prefix form: the operator letter, then its two sides, "-" where a side is
// missing, square brackets round a list, and fn with the token number for a function. A negated
// operator has a letter of its own: IN is "I", NOT IN is "i".
struct Shape {
    const char* expression;
    const char* tree;
};

TEST_F(ParserTest, GroupingAsTheLanguageDefinesIt) {
    // OR binds tighter than AND here: "a OR b AND c" and "a AND b OR c" both put "&" on top and
    // "|" beneath it. Arithmetic of equal rank groups from the left, so qty - price - ratio takes
    // price off first. Comparisons group to the right: qty = price < ratio compares price with
    // ratio first.
    const Shape cases[] = {
        {"qty + price * ratio", "(+ qty (* price ratio))"},
        {"qty - price - ratio", "(- (- qty price) ratio)"},
        {"qty / price * ratio", "(* (/ qty price) ratio)"},
        {"qty = price < ratio", "(= qty (< price ratio))"},
        {"(qty = 1 OR price = 2 AND ratio = 3)", "(& (| (= qty 1) (= price 2)) (= ratio 3))"},
        {"(qty = 1 AND price = 2 OR ratio = 3)", "(& (= qty 1) (| (= price 2) (= ratio 3)))"},
        {"(qty = 1 OR price = 2 OR ratio = 3)", "(| (| (= qty 1) (= price 2)) (= ratio 3))"},
        {"qty -1", "(- qty 1)"},
        {"qty - -1", "(- qty -1)"},
        {"t.name", "t.name"},
        {"u.b", "u.b"},
        {"qty IN (1, 2, 3)", "(I qty [1, 2, 3])"},
        {"qty NOT IN (1)", "(i qty [1])"},
        {"name LIKE 'a%'", "(~ name 'a%')"},
        {"name ? 'x'", "(? name 'x')"},
        {"name IS NULL", "(= name NULL)"},
        {"name IS NOT NULL", "(! name NULL)"},
        {"qty >= 1.5", "(G qty 1.5000000000)"},
        {"qty <= 1", "(L qty 1)"},
        {"UPPER(name)", "fn320[name]"},
        {"CHOOSE(qty, 'a', LEFT(name, 1))", "fn323[qty, 'a', fn313[name, 1]]"},
        {"EXISTS (1, 2)", "(E - [1, 2])"},
        {"((qty))", "qty"},
    };
    for (const Shape& c : cases) {
        Parsed p(c.expression);
        // A refused text has no formula, so the test ends here rather than hand shape a null.
        ASSERT_TRUE(p.ok()) << c.expression;
        EXPECT_EQ(shape(p.column().formula()), c.tree) << c.expression;
    }
}

TEST_F(ParserTest, StopsAfterOneComparison) {
    // AND and OR at the top are the statement's; the index stands before them.
    Parsed p("qty = 1 AND price = 2");
    ASSERT_TRUE(p.ok());
    // The index counts tokens: qty, = and 1 are 0 to 2, so 3 stands on AND, where the statement's
    // own parsing goes on.
    EXPECT_EQ(p.index(), 3);
    EXPECT_EQ(shape(p.column().formula()), "(= qty 1)");
    Parsed sum("qty + 1 ORDER BY qty");
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(sum.index(), 3);
}

// References are listed as they are read, whatever their nesting: t.name from inside UPPER, then
// u.b, then qty, whose table name is an empty text and not null.
TEST_F(ParserTest, FillInListInReadingOrder) {
    Parsed p("UPPER(t.name) + u.b * qty");
    ASSERT_TRUE(p.ok());
    QVList* refs = p.column().getFillInList();
    ASSERT_NE(refs, nullptr);
    ASSERT_EQ(refs->count(), 3u);
    EXPECT_STREQ(static_cast<CalcVariable*>(refs->objectAt(0))->tableName(), "t");
    EXPECT_STREQ(static_cast<CalcVariable*>(refs->objectAt(1))->fieldName(), "b");
    EXPECT_STREQ(static_cast<CalcVariable*>(refs->objectAt(2))->tableName(), "");
    // An expression without references answers null, not an empty list, so a caller must test
    // before it counts.
    EXPECT_EQ(Parsed("1 + 2").column().getFillInList(), nullptr);
}

struct Refused {
    const char* expression;
    const char* message; // "" when the parser stays silent
};

// Two faults earn a message: no label after a period, and no matching right parenthesis. The other
// refusals leave the message empty, so a caller has to go by the parse result.
TEST_F(ParserTest, RefusalsAndTheirMessages) {
    const Refused cases[] = {
        {"t. 5", "SQL ERROR - Label expected but not found after period."},
        {"t.", "SQL ERROR - Label expected but not found after period."},
        {"qty IN (1, 2", "SQL ERROR - Matching right paren not found."},
        {"qty IN (1 2)", "SQL ERROR - Matching right paren not found."},
        {"(qty = 1", "SQL ERROR - Matching right paren not found."},
        {"(qty = 1 OR qty = 2", "SQL ERROR - Matching right paren not found."},
        {"UPPER(name", "SQL ERROR - Matching right paren not found."},
        {"NOT (qty = 1)", ""},
        {"qty +", ""},
        {"qty = ", ""},
        {"qty IN 1", ""},
        {"qty IN ()", ""},
        {"* 2", ""},
        {"qty ^ 2 = 1", ""}, // "^" is not read: the expression is qty alone, then the caller sees "^"
        {"(SELECT a FROM u)", ""}, // no sub-query maker installed
        {"", ""},
    };
    for (const Refused& c : cases) {
        // A new connection per case keeps one case's message from satisfying the next.
        ClientConn conn;
        Parsed p(c.expression, &conn);
        if (std::string(c.expression) == "qty ^ 2 = 1") {
            ASSERT_TRUE(p.ok());
            EXPECT_EQ(p.index(), 1);
            continue;
        }
        EXPECT_FALSE(p.ok()) << c.expression;
        EXPECT_STREQ(conn.message(), c.message) << c.expression;
        EXPECT_EQ(p.column().formula(), nullptr);
    }
}

TEST_F(ParserTest, AFunctionNeedsItsParenthesis) {
    // Without "(" the word is no function token: a reference, and the
    // expression ends after it.
    auto tk = XQTokenize::tokenizeSQL("UPPER name");
    // The source reads tokens that tk owns, so tk has to stay alive for the whole parse.
    TokenListSource source(tk.tokens.get());
    StatementArena arena;
    CalcColumn column(arena);
    int32_t index = 0;
    ASSERT_NE(column.parseFormulaAt(index, source), nullptr);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(dynamic_cast<CalcFunction*>(column.formula()), nullptr);
}

// Both names are read before the last "+" finds no operand. Callers bind what the list holds, so
// references of a dropped formula must not stay in it.
TEST_F(ParserTest, ReferencesOfAFailedParseAreNotListed) {
    Parsed p("qty + name +");
    EXPECT_FALSE(p.ok());
    QVList* refs = p.column().getFillInList();
    EXPECT_TRUE(refs == nullptr || refs->count() == 0);
}

TEST_F(ParserTest, DeepNestingIsRefusedNotOverflowed) {
    const int depth = 100000;
    const std::string deep = std::string(depth, '(') + "1" + std::string(depth, ')');
    Parsed p(deep);
    EXPECT_FALSE(p.ok());
    // Since "=" groups to the right, a chain nests as parentheses do: 5000 further comparisons go
    // that many levels deep without a single "(", so the limit has to count them too.
    std::string chain = "qty";
    for (int i = 0; i < 5000; ++i) chain += " = qty";
    EXPECT_FALSE(Parsed(chain).ok());
    // Nesting within the limit parses.
    const int fine = CalcColumn::kMaxDepth / 4;
    EXPECT_TRUE(Parsed(std::string(fine, '(') + "qty" + std::string(fine, ')')).ok());
}

// A stand-in sub-query: reads its tokens up to the ")" that closes it, hangs
// every reference to the outer table "t" onto the outer expression, and
// answers fixed rows.
class StandInSubSelect final : public SubSelect {
public:
    // The maker is a plain function and cannot be handed a test object, so what it saw is kept in
    // statics. They outlive a test: whoever sets failParse must clear it.
    static inline ClientConn* lastConnection = nullptr;
    static inline int made = 0;
    static inline bool failParse = false;

    // Answers an object even when its parse failed; parsed_ carries the outcome, and the caller's
    // index moves only on success. The object lives in the outer expression's arena, so nobody
    // deletes it.
    static SubSelect* make(int32_t& index, ClientConn* conn, TokenSource& source, CalcColumn& calcCol) {
        auto* sub = calcCol.zone().make<StandInSubSelect>(calcCol);
        lastConnection = conn;
        ++made;
        int32_t i = index;
        sub->parsed_ = sub->parseSelect(i, conn, source);
        if (sub->parsed_) index = i;
        return sub;
    }

    explicit StandInSubSelect(CalcColumn& outer) : outer_(outer) {}

    bool parseSelect(int32_t& index, ClientConn*, TokenSource& source) override {
        if (failParse) return false;
        std::string text;
        // The opening parenthesis has been read already, hence 1. In "SELECT MAX(b) FROM u)" the
        // "(" after MAX raises it to 2, its ")" brings it back to 1, and the last ")" reaches 0,
        // leaving the index just behind it.
        int depth = 1;
        std::string previous;
        for (;;) {
            const int32_t t = source.nextToken(index, text);
            if (t == tok::End) return false;
            if (t == tok::LeftParen) ++depth;
            if (t == tok::RightParen && --depth == 0) return true;
            if (t == tok::Label && previous == "t.") {
                auto* ref = outer_.zone().make<CalcVariable>();
                ref->setTable("t");
                ref->setField(text.c_str());
                outer_.addFillIn(ref);
            }
            // Remembers how much of "t", "." has just been read; any other token resets it, so a
            // label counts as a column of t only directly after those two.
            previous = t == tok::Label && text == "t" ? "t" : (t == tok::Period && previous == "t" ? "t." : "");
        }
    }
    CalcNode* evaluate() override {
        ++runs;
        return this;
    }
    // Element 0 runs the search and later elements reuse its rows, so one walk from the start
    // counts as one run. Null after the second value ends the list.
    CalcNode* objectAt(uint32_t index) override {
        if (index == 0) evaluate();
        return index < 2 ? &values_[index] : nullptr;
    }
    bool isNull() override { return false; }
    ValueRef forceToType(char type) override { return values_[0].forceToType(type); }
    bool performSearchNoResult() override {
        ++runs;
        return hasRows;
    }
    void freeObjects() override { ++freed; }

    bool hasRows = true;
    int runs = 0;
    // Static, because the test reads it after the arena that held the object is gone.
    static inline int freed = 0;

private:
    CalcColumn& outer_;
    Variable values_[2] = {};
    friend class ParserTest_SubQueriesThroughTheInterface_Test;

public:
    void fill() {
        values_[0].setType('I');
        values_[0].setCStringValue("2");
        values_[1].setType('I');
        values_[1].setCStringValue("5");
    }
};

TEST_F(ParserTest, SubQueriesThroughTheInterface) {
    SubSelect::setMaker(&StandInSubSelect::make);
    // The maker is global and other tests expect none. A destructor also clears it when an ASSERT
    // leaves the test early.
    struct Reset {
        ~Reset() { SubSelect::setMaker(nullptr); }
    } reset;

    ClientConn conn;
    {
        Parsed in("qty IN (SELECT b FROM u WHERE u.id = t.id) + 0", &conn);
        // IN reads a list, and the sum after it is not part of the IN.
        EXPECT_TRUE(in.ok());
        EXPECT_EQ(StandInSubSelect::lastConnection, &conn); // the statement's client, always
        auto* formula = static_cast<CalcFormula*>(in.column().formula());
        ASSERT_EQ(formula->operation(), 'I');
        auto* sub = static_cast<StandInSubSelect*>(formula->rightSide());
        // The values must be in place before text() evaluates the formula.
        sub->fill();
        EXPECT_EQ(in.text(), "1");
        EXPECT_EQ(sub->runs, 1);
        // The outer reference t.id was hung onto the outer expression.
        QVList* refs = in.column().getFillInList();
        ASSERT_EQ(refs->count(), 2u);
        EXPECT_STREQ(static_cast<CalcVariable*>(refs->objectAt(1))->fieldName(), "id");
        // The sub-query's tokens run from 3 to its ")" at 15, so 16 is the "+" that IN leaves
        // unread.
        EXPECT_EQ(in.index(), 16);
    }
    EXPECT_EQ(StandInSubSelect::freed, 1); // the IN formula let its sub-query's values go

    Parsed exists("EXISTS (SELECT * FROM u WHERE u.b = t.qty)", &conn);
    ASSERT_TRUE(exists.ok());
    auto* sub = static_cast<StandInSubSelect*>(static_cast<CalcFormula*>(exists.column().formula())->rightSide());
    EXPECT_EQ(exists.text(), "1");
    sub->hasRows = false;
    // The same formula answers anew once hasRows changes, so no earlier result is kept.
    EXPECT_EQ(exists.text(), "0");

    Parsed value("(SELECT MAX(b) FROM u) + 1");
    ASSERT_TRUE(value.ok());
    static_cast<StandInSubSelect*>(static_cast<CalcFormula*>(value.column().formula())->leftSide())->fill();
    // Used as a value, a sub-query gives its first row: 2 + 1 is 3.
    EXPECT_EQ(value.text(), "3");

    StandInSubSelect::failParse = true;
    EXPECT_FALSE(Parsed("qty IN (SELECT b FROM u)").ok());
    EXPECT_FALSE(Parsed("EXISTS (SELECT b FROM u)").ok());
    StandInSubSelect::failParse = false;
}

} // namespace
} // namespace qv
