// The owner of a token list frees the tokens only it holds at once, and
// leaves a token a parser retained alive and whole for that parser.
#include "sql/XQToken.h"
#include "sql/XQTokenize.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
} // namespace qv
