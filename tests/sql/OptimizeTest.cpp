// The parenthesis pass over WHERE clauses, before and after.
#include "TokenLists.h"

#include "sql/TokenNumbers.h"
#include "sql/XQOptimize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace qv {
namespace {

using qvtest::Tokens;

struct Pass {
    const char* before;
    const char* after;
    int32_t answer;
};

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
    EXPECT_EQ(XQOptimize::optimizeSQL(t.list()), p.answer);
    EXPECT_EQ(t.rendered(), p.after);
}

INSTANTIATE_TEST_SUITE_P(Table, Passes, ::testing::ValuesIn(kPasses));

TEST(Optimize, ListStartingWithWhere) {
    Tokens t("WHERE ((a))");
    EXPECT_EQ(XQOptimize::optimizeSQL(t.list()), 1);
    EXPECT_EQ(t.rendered(), "WHERE a");
    EXPECT_EQ(XQOptimize::optimizeSQL(nullptr), 1);
}

TEST(Optimize, DeepNestingDoesNotExhaustTheStack) {
    const int depth = 200000;
    std::string sql = "SELECT * FROM t WHERE " + std::string(depth, '(') + "a = 1" + std::string(depth, ')') + " OR b = 1";
    Tokens t(sql);
    ASSERT_NE(t.list(), nullptr);
    EXPECT_EQ(XQOptimize::optimizeSQL(t.list()), 1);
    EXPECT_EQ(t.list()->count(), static_cast<uint32_t>(2 * depth + 12));
}

TEST(Optimize, TokenValueAndParenthesisSteps) {
    Tokens t("( a ( b ) ) c");
    int32_t pos = 1;
    EXPECT_EQ(XQOptimize::parseParen(t.list(), pos), 1);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(XQOptimize::getTokenValue(t.list(), pos), tok::Label);
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(XQOptimize::getTokenValue(t.list(), pos), tok::End);
    EXPECT_EQ(pos, 7);
    pos = 3;
    EXPECT_EQ(XQOptimize::parseParen(t.list(), pos), 1);
    EXPECT_EQ(pos, 5);
    Tokens open("( a ( b )");
    pos = 1;
    EXPECT_EQ(XQOptimize::parseParen(open.list(), pos), 0);
}

TEST(Optimize, PrintListNumbersFromOne) {
    Tokens t("SELECT 'x' FROM t");
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    ASSERT_NE(out, nullptr);
    XQOptimize::printList(t.list(), out);
    std::fclose(out);
    EXPECT_STREQ(buffer, "TOKEN(1) = 2, SELECT\nTOKEN(2) = 25, x\nTOKEN(3) = 4, FROM\nTOKEN(4) = 28, t\n");
    std::free(buffer);
}

} // namespace
} // namespace qv
