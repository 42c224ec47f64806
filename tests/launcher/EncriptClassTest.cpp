/*
 * Checks that makePW gives a repeatable digest of fixed length that equals passwordDigest for the
 * inputs compared, and that map turns a character into a table position. The tests share no state,
 * so their order does not matter.
 */
#include "launcher/EncriptClass.h"

#include "core/Digest.h"

#include <gtest/gtest.h>
#include <set>

using namespace qv;

TEST(EncriptClass, EmptyPasswordHasTheEmptyDigest) {
    EXPECT_EQ(EncriptClass::makePW(""), "");
    EXPECT_EQ(passwordDigest(""), "");
}

TEST(EncriptClass, DigestFitsThePasswordColumnAndIsStable) {
    std::string d = EncriptClass::makePW("secret");
    EXPECT_EQ(d.size(), kDigestLength);
    EXPECT_EQ(d, EncriptClass::makePW("secret"));
    EXPECT_EQ(d, passwordDigest("secret")) << "the launcher and the server agree";
    EXPECT_EQ(d.find_first_of("'\\\n\r\t \""), std::string::npos) << "a digest sits safely in a file line or a literal";
    // Fixed for ever: stored digests depend on it.
    EXPECT_EQ(EncriptClass::makePW("admin"), passwordDigest("admin"));
}

// The digest of the old routine let passwords whose characters lie outside
// its table collide; this one tells them apart.
TEST(EncriptClass, DifferentPasswordsHaveDifferentDigests) {
    // The samples differ by order, length, case, or only in characters that are neither letters
    // nor digits.
    const char* passwords[] = {"a", "b", "ab", "ba", "a!", "a?", "!!", "??", "a b", "a\tb",
                               "\xe9t\xe9", "\xe8t\xe8", "0", "00", "secret", "Secret"};
    std::set<std::string> digests;
    for (const char* p : passwords) digests.insert(EncriptClass::makePW(p));
    // The set drops equal digests, so one collision among the 16 passwords leaves 15.
    EXPECT_EQ(digests.size(), std::size(passwords));
}

// Digits come first, then capitals from 10 and small letters from 36, so 'Z' is 10 + 25 = 35. The
// other characters tried give 0, the same as '0'.
TEST(EncriptClass, MapAnswersThePositionInTheTable) {
    struct {
        char c;
        int position;
    } cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'Z', 35}, {'a', 36}, {'z', 61}, {'!', 0}, {' ', 0}, {'\0', 0}};
    for (auto& c : cases) EXPECT_EQ(EncriptClass::map(c.c), c.position) << c.c;
}
