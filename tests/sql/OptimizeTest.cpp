// The parenthesis pass over WHERE clauses, before and after.
#include "TokenLists.h"

#include "sql/TokenNumbers.h"
#include "sql/XQOptimize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace qv {
namespace {

using qvtest::Tokens;

// Feeds token lists to XQOptimize::optimizeSQL, which removes parentheses in place and answers 1,
// or 0 when they do not balance. The table pairs SQL text with the rendering and answer expected
// after the pass. Other tests call the single steps directly, or build lists from token numbers
// alone, to compare the pass with a stepwise one on random input and to run it on very long lists.
// Since the pass edits its argument, every comparison starts from a fresh list.
struct Pass {
    const char* before;
    const char* after;
    int32_t answer;
};

// The after texts are renderings with one space between tokens, so a pair that stays shows as "( a
// = 1 )". Pairs stay next to OR, after NOT, inside arithmetic, after HAVING and in the WHERE of a
// parenthesised sub-query.
const Pass kPasses[] = {
    {"SELECT * FROM t WHERE (a = 1) AND (b = 2)", "SELECT * FROM t WHERE a = 1 AND b = 2", 1},
    {"SELECT * FROM t WHERE ((a = 1))", "SELECT * FROM t WHERE a = 1", 1},
    {"SELECT * FROM t WHERE (((a = 1)) AND ((b = 2)))", "SELECT * FROM t WHERE a = 1 AND b = 2", 1},
    {"SELECT * FROM t WHERE x = 1 OR (a = 1)", "SELECT * FROM t WHERE x = 1 OR ( a = 1 )", 1},
    {"SELECT * FROM t WHERE (a = 1) OR b = 2", "SELECT * FROM t WHERE ( a = 1 ) OR b = 2", 1},
    {"SELECT * FROM t WHERE (a = 1 OR b = 2) AND c = 3", "SELECT * FROM t WHERE a = 1 OR b = 2 AND c = 3", 1},
    {"SELECT * FROM t WHERE NOT (a = 1) AND (b = 2)", "SELECT * FROM t WHERE NOT ( a = 1 ) AND b = 2", 1},
    {"SELECT * FROM t WHERE a = (b + 1) AND (c = 2)", "SELECT * FROM t WHERE a = ( b + 1 ) AND c = 2", 1},
    {"SELECT * FROM t WHERE (a = 1) ORDER BY a", "SELECT * FROM t WHERE a = 1 ORDER BY a", 1},
    {"SELECT a FROM t WHERE (a = 1) GROUP BY a HAVING (b)", "SELECT a FROM t WHERE a = 1 GROUP BY a HAVING ( b )", 1},
    {"SELECT * FROM t WHERE (a + 1) * 2 = 4", "SELECT * FROM t WHERE ( a + 1 ) * 2 = 4", 1},
    {"SELECT * FROM t WHERE a IN (SELECT b FROM u WHERE (c = 1)) AND (d = 2)",
     "SELECT * FROM t WHERE a IN ( SELECT b FROM u WHERE ( c = 1 ) ) AND d = 2", 1},
    // A sub-query before the first WHERE has its WHERE found by the walk.
    {"SELECT (SELECT x FROM u WHERE (c = 1)) FROM t WHERE (d = 2)",
     "SELECT ( SELECT x FROM u WHERE ( c = 1 ) ) FROM t WHERE d = 2", 1},
    {"UPDATE t SET a = (1) WHERE (id = 1)", "UPDATE t SET a = ( 1 ) WHERE id = 1", 1},
    {"DELETE FROM t", "DELETE t", 1},
    // Unbalanced: what was removed stays removed, the rest is unchanged.
    {"SELECT * FROM t WHERE (a = 1 AND (b = 2)", "SELECT * FROM t WHERE ( a = 1 AND ( b = 2 )", 0},
    {"SELECT * FROM t WHERE (a = 1) AND (b = 2", "SELECT * FROM t WHERE a = 1 AND ( b = 2", 0},
};

class Passes : public ::testing::TestWithParam<Pass> {};

TEST_P(Passes, RemoveParenthesesAroundWholeConjuncts) {
    const Pass& p = GetParam();
    Tokens t(p.before);
    ASSERT_NE(t.list(), nullptr);
    // The pass has to run before rendered() is called, as both work on the same list.
    EXPECT_EQ(XQOptimize::optimizeSQL(t.list()), p.answer);
    EXPECT_EQ(t.rendered(), p.after);
}

INSTANTIATE_TEST_SUITE_P(Table, Passes, ::testing::ValuesIn(kPasses));

TEST(Optimize, ListStartingWithWhere) {
    Tokens t("WHERE ((a))");
    EXPECT_EQ(XQOptimize::optimizeSQL(t.list()), 1);
    EXPECT_EQ(t.rendered(), "WHERE a");
    // A null list counts as nothing to do and answers 1.
    EXPECT_EQ(XQOptimize::optimizeSQL(nullptr), 1);
}

TEST(Optimize, DeepNestingDoesNotExhaustTheStack) {
    const int depth = 200000;
    // The trailing OR keeps the group from being a whole conjunct, so no pair may go. Five tokens
    // up to WHERE, three for a = 1 and four for OR b = 1 make the 12 in the count below, next to
    // 200000 parentheses on each side.
    std::string sql = "SELECT * FROM t WHERE " + std::string(depth, '(') + "a = 1" + std::string(depth, ')') + " OR b = 1";
    Tokens t(sql);
    ASSERT_NE(t.list(), nullptr);
    EXPECT_EQ(XQOptimize::optimizeSQL(t.list()), 1);
    EXPECT_EQ(t.list()->count(), static_cast<uint32_t>(2 * depth + 12));
}

TEST(Optimize, TokenValueAndParenthesisSteps) {
    Tokens t("( a ( b ) ) c");
    // parseParen starts just after an opening parenthesis and stops just after its partner.
    // Counted from zero, the outer pair is at 0 and 5, so position 1 moves to 6; the inner pair is
    // at 2 and 4, so 3 moves to 5.
    int32_t pos = 1;
    EXPECT_EQ(XQOptimize::parseParen(t.list(), pos), 1);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(XQOptimize::getTokenValue(t.list(), pos), tok::Label);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(XQOptimize::getTokenValue(t.list(), pos), tok::End);
    // At the end of the list the position stays put, so asking again is harmless and a loop can
    // stop on End.
    EXPECT_EQ(pos, 7);
    pos = 3;
    EXPECT_EQ(XQOptimize::parseParen(t.list(), pos), 1);
    EXPECT_EQ(pos, 5);
    Tokens open("( a ( b )");
    pos = 1;
    // The only closing parenthesis belongs to the inner pair, so the outer one is never closed.
    EXPECT_EQ(XQOptimize::parseParen(open.list(), pos), 0);
}

TEST(Optimize, PrintListNumbersFromOne) {
    Tokens t("SELECT 'x' FROM t");
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    XQOptimize::printList(t.list(), out);
    // Closing the stream flushes it and makes buffer valid; the memory then belongs to the caller,
    // hence the free below.
    std::fclose(out);
    EXPECT_STREQ(buffer, "TOKEN(1) = 2, SELECT\nTOKEN(2) = 25, x\nTOKEN(3) = 4, FROM\nTOKEN(4) = 28, t\n");
    std::free(buffer);
}

// A token list built from numbers alone, owned like an executor owns one.
class NumberList {
public:
    explicit NumberList(const std::vector<int32_t>& numbers) : list_(new QVList()) {
        for (size_t i = 0; i < numbers.size(); ++i)
            list_->addObject(XQToken::createToken(numbers[i], "", static_cast<int32_t>(i)));
    }
    // The tokens are freed through the list, so this must come before the list's own reference is
    // given up.
    ~NumberList() {
        list_->freeObjects();
        list_->release();
    }
    // A copy would free the same tokens a second time.
    NumberList(const NumberList&) = delete;
    NumberList& operator=(const NumberList&) = delete;

    QVList* list() const { return list_; }
    std::vector<int32_t> numbers() const {
        std::vector<int32_t> out;
        for (uint32_t i = 0; i < list_->count(); ++i)
            out.push_back(static_cast<XQToken*>(list_->objectAt(i))->tokenValue());
        return out;
    }

private:
    QVList* list_;
};

// The pass as it stood before it became one linear walk: the clause steps
// that rescan and remove pair by pair. The walk must agree with it exactly.
int32_t stepwisePass(QVList* list) {
    // Both calls share this position by reference. getTokenValue moves it past the token it
    // returns, so parseWhere begins right after the WHERE.
    int32_t position = 0;
    for (;;) {
        const int32_t number = XQOptimize::getTokenValue(list, position);
        if (number == tok::End) return 1;
        if (number == tok::Where && !XQOptimize::parseWhere(list, position)) return 0;
    }
}

TEST(Optimize, OneWalkAgreesWithTheStepwisePassOnRandomLists) {
    // Few kinds, so that clauses, conjuncts, groups, unbalanced pairs and
    // groups right after "(" (a sub-query's WHERE) come up often.
    const int32_t kinds[] = {tok::Where,  tok::And,     tok::Or,      tok::LeftParen, tok::LeftParen,
                             tok::RightParen, tok::RightParen, tok::OrderBy, tok::GroupBy, tok::Label,
                             tok::Label,  tok::Select};
    std::mt19937 random(1913);
    std::uniform_int_distribution<size_t> kind(0, std::size(kinds) - 1);
    // Length 0 is included, so empty lists are compared too.
    std::uniform_int_distribution<size_t> length(0, 40);
    for (int round = 0; round < 20000; ++round) {
        std::vector<int32_t> numbers(length(random));
        for (int32_t& n : numbers) n = kinds[kind(random)];
        NumberList walked(numbers);
        NumberList stepped(numbers);
        const int32_t answer = XQOptimize::optimizeSQL(walked.list());
        const int32_t expected = stepwisePass(stepped.list());
        ASSERT_EQ(answer, expected) << "round " << round;
        // The remaining tokens are compared even when both answers are 0, so pairs removed before
        // an imbalance was met must agree as well.
        ASSERT_EQ(walked.numbers(), stepped.numbers()) << "round " << round;
    }
}

TEST(Optimize, DeeplyNestedConjunctLosesEveryPairInOneWalk) {
    const size_t depth = 200000;
    std::vector<int32_t> numbers{tok::Select, tok::Label, tok::From, tok::Label, tok::Where};
    // Here the nested group is the whole conjunct, unlike in the test with the trailing OR, so all
    // 400000 parentheses go and six tokens remain.
    numbers.insert(numbers.end(), depth, tok::LeftParen);
    numbers.push_back(tok::Label);
    numbers.insert(numbers.end(), depth, tok::RightParen);
    NumberList t(numbers);
    EXPECT_EQ(XQOptimize::optimizeSQL(t.list()), 1);
    EXPECT_EQ(t.numbers(), (std::vector<int32_t>{tok::Select, tok::Label, tok::From, tok::Label, tok::Where, tok::Label}));
}

TEST(Optimize, ManyParenthesisedConjunctsLoseTheirPairsInOneWalk) {
    const int conjuncts = 100000;
    std::vector<int32_t> numbers{tok::Where};
    std::vector<int32_t> expected{tok::Where};
    for (int i = 0; i < conjuncts; ++i) {
        if (i > 0) {
            numbers.push_back(tok::And);
            expected.push_back(tok::And);
        }
        // Each conjunct shrinks from three tokens to one, so expected grows alongside with the
        // label alone.
        numbers.insert(numbers.end(), {tok::LeftParen, tok::Label, tok::RightParen});
        expected.push_back(tok::Label);
    }
    // The last conjunct is ended by a clause keyword instead of the end of the list, and must lose
    // its pair all the same.
    numbers.push_back(tok::OrderBy);
    expected.push_back(tok::OrderBy);
    NumberList t(numbers);
    EXPECT_EQ(XQOptimize::optimizeSQL(t.list()), 1);
    EXPECT_EQ(t.numbers(), expected);
}

} // namespace
} // namespace qv
