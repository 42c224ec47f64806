#include "core/QVList.h"
#include "core/QVStorage.h"

#include <gtest/gtest.h>

#include <string>

#include <vector>

namespace qv {
namespace {

std::vector<int> contents(const QVStorage& s) {
    std::vector<int> out;
    for (uint32_t i = 0; i < s.count(); ++i) out.push_back(*static_cast<int*>(s.elementAt(i)));
    return out;
}

TEST(QVStorage, GrowsToTwiceCapacityPlusOne) {
    QVStorage s(0, sizeof(int));
    std::vector<uint32_t> capacities;
    capacities.push_back(s.capacity());
    for (int i = 0; i < 8; ++i) {
        s.addElement(&i);
        capacities.push_back(s.capacity());
    }
    // A count of 0 reserves one slot; then 1 -> 3 -> 7 -> 15 as each fills.
    EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 1, 3, 3, 7, 7, 7, 7, 15}));
    EXPECT_EQ(contents(s), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// A count read from a damaged file (a record list's two billion records)
// reserves no more than the bound; the array still grows past it on demand.
TEST(QVStorage, ACreationCountIsAHintWithABound) {
    QVStorage huge(UINT32_MAX - 1, 11);
    EXPECT_EQ(huge.capacity(), QVStorage::kMaxInitialBytes / 11);
    QVStorage fits(1000, 11);
    EXPECT_EQ(fits.capacity(), 1000u);
    QVStorage small(3, 4);
    for (int32_t i = 0; i < 100; ++i) small.addElement(&i);
    EXPECT_EQ(*static_cast<int32_t*>(small.elementAt(99)), 99);
    QVStorage none(0, 0);
    EXPECT_EQ(none.capacity(), 1u);
}

TEST(QVStorage, EndOfArrayIsOutOfRange) {
    QVStorage s(4, sizeof(int));
    for (int v : {10, 20, 30}) s.addElement(&v);
    EXPECT_EQ(s.elementAt(3), nullptr);
    int x = 99;
    s.replaceElementAt(3, &x);
    s.removeElementAt(3);
    EXPECT_EQ(contents(s), (std::vector<int>{10, 20, 30}));
}

TEST(QVStorage, InsertAndRemoveMoveTheRest) {
    struct Case {
        const char* name;
        std::vector<int> start;
        int op;  // 0 insert, 1 remove
        uint32_t index;
        std::vector<int> expected;
    } cases[] = {
        {"insert at count appends", {1, 2, 3}, 0, 3, {1, 2, 3, 9}},
        {"insert past count appends", {1, 2, 3}, 0, 50, {1, 2, 3, 9}},
        {"insert at 0 into full", {1, 2, 3}, 0, 0, {9, 1, 2, 3}},
        {"insert in the middle", {1, 2, 3}, 0, 1, {1, 9, 2, 3}},
        {"remove last", {1, 2, 3}, 1, 2, {1, 2}},
        {"remove first", {1, 2, 3, 4}, 1, 0, {2, 3, 4}},
        {"remove only", {5}, 1, 0, {}},
    };
    for (const Case& c : cases) {
        // Sized exactly so that inserting must grow first.
        QVStorage s(static_cast<uint32_t>(c.start.size()), sizeof(int));
        for (int v : c.start) s.addElement(&v);
        int nine = 9;
        if (c.op == 0) s.insertElement(&nine, c.index);
        else s.removeElementAt(c.index);
        EXPECT_EQ(contents(s), c.expected) << c.name;
    }
}

TEST(QVStorage, LargeElementsCopiedByValueAndEmptyKeepsBlock) {
    struct Rec { char bytes[30]; };
    QVStorage s(0, sizeof(Rec));
    Rec r{};
    for (int i = 0; i < 20; ++i) {
        r.bytes[0] = static_cast<char>(i);
        r.bytes[29] = static_cast<char>(100 + i);
        s.addElement(&r);
    }
    r.bytes[0] = 77;  // the caller's copy changes, the stored one does not
    EXPECT_EQ(static_cast<Rec*>(s.elementAt(0))->bytes[0], 0);
    EXPECT_EQ(static_cast<Rec*>(s.elementAt(19))->bytes[29], 119);
    uint32_t cap = s.capacity();
    s.empty();
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.capacity(), cap);
    s.setAvailableCapacity(2);  // never shrinks
    EXPECT_EQ(s.capacity(), cap);
}

// An object that counts its own destruction.
struct Probe : QVObject {
    explicit Probe(int* gone, const char* name = "", std::vector<std::string>* calls = nullptr)
        : gone(gone), name(name), calls(calls) {}
    ~Probe() override { ++*gone; }
    void add(int n) {
        total += n;
        if (calls) calls->push_back(name);
    }
    int* gone;
    const char* name;
    std::vector<std::string>* calls;
    int total = 0;
};

TEST(QVList, DoesNotOwnUntilFreeObjects) {
    int gone = 0;
    auto* a = new Probe(&gone);
    auto* b = new Probe(&gone);
    {
        QVList list;
        list.addObject(a);
        list.addObject(b);
        EXPECT_EQ(list.removeObjectAt(0), a);
        EXPECT_EQ(list.count(), 1u);
    }
    EXPECT_EQ(gone, 0);  // the list went, its objects stayed
    QVList list;
    list.addObject(a);
    list.addObject(b);
    b->retain();
    list.freeObjects();
    EXPECT_EQ(gone, 1);  // a had one reference; b keeps ours
    EXPECT_EQ(list.count(), 0u);
    b->release();
    EXPECT_EQ(gone, 2);
}

TEST(QVList, LookupsAndRemovals) {
    int gone = 0;
    Probe a(&gone), b(&gone), c(&gone), absent(&gone);
    QVList list;
    list.addObject(&a);
    list.addObject(&b);
    list.insertObject(&c, 0);  // c a b
    EXPECT_EQ(list.indexOf(&a), 1);
    EXPECT_EQ(list.indexOf(&absent), -1);
    EXPECT_EQ(list.objectAt(3), nullptr);
    EXPECT_EQ(list.removeObjectAt(static_cast<uint32_t>(-1)), nullptr);
    EXPECT_EQ(list.removeObjectAt(3), nullptr);

    EXPECT_EQ(list.removeListObject(&absent), &absent);
    EXPECT_EQ(list.count(), 3u);
    EXPECT_FALSE(list.replaceObject(&absent, &b));
    EXPECT_TRUE(list.replaceObject(&c, &absent));  // absent a b
    EXPECT_EQ(list.objectAt(0), &absent);
    EXPECT_TRUE(list.replaceObjectAt(7, &c));       // nothing past the end
    EXPECT_EQ(list.count(), 3u);

    EXPECT_EQ(list.removeLastObject(), &b);
    EXPECT_EQ(list.removeListObject(&absent), &absent);
    EXPECT_EQ(list.removeLastObject(), &a);
    EXPECT_EQ(list.removeLastObject(), nullptr);
}

// Batches of every size, into an empty list and after single appends: the
// objects land in order after what was there, the room growing as single
// appends would grow it or at once to what a large batch needs.
TEST(QVList, AddObjectsAppendsBatchesInOrder) {
    int gone = 0;
    std::vector<Probe*> probes;
    for (int i = 0; i < 40; ++i) probes.push_back(new Probe(&gone));
    std::vector<QVObject*> all(probes.begin(), probes.end());
    struct Case {
        uint32_t initial;
        std::vector<uint32_t> batches;  // 0: one addObject
        uint32_t capacity;
    };
    const Case cases[] = {
        {1, {}, 1},
        {1, {0}, 1},
        {1, {0, 1}, 3},            // 1 -> 3, as addObject
        {1, {5}, 5},               // twice plus one is 3: grows to what it needs
        {4, {3, 1}, 4},            // fits exactly
        {4, {3, 0, 2}, 9},         // 4 -> 9
        {2, {0, 0, 0, 7, 0, 20}, 31},
        {16, {40}, 40},
    };
    for (const Case& c : cases) {
        QVList list(c.initial);
        uint32_t next = 0;
        for (uint32_t n : c.batches) {
            if (n == 0) {
                list.addObject(all[next++]);
            } else {
                list.addObjects(all.data() + next, n);
                next += n;
            }
        }
        ASSERT_EQ(list.count(), next);
        for (uint32_t i = 0; i < next; ++i) EXPECT_EQ(list.objectAt(i), all[i]) << i;
        EXPECT_EQ(list.capacity(), c.capacity) << c.batches.size();
    }
    for (Probe* p : probes) p->release();
    EXPECT_EQ(gone, 40);
}

TEST(QVList, MakeObjectsPerformInOrder) {
    int gone = 0;
    std::vector<std::string> calls;
    Probe a(&gone, "a", &calls), b(&gone, "b", &calls), c(&gone, "c", &calls);
    QVList list(2);
    list.addObject(&a);
    list.addObject(&b);
    list.addObject(&c);
    list.addObject(&a);
    list.makeObjectsPerform(&Probe::add, 5);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c", "a"}));
    EXPECT_EQ(a.total, 10);
    EXPECT_EQ(b.total, 5);
}

TEST(Ref, RetainsAndReleasesByScope) {
    int gone = 0;
    {
        Ref<Probe> p = make<Probe>(&gone);
        EXPECT_EQ(p->retainCount(), 1);
        {
            Ref<Probe> q = p;
            EXPECT_EQ(p->retainCount(), 2);
            Ref<QVObject> base = std::move(q);
            EXPECT_EQ(p->retainCount(), 2);
        }
        EXPECT_EQ(p->retainCount(), 1);
        QVList list;
        list.addObject(p.detach());  // the list's owner frees it
        list.freeObjects();
    }
    EXPECT_EQ(gone, 1);
}

} // namespace
} // namespace qv
