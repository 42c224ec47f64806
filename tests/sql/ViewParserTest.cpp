// The view definition and the token-list rewrites through views, checked
// against whole golden statements.
#include "TokenLists.h"
#include "core/Scrambler.h"
#include "sql/TokenSource.h"
#include "sql/ViewColumn.h"
#include "sql/ViewParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qvtest::Tokens;

namespace {

// (number, text) of every token: positions differ between a rewrite and a
// tokenized golden text.
std::vector<std::pair<int32_t, std::string>> shape(const qv::QVList* list) {
    std::vector<std::pair<int32_t, std::string>> out;
    // A null list gives an empty shape, the same as a list without tokens.
    for (uint32_t i = 0; list && i < list->count(); ++i) {
        auto* t = static_cast<qv::XQToken*>(list->objectAt(i));
        out.emplace_back(t->tokenValue(), t->cString());
    }
    return out;
}

// Gives an empty Ref when the parser refuses the text. The tokens and the source end with this
// call, so the view must not need them afterwards.
qv::Ref<qv::ViewParser> define(const char* sql) {
    Tokens tokens(sql);
    qv::TokenListSource source(tokens.list(), nullptr, sql);
    auto view = qv::make<qv::ViewParser>();
    int32_t index = 0;
    if (!view->parseCreateView(index, source)) return {};
    return view;
}

// In a rewrite the alias c becomes c_v: the view's alias, an underscore, and the name the
// statement uses for the view. With "FROM v w" it becomes c_w.
const char* kCust = "CREATE VIEW v AS SELECT c.name, c.city FROM cust c WHERE c.city = 'X'";

struct Rewrite {
    const char* what;
    const char* view;
    const char* statement;
    // A statement text that is tokenized like the others, so the blanks around its points make no
    // difference.
    const char* expected;
};

class SelectRewrite : public ::testing::TestWithParam<Rewrite> {};

TEST_P(SelectRewrite, Golden) {
    const Rewrite& r = GetParam();
    auto view = define(r.view);
    ASSERT_TRUE(view);
    Tokens statement(r.statement);
    qv::QVList views;
    views.addObject(view.get());
    // Works on the statement's own list in place. A statement it does not rewrite must keep its
    // tokens, which is why some rows expect their own text back.
    qv::ViewParser::replaceAllViews(statement.list(), &views);
    Tokens expected(r.expected);
    EXPECT_EQ(shape(statement.list()), shape(expected.list())) << statement.rendered();
}

// The view's condition comes first and the statement's own WHERE is joined to it with AND. UPDATE
// and DELETE go to the base table and choose rows through a sub-query on _rowid, so the view's
// condition still limits them. In the "update" row the condition on city therefore appears twice,
// once from the view and once from the statement.
INSTANTIATE_TEST_SUITE_P(
    Views, SelectRewrite,
    ::testing::Values(
        Rewrite{"plain", kCust, "SELECT name FROM v", "SELECT c_v . name FROM cust c_v WHERE c_v . city = 'X'"},
        Rewrite{"alias and own where", kCust, "SELECT w.name FROM v w WHERE w.city = 'Y' ORDER BY w.name",
                "SELECT c_w . name FROM cust c_w WHERE c_w . city = 'X' AND c_w . city = 'Y' ORDER BY c_w . name"},
        Rewrite{"group by", kCust, "SELECT city, COUNT(*) FROM v GROUP BY city",
                "SELECT c_v . city, COUNT(*) FROM cust c_v WHERE c_v . city = 'X' GROUP BY c_v . city"},
        Rewrite{"star kept", kCust, "SELECT * FROM v", "SELECT * FROM cust c_v WHERE c_v . city = 'X'"},
        Rewrite{"view group by before order by", "CREATE VIEW g AS SELECT t.k, t.n FROM t GROUP BY t.k",
                "SELECT k FROM g ORDER BY k", "SELECT t_g . k FROM t t_g GROUP BY t_g . k ORDER BY t_g . k"},
        Rewrite{"view in a sub-query only", kCust, "SELECT name FROM t WHERE name IN (SELECT name FROM v)",
                "SELECT name FROM t WHERE name IN (SELECT c_v . name FROM cust c_v WHERE c_v . city = 'X')"},
        Rewrite{"outer names stay outside", kCust,
                "SELECT name FROM v WHERE name IN (SELECT name FROM t)",
                "SELECT c_v . name FROM cust c_v WHERE c_v . city = 'X' AND c_v . name IN (SELECT name FROM t)"},
        Rewrite{"case differs", kCust, "SELECT name FROM V", "SELECT name FROM V"},
        Rewrite{"update", kCust, "UPDATE v SET name = 'Z' WHERE city = 'X'",
                "UPDATE cust SET name = 'Z' WHERE _rowid IN ( SELECT c_v . _rowid FROM cust c_v WHERE c_v . city "
                "= 'X' AND c_v . city = 'X' )"},
        Rewrite{"update of no view column", kCust, "UPDATE v SET other = 1", "UPDATE v SET other = 1"},
        Rewrite{"delete", kCust, "DELETE FROM v WHERE name = 'A'",
                "DELETE FROM cust WHERE _rowid IN ( SELECT c_v . _rowid FROM cust c_v WHERE c_v . city = 'X' AND "
                "c_v . name = 'A' )"},
        Rewrite{"update over two tables refused",
                "CREATE VIEW j AS SELECT a.x, b.y FROM ta a, tb b WHERE a.k = b.k", "UPDATE j SET x = 1, y = 2",
                "UPDATE j SET x = 1, y = 2"}),
    [](const auto& info) { return qvtest::caseName(info.param.what); });

TEST(ViewParser, DefinitionOfTheCustomerView) {
    auto view = define(kCust);
    ASSERT_TRUE(view);
    EXPECT_STREQ(view->viewName(), "v");
    ASSERT_EQ(view->selectList().count(), 2u);
    EXPECT_STREQ(static_cast<qv::ViewColumn*>(view->selectList().objectAt(0))->columnMapping(), "name");
    EXPECT_STREQ(static_cast<qv::ViewColumn*>(view->selectList().objectAt(1))->columnMapping(), "city");
    ASSERT_EQ(view->tableList().count(), 1u);
    // Tables are held in the same class as columns, with the table name and alias filled in.
    auto* table = static_cast<qv::ViewColumn*>(view->tableList().objectAt(0));
    EXPECT_STREQ(table->tableName(), "cust");
    EXPECT_STREQ(table->tableAlias(), "c");
    // The constraint is kept without the word WHERE.
    Tokens constraint("c.city = 'X'");
    EXPECT_EQ(shape(&view->constraintList()), shape(constraint.list()));
    EXPECT_STREQ(view->storeSQL(), kCust);
    qv::QVList* test = view->testSelectForView();
    Tokens expected("SELECT c.name, c.city FROM cust c WHERE c.city = 'X'");
    EXPECT_EQ(shape(test), shape(expected.list()));
    // The caller has to dispose of this list: first the tokens in it, then the list, through which
    // they are reached.
    test->freeObjects();
    test->release();
}

// A title in parentheses wins. Without one, a plain column keeps its name, "s = x + 1" takes s,
// and a bare expression is called "derived".
TEST(ViewParser, ColumnTitlesAndDerivedNames) {
    for (auto [sql, first, second] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"CREATE VIEW pairs (a, b) AS SELECT 1 + x, y FROM t", "a", "b"},
             {"CREATE VIEW pairs AS SELECT 1 + x, y FROM t", "derived", "y"},
             {"CREATE VIEW pairs AS SELECT s = x + 1, y FROM t", "s", "y"}}) {
        auto view = define(sql);
        ASSERT_TRUE(view) << sql;
        // Stops the test on a wrong count, before objectAt(1) is asked for.
        ASSERT_EQ(view->selectList().count(), 2u) << sql;
        EXPECT_STREQ(static_cast<qv::ViewColumn*>(view->selectList().objectAt(0))->columnMapping(), first) << sql;
        EXPECT_STREQ(static_cast<qv::ViewColumn*>(view->selectList().objectAt(1))->columnMapping(), second) << sql;
    }
}

TEST(ViewParser, FaultyDefinitionsAnswerNil) {
    // Each text breaks one rule, in this order: a view name, a comma between titles, a label as
    // title, AS, SELECT, FROM, and CREATE VIEW at the start.
    for (const char* sql : {"CREATE VIEW AS SELECT a FROM t", "CREATE VIEW v (a b) AS SELECT a FROM t",
                            "CREATE VIEW v (1) AS SELECT a FROM t", "CREATE VIEW v SELECT a FROM t",
                            "CREATE VIEW v AS a FROM t", "CREATE VIEW v AS SELECT a", "SELECT a FROM t"})
        EXPECT_FALSE(define(sql)) << sql;
}

TEST(ViewParser, SelfReferenceIsFoundAndTheRewriteStops) {
    auto a = define("CREATE VIEW a AS SELECT b.x FROM b");
    auto b = define("CREATE VIEW b AS SELECT a.x FROM a");
    qv::QVList views;
    // Only a is listed at first, so the check has to go from b through its table a and back to b.
    // Starting from "c" it follows the same tables but does not meet c.
    views.addObject(a.get());
    EXPECT_TRUE(qv::ViewParser::refersToItself(&views, "b", b->tableList()));
    EXPECT_FALSE(qv::ViewParser::refersToItself(&views, "c", b->tableList()));
    // With both listed the cycle is closed: a turns into b and b into a again, so only a limit on
    // depth ends the rewrite.
    views.addObject(b.get());
    Tokens statement("SELECT x FROM a");
    qv::ViewParser::replaceAllViews(statement.list(), &views);  // ends: the depth bound
    // The statement starts with four tokens, so this asks that it did not shrink; the exact result
    // is left open.
    EXPECT_GT(statement.list()->count(), 3u);
}

TEST(ViewParser, ViewFileLinesComeBackWhole) {
    // Contains a newline and a backslash, the two characters that line escaping has to bring back
    // unchanged.
    const char* sql = "CREATE VIEW v AS SELECT t.a FROM t WHERE t.b = 'two\nlines \\ here'";
    auto view = define(sql);
    ASSERT_TRUE(view);
    qv::QVList views;
    views.addObject(view.get());
    std::vector<std::string> lines = qv::ViewParser::viewFileLines(&views);
    ASSERT_EQ(lines.size(), 1u);
    // One view must stay on one line, as a raw newline would split the definition when the file is
    // read line by line.
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    EXPECT_EQ(qv::ViewParser::statementOfViewLine(lines[0]), std::string(sql));
    // Only view definitions are run from the file.
    EXPECT_FALSE(qv::ViewParser::statementOfViewLine(qv::scrambler::escapeLine("DROP t")));
    EXPECT_FALSE(qv::ViewParser::statementOfViewLine("DELETE FROM t"));
}

} // namespace
