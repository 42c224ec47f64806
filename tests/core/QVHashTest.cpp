/*
 * Checks the hash table's growth, key comparison and ownership, and the chain nodes it is built
 * from. The kind strings given to the constructor decide how keys are compared and values kept:
 * text is copied and compared by content, objects by identity, and integers travel inside the
 * pointer-sized value. Inserting an existing key replaces its value, while a new key may trigger a
 * rebuild that must keep all entries reachable.
 */
#include "core/QVHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qv {
namespace {

TEST(QVHash, IntKeysRebuildOnThe47thKeyAndKeepEveryKey) {
    QVHash h("i", "i", 0);
    EXPECT_EQ(h.bucketCount(), 23);
    for (int32_t k = 0; k < 46; ++k) {
        int32_t v = k * 10;
        h.insertKey(&k, &v);
    }
    EXPECT_EQ(h.bucketCount(), 23);
    int32_t k46 = 46, v46 = 460;
    // 46 members are two per bucket for 23 buckets; the next new key makes the table grow to 95.
    h.insertKey(&k46, &v46);
    EXPECT_EQ(h.bucketCount(), 95);
    EXPECT_EQ(h.memberCount(), 47);
    for (int32_t k = 0; k <= 46; ++k) {
        // The integer is held in the returned pointer itself, so it is converted and must not be
        // dereferenced.
        EXPECT_EQ(reinterpret_cast<intptr_t>(h.valueForKey(&k)), k * 10) << k;
    }
}

TEST(QVHash, ReplacingAValueNeverRebuilds) {
    QVHash h("l", "l", 0);
    for (int32_t k = 0; k < 46; ++k) h.insertKey(&k, &k);
    for (int round = 0; round < 3; ++round) {
        for (int32_t k = 0; k < 46; ++k) {
            // The last round stores k + 2, so key 45 ends with 47. The table is at its limit of 46
            // members here, and a replacement counted as an insertion would make it grow.
            int32_t v = k + round;
            h.insertKey(&k, &v);
        }
    }
    EXPECT_EQ(h.bucketCount(), 23);
    EXPECT_EQ(h.memberCount(), 46);
    int32_t k = 45;
    EXPECT_EQ(reinterpret_cast<intptr_t>(h.valueForKey(&k)), 47);
}

TEST(QVHash, StringKeysAndValuesAreOwnedCopies) {
    QVHash h("*", "*", 5);
    char key[16] = "alpha";
    char value[16] = "one";
    h.insertKey(key, value);
    // Changing the caller's buffers after the insert shows that the table holds copies of both
    // texts.
    std::strcpy(key, "beta");
    std::strcpy(value, "two");
    EXPECT_EQ(h.valueForKey("beta"), nullptr);
    std::string other = "alpha";  // an equal text in another buffer
    EXPECT_STREQ(static_cast<const char*>(h.valueForKey(other.c_str())), "one");
    h.insertKey("alpha", "uno");
    EXPECT_STREQ(static_cast<const char*>(h.valueForKey("alpha")), "uno");
    // Many keys sharing one letter sum, so chains and rebuilds mix them.
    const char* anagrams[] = {"ab", "ba", "abc", "bca", "cab", "", "x"};
    for (const char* a : anagrams) h.insertKey(a, a);
    for (const char* a : anagrams) EXPECT_STREQ(static_cast<const char*>(h.valueForKey(a)), a);
    h.removeKey("ba");
    EXPECT_EQ(h.valueForKey("ba"), nullptr);
    EXPECT_STREQ(static_cast<const char*>(h.valueForKey("ab")), "ab");
    // "alpha" plus seven new keys, less the removed "ba", leaves 7.
    EXPECT_EQ(h.memberCount(), 7);
}

TEST(QVHash, ObjectKeysByIdentityAndRemoval) {
    struct O : QVObject {};
    O a, b, c;
    QVHash h("@");
    h.insertKey(&a, &b);
    h.insertKey(&b, &c);
    EXPECT_EQ(h.valueForKey(&a), &b);
    EXPECT_EQ(h.valueForKey(&c), nullptr);
    h.removeKey(&c);  // absent: nothing
    EXPECT_EQ(h.memberCount(), 2);
    h.removeKey(&a);
    EXPECT_EQ(h.valueForKey(&a), nullptr);
    EXPECT_EQ(h.valueForKey(&b), &c);
    EXPECT_EQ(h.memberCount(), 1);
    EXPECT_EQ(h.valueForKey(nullptr), nullptr);
}

TEST(QVHash, UnknownKindStoresButNeverFinds) {
    QVHash h("x", "i", 0);
    int32_t k = 3, v = 4;
    h.insertKey(&k, &v);
    h.insertKey(&k, &v);
    // Keys of an unknown kind never compare equal, so the second insert adds an entry instead of
    // replacing the first.
    EXPECT_EQ(h.memberCount(), 2);
    EXPECT_EQ(h.valueForKey(&k), nullptr);
}

TEST(QVHash, ManyKeysSurviveRepeatedRebuilds) {
    QVHash h("i", "i", 0);
    for (int32_t k = 0; k < 5000; k += 1) {
        int32_t v = 5000 - k;
        h.insertKey(&k, &v);
    }
    EXPECT_GT(h.bucketCount(), 2500);
    for (int32_t k = 0; k < 5000; k += 7) h.removeKey(&k);
    for (int32_t k = 0; k < 5000; ++k) {
        // Stored values run from 5000 down to 1, so 0 can only mean that the key is absent.
        intptr_t want = k % 7 == 0 ? 0 : 5000 - k;
        ASSERT_EQ(reinterpret_cast<intptr_t>(h.valueForKey(&k)), want) << k;
    }
}

TEST(QVHashValue, ChainsBreakIntoListInOrder) {
    QVHashValue* a = QVHashValue::newForKey(1, false, QVHashValue::valueWithCString("a"), true);
    QVHashValue* b = QVHashValue::newForKey(2, false, 0, false);
    a->setNext(b);
    EXPECT_TRUE(a->keyMatchesInt(1));
    QVList list;
    QVHashValue::breakChain(a, list);
    // Breaking the chain puts the nodes in the list in chain order and clears their links, so a no
    // longer leads to b.
    ASSERT_EQ(list.count(), 2u);
    EXPECT_EQ(list.objectAt(0), a);
    EXPECT_EQ(a->next(), nullptr);
    a->replaceValue(QVHashValue::valueWithCString("z"));
    EXPECT_STREQ(a->cstringValue(), "z");
    // The nodes were handed to the list, so a and b must not be used after this.
    list.freeObjects();
    EXPECT_EQ(QVHash::addLetters(""), 0);
    // Bytes are summed as unsigned: 255 + 1 = 256. As signed characters they would give 0.
    EXPECT_EQ(QVHash::addLetters("\xff\x01"), 256);
}

} // namespace
} // namespace qv
