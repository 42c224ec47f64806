// The open-addressing key table against a standard map: random inserts,
// replacements and erases (present and absent keys) over key sets that
// collide in different ways, through growth; every key answered after each
// round, so an erase that breaks a probe run shows at once.
#include "storage/KeyTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qv {
namespace {

struct Thing {
    int id;
};

TEST(KeyTableTest, AnswersWhatAMapAnswersThroughInsertsAndErases) {
    struct Shape {
        const char* what;
        int32_t spread;  // keys drawn below this
        int32_t stride;  // then multiplied by this
    };
    const Shape shapes[] = {
        {"dense consecutive keys", 3000, 1},
        {"keys sharing their low bits", 3000, 1 << 16},
        {"few keys, many repeats", 40, 7},
        {"the whole range", INT32_MAX / 2, 2},
    };
    std::vector<Thing> things(64);
    for (int i = 0; i < 64; ++i) things[static_cast<size_t>(i)].id = i;
    for (const Shape& shape : shapes) {
        std::mt19937 random(7);
        KeyTable<Thing> table;
        std::unordered_map<int32_t, Thing*> model;
        std::vector<int32_t> drawn;
        for (int round = 0; round < 40; ++round) {
            for (int step = 0; step < 200; ++step) {
                const int32_t key = static_cast<int32_t>(static_cast<int64_t>(random() % static_cast<uint32_t>(shape.spread)) *
                                                         shape.stride % INT32_MAX);
                drawn.push_back(key);
                // Inserts outweigh erases in early rounds, erases later ones.
                if (static_cast<int>(random() % 40) > round) {
                    Thing* t = &things[random() % things.size()];
                    table.insert(key, t);
                    model[key] = t;
                } else {
                    const int32_t gone = drawn[random() % drawn.size()];
                    table.erase(gone);
                    model.erase(gone);
                }
            }
            ASSERT_EQ(table.count(), model.size()) << shape.what << " round " << round;
            for (int32_t key : drawn) {
                auto it = model.find(key);
                ASSERT_EQ(table.find(key), it == model.end() ? nullptr : it->second) << shape.what << " key " << key;
            }
        }
    }
}

// Looks without the owner's mutex while another thread changes the table
// under it (inserts through growth, erases that shift runs back): key k is
// only ever entered with thing k, so an answer that stands (the count did
// not move) must be thing k or nothing, and a key the changer never drops
// must be found whenever the look stands. A torn look (one slot's key, the
// next slot's object) or a read of an outgrown array shows here, and under
// ThreadSanitizer as a race.
TEST(KeyTableTest, LooksWithoutTheMutexAnswerOnlyWhatTheTableHeld) {
    constexpr int32_t kKeys = 4096;
    constexpr int32_t kKept = 64;  // keys 0..63 stay entered throughout
    std::vector<Thing> things(kKeys);
    for (int32_t i = 0; i < kKeys; ++i) things[static_cast<size_t>(i)].id = i;
    KeyTable<Thing> table;
    std::mutex owner;
    for (int32_t k = 0; k < kKept; ++k) table.insert(k, &things[static_cast<size_t>(k)]);

    // One thread first: every change, growth included, voids a look begun
    // before it; a look with no change between stands, and so does one
    // across an erase of an absent key, which changes nothing.
    struct Step {
        const char* what;
        void (*change)(KeyTable<Thing>&, Thing*);
        bool stands;
    };
    const Step steps[] = {
        {"nothing", [](KeyTable<Thing>&, Thing*) {}, true},
        {"insert", [](KeyTable<Thing>& t, Thing* x) { t.insert(kKeys + 1, x); }, false},
        {"replace", [](KeyTable<Thing>& t, Thing* x) { t.insert(kKeys + 1, x); }, false},
        {"erase", [](KeyTable<Thing>& t, Thing*) { t.erase(kKeys + 1); }, false},
        {"erase of an absent key", [](KeyTable<Thing>& t, Thing*) { t.erase(kKeys + 1); }, true},
        {"growth", [](KeyTable<Thing>& t, Thing* x) { for (int32_t k = 0; k < 200; ++k) t.insert(kKeys + 2 + k, x); }, false},
    };
    for (const Step& step : steps) {
        uint32_t seen = 0;
        ASSERT_TRUE(table.readBegin(&seen)) << step.what;
        step.change(table, &things[0]);
        EXPECT_EQ(table.unchangedSince(seen), step.stands) << step.what;
    }
    for (int32_t k = 0; k < 200; ++k) table.erase(kKeys + 2 + k);

    std::atomic<bool> done{false};
    std::atomic<long> wrong{0}, missed{0}, stood{0};
    auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!done.load(std::memory_order_relaxed)) {
            const int32_t key = static_cast<int32_t>(random() % kKeys);
            uint32_t seen = 0;
            if (!table.readBegin(&seen)) continue;
            Thing* found = table.findShared(key);
            if (!table.unchangedSince(seen)) continue;
            ++stood;
            if (found && found->id != key) ++wrong;
            if (!found && key < kKept) ++missed;
        }
    };
    std::vector<std::thread> readers;
    for (unsigned r = 0; r < 3; ++r) readers.emplace_back(reader, 40 + r);

    std::mt19937 random(5);
    for (int round = 0; round < 6; ++round) {
        for (int32_t k = kKept; k < kKeys; ++k) {
            std::lock_guard guard(owner);
            table.insert(k, &things[static_cast<size_t>(k)]);
        }
        for (int32_t i = 0; i < 3 * kKeys; ++i) {
            const int32_t k = kKept + static_cast<int32_t>(random() % (kKeys - kKept));
            std::lock_guard guard(owner);
            if (random() % 2) table.erase(k);
            else table.insert(k, &things[static_cast<size_t>(k)]);
        }
    }
    done.store(true);
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(missed.load(), 0);
    EXPECT_GT(stood.load(), 0);
    for (int32_t k = 0; k < kKept; ++k) EXPECT_EQ(table.find(k), &things[static_cast<size_t>(k)]);
}

// A held table refuses every look from the hold on (readBegin false) and
// voids every look begun before it, whatever changes it holds or none;
// holds nest and count as one; once the last goes, looks stand again.
TEST(KeyTableTest, AHoldVoidsEveryLookThatOverlapsIt) {
    std::vector<Thing> things(8);
    for (int32_t i = 0; i < 8; ++i) things[static_cast<size_t>(i)].id = i;
    KeyTable<Thing> table;
    table.insert(1, &things[1]);
    struct Case {
        const char* what;
        int holds;
        bool change;
    };
    for (const Case c : {Case{"a hold with no change", 1, false}, Case{"a hold with changes", 1, true},
                         Case{"nested holds with changes", 3, true}}) {
        SCOPED_TRACE(c.what);
        uint32_t before = 0;
        ASSERT_TRUE(table.readBegin(&before));
        for (int h = 0; h < c.holds; ++h) table.holdChanges();
        uint32_t during = 0;
        EXPECT_FALSE(table.readBegin(&during));
        if (c.change) {
            table.insert(2, &things[2]);
            uint32_t inside = 0;
            EXPECT_FALSE(table.readBegin(&inside));  // a change inside keeps the count odd
            table.erase(2);
            EXPECT_FALSE(table.readBegin(&inside));
        }
        for (int h = 0; h < c.holds; ++h) {
            EXPECT_FALSE(table.unchangedSince(before));
            uint32_t still = 0;
            EXPECT_FALSE(table.readBegin(&still)) << h;
            table.releaseChanges();
        }
        EXPECT_FALSE(table.unchangedSince(before));
        uint32_t after = 0;
        ASSERT_TRUE(table.readBegin(&after));
        EXPECT_EQ(table.findShared(1), &things[1]);
        EXPECT_EQ(table.findShared(2), nullptr);
        EXPECT_TRUE(table.unchangedSince(after));
    }
}

// A reservation keeps every entry (it moves them as growth does), voids a
// look it overlaps when it makes a new array, changes nothing when there is
// room already, and the table then fills and empties as usual.
TEST(KeyTableTest, AReservationKeepsEveryEntryAndVoidsTheLooksItOverlaps) {
    std::vector<Thing> things(16);
    for (int32_t i = 0; i < 16; ++i) things[static_cast<size_t>(i)].id = i;
    struct Case {
        const char* what;
        int32_t before;    // entries made first
        size_t reserved;   // then room asked for
        bool grows;        // whether that makes a new array
        int32_t after;     // entries then made in all
    };
    for (const Case c : {Case{"an empty table", 0, 5000, true, 5000}, Case{"a table half full", 700, 9000, true, 9000},
                         Case{"room there already", 700, 10, false, 2000},
                         Case{"less room than it will take", 100, 300, true, 6000}}) {
        SCOPED_TRACE(c.what);
        KeyTable<Thing> table;
        for (int32_t k = 0; k < c.before; ++k) table.insert(3 * k, &things[static_cast<size_t>(k % 16)]);
        uint32_t seen = 0;
        ASSERT_TRUE(table.readBegin(&seen));
        table.reserve(c.reserved);
        EXPECT_EQ(table.unchangedSince(seen), !c.grows);
        ASSERT_EQ(table.count(), static_cast<size_t>(c.before));
        for (int32_t k = 0; k < c.before; ++k) {
            ASSERT_EQ(table.find(3 * k), &things[static_cast<size_t>(k % 16)]) << k;
            ASSERT_EQ(table.findShared(3 * k), &things[static_cast<size_t>(k % 16)]) << k;
        }
        for (int32_t k = c.before; k < c.after; ++k) table.insert(3 * k, &things[static_cast<size_t>(k % 16)]);
        for (int32_t k = 0; k < c.after; k += 2) table.erase(3 * k);
        EXPECT_EQ(table.count(), static_cast<size_t>(c.after / 2));
        for (int32_t k = 0; k < c.after; ++k) {
            ASSERT_EQ(table.find(3 * k), k % 2 ? &things[static_cast<size_t>(k % 16)] : nullptr) << k;
            ASSERT_EQ(table.find(3 * k + 1), nullptr) << k;
        }
    }
}

} // namespace
} // namespace qv
