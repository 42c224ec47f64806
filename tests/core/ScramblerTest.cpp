/*
 * Checks the byte scrambling from its tables up to whole lines. The first two tests pin down the
 * alphabets and the two byte maps, which must undo each other. The buffer test then goes through
 * ServerObject, calling initEncription before the first encript. The last two cover the line form,
 * where newlines and backslashes are escaped so that a text of several lines is kept as one.
 */
#include "core/Scrambler.h"
#include "core/ServerObject.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <string>

namespace qv {
namespace {

TEST(Scrambler, AlphabetsArePrintableAndTheSecondRearrangesTheFirst) {
    std::string plain = scrambler::kPlain;
    std::string scrambled = scrambler::kScrambled;
    ASSERT_EQ(plain.size(), 76u);
    ASSERT_EQ(scrambled.size(), 76u);
    EXPECT_EQ(std::set<char>(plain.begin(), plain.end()).size(), 76u) << "characters repeat";
    EXPECT_EQ(std::multiset<char>(plain.begin(), plain.end()),
              std::multiset<char>(scrambled.begin(), scrambled.end()));
    for (char c : plain) {
        EXPECT_TRUE(std::isgraph(static_cast<unsigned char>(c))) << int(c);
        EXPECT_NE(c, '\\') << "the line escape must stay readable after unscrambling";
    }
}

TEST(Scrambler, MapsArePermutationsThatKeepBlankNewlineAndNul) {
    std::set<int> images;
    for (int b = 0; b < 256; ++b) {
        auto c = static_cast<unsigned char>(b);
        unsigned char s = scrambler::scrambleByte(c);
        images.insert(s);
        EXPECT_EQ(scrambler::unscrambleByte(s), c) << b;
        EXPECT_EQ(scrambler::scrambleByte(scrambler::unscrambleByte(c)), c) << b;
        // The comparison works both ways: NUL stays NUL and no other byte becomes one, so a
        // scrambled C string keeps its length. The newline check below does the same for line
        // ends.
        EXPECT_EQ(s == 0, b == 0) << b;
        EXPECT_EQ(s == '\n', b == '\n') << b;
        // strchr also finds the terminator when asked for 0, so without the first test NUL would
        // count as part of the alphabet.
        bool inAlphabet = b != 0 && std::strchr(scrambler::kPlain, b) != nullptr;
        if (!inAlphabet) {
            EXPECT_EQ(s, c) << "byte outside the alphabet changed: " << b;
        }
    }
    EXPECT_EQ(images.size(), 256u);
    EXPECT_EQ(scrambler::scrambleByte(' '), ' ');
    EXPECT_EQ(scrambler::scrambleByte('\t'), '\t');
}

TEST(Scrambler, EveryByteValueRoundTripsThroughTheBufferForms) {
    char text[256];
    // The text holds 1 to 255 and then NUL, which fills 256 bytes exactly; the buffers below
    // therefore have no byte to spare.
    for (int i = 0; i < 255; ++i) text[i] = static_cast<char>(i + 1);
    text[255] = '\0';
    char scrambled[256];
    char back[256];
    ServerObject::initEncription();
    ASSERT_TRUE(ServerObject::encript(text, scrambled, sizeof scrambled));
    EXPECT_EQ(std::strlen(scrambled), 255u);
    EXPECT_NE(std::memcmp(text, scrambled, 256), 0);
    ASSERT_TRUE(ServerObject::decript(scrambled, back, sizeof back));
    EXPECT_EQ(std::memcmp(text, back, 256), 0);

    // In place, as callers may do.
    ASSERT_TRUE(ServerObject::encript(back, back, sizeof back));
    EXPECT_EQ(std::memcmp(back, scrambled, 256), 0);

    // A buffer one byte short is refused and left as it was.
    char small[255];
    std::memset(small, 'z', sizeof small);
    EXPECT_FALSE(ServerObject::encript(text, small, sizeof small));
    EXPECT_FALSE(ServerObject::decript(text, small, sizeof small));
    EXPECT_EQ(small[0], 'z');
    // A null text gives the empty string, so one byte for the terminator is enough.
    EXPECT_TRUE(ServerObject::encript(nullptr, small, 1));
    EXPECT_STREQ(small, "");
}

TEST(Scrambler, LineEscapeCases) {
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"insert into t values ('a')", "insert into t values ('a')"},
        {"a\nb", "a\\nb"},
        {"\n", "\\n"},
        {"back\\slash", "back\\\\slash"},
        {"\\n literally", "\\\\n literally"},
        {"ends\\", "ends\\\\"},
        {"\n\n\\\n", "\\n\\n\\\\\\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scrambler::escapeLine(c.text), c.escaped) << c.text;
        EXPECT_EQ(scrambler::unescapeLine(c.escaped), c.text) << c.escaped;
    }
    // Lines that no writer makes are read as they stand.
    EXPECT_EQ(scrambler::unescapeLine("a\\tb\\"), "a\\tb\\");
}

TEST(Scrambler, ScrambledLinesHoldNoNewlineAndGiveTheTextBack) {
    std::mt19937 rng(7);
    // Zero is left out because scrambling keeps NUL as it is, and the check for NUL in the line
    // would then fail.
    std::uniform_int_distribution<int> byte(1, 255);
    std::uniform_int_distribution<int> length(0, 300);
    for (int round = 0; round < 2000; ++round) {
        std::string text(static_cast<size_t>(length(rng)), ' ');
        for (char& c : text) {
            // Of the 255 picks, 36 are multiples of 7 and become newlines; 20 more are multiples
            // of 11 and become backslashes.
            int pick = byte(rng);
            // Weight the bytes the escape is about.
            c = pick % 7 == 0 ? '\n' : pick % 11 == 0 ? '\\' : static_cast<char>(pick);
        }
        std::string line = scrambler::scrambleLine(text);
        ASSERT_EQ(line.find('\n'), std::string::npos);
        ASSERT_EQ(line.find('\0'), std::string::npos);
        ASSERT_EQ(scrambler::unscrambleLine(line), text);
    }
}

} // namespace
} // namespace qv
