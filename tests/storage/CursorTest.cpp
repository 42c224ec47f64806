/*
 * Checks the two ways of reading stored records one at a time: by position in a list of keys, and
 * with a cursor over such a list or over a whole table. Both keep just the record answered last
 * locked, and moving on, reaching the end or freeing the reader lets it go. The tests make this
 * visible by adding up the reference counts of the buffered pages, which must be 1 during a read
 * and 0 afterwards.
 */
#include "storage/XQEnumerator.h"
#include "storage/XQList.h"
#include "StorageFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

using qvtest::deleteRecord;
using qvtest::holdsTestRecord;
using qvtest::insertRecord;
using qvtest::StoredTable;
using qvtest::testRecordSize;

// Records spread over several data pages (about 20 a page).
void fill(StoredTable& t, int n) {
    for (int i = 0; i < n; ++i) insertRecord(t, testRecordSize(900));
}

// The locks held on the table's buffered pages, all pages together.
int32_t pinsOf(StoredTable& t) {
    int32_t pins = 0;
    for (int32_t p = 0; p < t.pager->maxPage(); ++p) {
        // A page that is not in the buffer answers null and adds nothing to the sum.
        if (DataPage* page = t.pager->bufferedPage(p)) pins += page->referenceCount();
    }
    return pins;
}

std::vector<int32_t> keysOf(XQList& list) {
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < list.count(); ++i) keys.push_back(list.locationAt(i));
    return keys;
}

TEST(XQList, HoldsOnlyTheRecordAnsweredLastAndFreeingReleasesIt) {
    StoredTable t("xqlist");
    fill(t, 60);
    Ref<XQList> list = make<XQList>();
    list->setMap(t.list.get());
    for (int32_t key : {3, 25, 50, 59}) list->addLocation(key);

    staticRecord* second = list->objectAt(2);
    ASSERT_TRUE(second);
    EXPECT_TRUE(holdsTestRecord(second, 50));
    EXPECT_EQ(pinsOf(t), 1);
    staticRecord* third = list->objectAt(3);
    ASSERT_TRUE(third);
    EXPECT_FALSE(second->isLocked());
    EXPECT_TRUE(third->isLocked());
    EXPECT_EQ(pinsOf(t), 1);
    // The list has four keys, so position 4 is past the end: the answer is null, and the record
    // held before is released all the same.
    EXPECT_EQ(list->objectAt(4), nullptr);
    EXPECT_EQ(pinsOf(t), 0);

    list->objectAt(1);
    EXPECT_EQ(list->locationAt(0), 3);  // reading a key lets the record go too
    EXPECT_EQ(pinsOf(t), 0);
    list->objectAt(0);
    list.reset();
    EXPECT_EQ(pinsOf(t), 0);
}

TEST(XQList, KeySetAdditionsAndIntersection) {
    XQList list;
    EXPECT_EQ(list.addLocation(-1), nullptr);
    EXPECT_EQ(list.addLocationIfAbsent(-1), nullptr);
    for (int32_t key : {5, 7, 9}) ASSERT_EQ(list.addLocation(key), &list);
    EXPECT_EQ(list.addLocationIfAbsent(7), nullptr);
    EXPECT_EQ(list.count(), 3);
    // Unlike addLocationIfAbsent, addLocation accepts a key that is already there, so 7 appears
    // twice.
    EXPECT_EQ(list.addLocation(7), &list);
    EXPECT_EQ(keysOf(list), (std::vector<int32_t>{5, 7, 9, 7}));
    EXPECT_EQ(list.addLocationIfAbsent(11), &list);
    EXPECT_TRUE(list.isInList(11));
    EXPECT_FALSE(list.isInList(-1));
    EXPECT_FALSE(list.isInList(6));

    XQList a;
    for (int32_t key : {5, 7, 9}) a.addLocation(key);
    XQList b;
    for (int32_t key : {9, 5}) b.addLocation(key);
    // Without this call a key set left stale by the intersection would go unnoticed, as 7 must be
    // missing from both the keys and the set afterwards. The result keeps the order of a (5, 9),
    // not that of b (9, 5).
    a.isInList(7);  // the key set exists before the intersection
    a.intersectWith(&b);
    EXPECT_EQ(keysOf(a), (std::vector<int32_t>{5, 9}));
    EXPECT_FALSE(a.isInList(7));
    EXPECT_TRUE(a.isInList(9));
    a.empty();
    EXPECT_EQ(a.count(), 0);
    EXPECT_FALSE(a.isInList(5));
    EXPECT_EQ(a.locationAt(0), -1);
}

// Key 8 is deleted but still in the list, so count answers 3 while the walk gives record 4 and
// then ends; record 6 behind the gap is not reached.
TEST(XQListEnumerator, WalksTheListAndEndsAtTheFirstKeyWithoutRecord) {
    StoredTable t("listcursor");
    fill(t, 10);
    ASSERT_TRUE(deleteRecord(t, 8));
    Ref<XQList> list = make<XQList>();
    list->setMap(t.list.get());
    list->addLocation(4);
    list->addLocation(8);
    list->addLocation(6);
    Ref<XQEnumerator> cursor = XQEnumerator::startEnumerationFor(list.get());
    ASSERT_TRUE(dynamic_cast<XQListEnumerator*>(cursor.get()));
    EXPECT_EQ(cursor->count(), 3);
    staticRecord* rec = cursor->nextObject();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(holdsTestRecord(rec, 4));
    EXPECT_EQ(rec->lockCountHeld(), 2u);  // the list's and the cursor's
    EXPECT_EQ(pinsOf(t), 1);
    EXPECT_EQ(cursor->nextObject(), nullptr);
    EXPECT_EQ(pinsOf(t), 0);
    cursor.reset();
    list.reset();
    EXPECT_EQ(pinsOf(t), 0);
}

TEST(XQEnumerator, WalksEveryLiveRecordInKeyOrderHoldingOneLock) {
    StoredTable t("tablecursor");
    fill(t, 80);
    // The gaps lie at both ends and in the middle: 80 records less 5 leave 75, the first live key
    // is 3 and the last is 78.
    for (int32_t key : {0, 1, 2, 40, 79}) ASSERT_TRUE(deleteRecord(t, key));
    Ref<XQEnumerator> cursor = XQEnumerator::startEnumerationFor(static_cast<QVObject*>(t.list.get()));
    ASSERT_TRUE(cursor);
    EXPECT_FALSE(dynamic_cast<XQListEnumerator*>(cursor.get()));
    EXPECT_EQ(cursor->count(), 75);
    std::vector<int32_t> seen;
    staticRecord* previous = nullptr;
    while (staticRecord* rec = cursor->nextObject()) {
        if (previous) {
            EXPECT_FALSE(previous->isLocked());
        }
        EXPECT_EQ(pinsOf(t), 1);
        EXPECT_TRUE(holdsTestRecord(rec, rec->keyNumber()));
        seen.push_back(rec->keyNumber());
        previous = rec;
    }
    EXPECT_EQ(pinsOf(t), 0);
    ASSERT_EQ(seen.size(), 75u);
    EXPECT_EQ(seen.front(), 3);
    EXPECT_EQ(seen.back(), 78);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
    EXPECT_EQ(cursor->nextObject(), nullptr);

    // Freeing a cursor in the middle of a walk lets its record go.
    Ref<XQEnumerator> partial = XQEnumerator::startEnumerationFor(t.list.get());
    ASSERT_TRUE(partial->nextObject());
    EXPECT_EQ(pinsOf(t), 1);
    partial.reset();
    EXPECT_EQ(pinsOf(t), 0);
    // A stored table is not something a cursor can walk, so the answer is null.
    EXPECT_FALSE(XQEnumerator::startEnumerationFor(static_cast<QVObject*>(&t.table)));
}

} // namespace
} // namespace qv
