// The owner of a token list frees the tokens only it holds at once, and
// leaves a token a parser retained alive and whole for that parser.
#include "sql/XQToken.h"
#include "sql/XQTokenize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(TokenList, ARetainedTokenOutlivesItsList) {
    Tokenized t = XQTokenize::tokenizeSQL("select name from people where id = 'quoted text'");
    ASSERT_FALSE(t.fault);
    ASSERT_TRUE(t.tokens);
    uint32_t n = t.tokens->count();
    ASSERT_GE(n, 8u);
    auto* kept = static_cast<XQToken*>(t.tokens->objectAt(n - 1));
    kept->retain();
    EXPECT_EQ(kept->retainCount(), 2);
    t.tokens.reset();
    EXPECT_FALSE(t.tokens);
    // Only the list's reference went: the text is still there.
    EXPECT_EQ(kept->retainCount(), 1);
    EXPECT_EQ(std::string(kept->ownText()), "quoted text");
    kept->release();
}

TEST(TokenList, CarvedTextsKeepEveryByteAndEndInAZero) {
    // Texts carved after their tokens: a quoted text holding a zero byte, a
    // number, a label, and a label too long to carve (a string of its own).
    const std::string longLabel(9000, 'q');
    const std::string text = "select 'a" + std::string(1, '\0') + "b', 12.5, name, " + longLabel;
    Tokenized t = XQTokenize::tokenizeSQL(std::string_view(text));
    ASSERT_FALSE(t.fault);
    ASSERT_TRUE(t.tokens);
    std::vector<std::string> own;
    for (uint32_t i = 0; i < t.tokens->count(); ++i) {
        auto* token = static_cast<XQToken*>(t.tokens->objectAt(i));
        if (!token->hasOwnText()) continue;
        own.emplace_back(token->ownText());
        EXPECT_EQ(token->cString()[token->ownText().size()], '\0');
    }
    EXPECT_EQ(own, (std::vector<std::string>{std::string("a\0b", 3), "12.5", "name", longLabel}));
    EXPECT_DOUBLE_EQ(static_cast<XQToken*>(t.tokens->objectAt(3))->doubleValue(), 12.5);
}

// Long labels between short tokens: some fit what is left of the open chunk
// and are carved there, others get a block of their own; every text is
// whole, and each token gives back exactly its block (AddressSanitizer
// would see a neighbour poisoned or a block freed twice).
TEST(TokenList, LongLabelsAreCarvedWhereTheyFitAndOwnedWhereTheyDoNot) {
    const size_t lengths[] = {8100, 9000, 30000, 40000, 70000, 5, 64000, 12};
    std::string sql = "select ";
    std::vector<std::string> labels;
    for (size_t i = 0; i < std::size(lengths); ++i) {
        labels.push_back(std::string(lengths[i], static_cast<char>('a' + i)));
        sql += labels.back() + ", 'q" + std::to_string(i) + "', ";
    }
    sql += "1";
    for (int round = 0; round < 3; ++round) {
        Tokenized t = XQTokenize::tokenizeSQL(std::string_view(sql));
        ASSERT_FALSE(t.fault);
        ASSERT_TRUE(t.tokens);
        ASSERT_EQ(t.tokens->count(), 2 + 4 * std::size(lengths));
        bool carvedLong = false;
        bool owned = false;
        for (size_t i = 0; i < std::size(lengths); ++i) {
            auto* label = static_cast<XQToken*>(t.tokens->objectAt(static_cast<uint32_t>(1 + 4 * i)));
            auto* quoted = static_cast<XQToken*>(t.tokens->objectAt(static_cast<uint32_t>(3 + 4 * i)));
            EXPECT_EQ(label->ownText(), labels[i]) << i;
            EXPECT_EQ(label->cString()[lengths[i]], '\0') << i;
            EXPECT_EQ(std::string(quoted->ownText()), "q" + std::to_string(i)) << i;
            owned |= label->ownsText();
            carvedLong |= !label->ownsText() && lengths[i] > tokenpool::Carving::kLargestCarved;
        }
        // The 9000 letters fit the chunk the 8100 opened; 70000 fit no chunk.
        EXPECT_TRUE(carvedLong);
        EXPECT_TRUE(owned);
    }
}

TEST(TokenList, TokensMadeElsewhereInAListAreFreedWithIt) {
    // A parser may add tokens of its own to a list; the list frees them with
    // the carved ones (AddressSanitizer checks each block's bounds).
    Tokenized t = XQTokenize::tokenizeSQL("select a from b");
    ASSERT_TRUE(t.tokens);
    t.tokens->addObject(XQToken::createToken(7, "a text of a parser's own, longer than a short string", 3));
    t.tokens->addObject(XQToken::createToken(7, "", 4));
    auto* shared = XQToken::createToken(7, "kept", 5);
    t.tokens->addObject(shared);
    shared->retain();
    t.tokens.reset();
    EXPECT_EQ(shared->retainCount(), 1);
    EXPECT_EQ(std::string(shared->cString()), "kept");
    shared->release();
}

// A thread reuses an emptied list for its next statement, but never one that
// someone else still holds, and a reused list holds only the new tokens.
TEST(TokenList, AListHeldElsewhereIsNotReusedAndAReusedOneHoldsOnlyItsStatement) {
    Tokenized first = XQTokenize::tokenizeSQL("select a, b, c from t where x = 1");
    ASSERT_TRUE(first.tokens);
    QVList* held = first.tokens.get();
    held->retain();
    first.tokens.reset();
    EXPECT_EQ(held->count(), 0u);
    struct Next {
        const char* sql;
        const char* rendered;
    };
    const Next statements[] = {
        {"commit", "COMMIT"},
        {"update t set a = 'x' where id = 7", "UPDATE t SET a = x WHERE id = 7"},
        {"select z from u", "SELECT z FROM u"},
    };
    for (const Next& n : statements) {
        Tokenized next = XQTokenize::tokenizeSQL(n.sql);
        ASSERT_TRUE(next.tokens);
        EXPECT_NE(next.tokens.get(), held) << n.sql;
        EXPECT_EQ(held->count(), 0u) << n.sql;
        std::string rendered;
        for (uint32_t i = 0; i < next.tokens->count(); ++i) {
            if (i) rendered += ' ';
            rendered += static_cast<XQToken*>(next.tokens->objectAt(i))->cString();
        }
        EXPECT_EQ(rendered, n.rendered) << n.sql;
    }
    held->release();
}

} // namespace
} // namespace qv
