/*
 * Checks how text items are packed into one size-limited batch and read back. Items go in wrapped
 * in braces, with braces and backslashes inside the text escaped, and come out unescaped in the
 * same order. An item that does not fit is refused whole.
 */
#include "core/Message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(Message, CanFitBoundary) {
    Message m;
    EXPECT_TRUE(m.canFit(2994));
    EXPECT_FALSE(m.canFit(2995));
    // Three characters plus two braces, so the room left for text falls from 2994 to 2994 - 5 =
    // 2989.
    ASSERT_TRUE(m.setCStringValue("abc"));  // 5 bytes used
    EXPECT_TRUE(m.canFit(2989));
    EXPECT_FALSE(m.canFit(2990));
}

TEST(Message, ItemsAreBracedAndReadBackInOrder) {
    Message m;
    ASSERT_TRUE(m.setCStringValue("&db: started"));
    ASSERT_TRUE(m.setCStringValue(""));
    EXPECT_STREQ(m.cstringValue(), "{&db: started}{}");
    std::string item;
    ASSERT_TRUE(m.nextString(item));
    EXPECT_EQ(item, "&db: started");
    ASSERT_TRUE(m.nextString(item));
    EXPECT_EQ(item, "");
    EXPECT_FALSE(m.nextString(item));
}

TEST(Message, BracesInTextNeitherSplitNorForgeItems) {
    const std::vector<std::string> texts = {"a}{forged", "{", "}", "\\", "x\\}y", "}{}{"};
    Message m;
    for (const std::string& t : texts) ASSERT_TRUE(m.setCStringValue(t.c_str()));
    Message received(m.cstringValue());  // as the console gets it off the wire
    std::vector<std::string> back;
    std::string item;
    while (received.nextString(item)) back.push_back(item);
    EXPECT_EQ(back, texts);
}

TEST(Message, FullBatchRefusesAndStaysTerminated) {
    Message m;
    std::string big(2994, 'x');
    ASSERT_TRUE(m.setCStringValue(big.c_str()));
    EXPECT_EQ(m.length(), 2996u);
    // Even an empty item needs two bytes for its braces, and the batch is full at 2996.
    EXPECT_FALSE(m.setCStringValue(""));
    EXPECT_EQ(m.length(), 2996u);
    Message braces;
    std::string half(1497, '{');  // escapes to 2994 bytes: fits exactly
    EXPECT_TRUE(braces.setCStringValue(half.c_str()));
    Message over;
    std::string more(1498, '}');  // escapes past the batch
    // 1498 braces escape to 2996 bytes, two more than fit.
    EXPECT_FALSE(over.setCStringValue(more.c_str()));
    EXPECT_STREQ(over.cstringValue(), "");
}

} // namespace
} // namespace qv
