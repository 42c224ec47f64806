#include "core/SoundsLike.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

std::string codeOf(const char* word) {
    char code[5];
    return soundexCode(word, code) ? std::string(code) : std::string("(none)");
}

TEST(SoundsLike, CodeTable) {
    const struct {
        const char* word;
        const char* code;
    } cases[] = {
        {"Robert", "r163"},
        {"Rupert", "r163"},
        {"ROBERT", "r163"},
        {"Knight", "n230"},   // kn reads as n
        {"Phone", "f500"},    // ph reads as f
        {"Psycho", "s200"},   // ps reads as s
        {"Cerny", "s500"},    // cer reads as s
        {"Circle", "s240"},   // cir reads as s, refined inside the word too
        {"Mercer", "m620"},
        {"Shepherd", "s163"},
        {"Acknowledge", "a254"},
        {"Tymczak", "t520"},  // z and k repeat 2 across vowels: dropped
        {"Ashcraft", "a261"}, // h is skipped, so c repeats s
        {"Lloyd", "l430"},    // the first digit is never dropped
        {"Pfister", "p123"},
        {"a", "a000"},
        {"R2D2", "r300"},     // digits are skipped as non-letters
        {"1abc", "1120"},     // a first character that is no letter stands for itself
        {"R\xe9" "bert", "r163"},
        {"", "(none)"},
        {nullptr, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word == nullptr ? "(null)" : c.word);
        EXPECT_EQ(codeOf(c.word), c.code);
    }
}

TEST(SoundsLike, CompareWords) {
    EXPECT_TRUE(soundexCompare("Robert", "Rupert"));
    EXPECT_TRUE(soundexCompare("robert", "RUPERT"));
    EXPECT_FALSE(soundexCompare("Robert", "Rubin"));
    EXPECT_TRUE(soundexCompare("Knight", "night"));
    EXPECT_FALSE(soundexCompare("Knight", "Kite"));
    EXPECT_FALSE(soundexCompare("", ""));
    EXPECT_FALSE(soundexCompare("a", ""));
    EXPECT_FALSE(soundexCompare("", "a"));
    EXPECT_FALSE(soundexCompare(nullptr, "a"));
}

// Nothing passes from one word to the next: Todd's first digit 3 is kept
// although the word before ended on 3.
TEST(SoundsLike, WordsAreIndependent) {
    EXPECT_EQ(codeOf("Robert"), "r163");
    EXPECT_EQ(codeOf("Todd"), "t300");
    EXPECT_TRUE(soundexCompare("Robert", "Rupert"));
    EXPECT_TRUE(soundexCompare("Todd", "Tod"));
    EXPECT_FALSE(soundexCompare("Tod", "T"));
}

TEST(SoundsLike, StepsMoveThePosition) {
    enum Step { Refine, NextCh };
    const struct {
        Step step;
        const char* word;
        char result;
        int moved;  // characters the position moves on
    } cases[] = {
        {Refine, "Knight", 'n', 2},
        {Refine, "CIRcus", 's', 3},
        {Refine, "ce", 'c', 1},      // cer cut short: c stands for itself
        {Refine, "", '\0', 0},
        {NextCh, "aeiou-", '0', 6},  // the end: the position stays there
        {NextCh, "", '0', 0},
        {NextCh, "oph!l", '1', 3},   // ph refined inside the word
        {NextCh, "hmm", '5', 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const char* p = c.word;
        EXPECT_EQ(c.step == Refine ? refineSound(&p) : getnextch(&p), c.result);
        EXPECT_EQ(p, c.word + c.moved);
    }

    const char* p = "bpfl";
    char previous = '\0';
    EXPECT_EQ(getnext(&p, &previous), '1');
    EXPECT_EQ(getnext(&p, &previous), '4');
    EXPECT_EQ(previous, '4');
    EXPECT_EQ(getnext(&p, &previous), '0');
    EXPECT_EQ(getnext(&p, &previous), '0');
}

} // namespace
} // namespace qv
