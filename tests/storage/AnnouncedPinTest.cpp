// Record locks announced in the locking thread's slots, the counted locks
// they fall back to, and the recycle that must see both. Threaded: run
// under ThreadSanitizer as well (the tsan preset).
#include "storage/StaticRecordPins.h"
#include "StorageFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace qv {
namespace {

using qvtest::holdsTestRecord;
using qvtest::insertRecord;
using qvtest::StoredTable;
using qvtest::testRecordSize;

// The first pins of a thread are announced; more than its slots hold, and
// a second pin of an object it announces, are counted. Every kind counts
// as one pin of the page, and whichever lock goes first, the page stays
// until the last: a recycle meanwhile unbinds only the objects behind the
// last locked one and binds an announced one again.
TEST(AnnouncedPins, PinsPastTheSlotsAndSecondPinsAreCounted) {
    StoredTable t("slots");
    constexpr int kRecords = pins::kSlots + 3;
    for (int32_t k = 0; k < kRecords; ++k) ASSERT_EQ(insertRecord(t, testRecordSize(40)), k);
    std::vector<staticRecord*> held;
    for (int32_t k = 0; k < kRecords; ++k) {
        held.push_back(t.list->findRecord(k));
        ASSERT_TRUE(held.back());
        EXPECT_EQ(pins::countAnnounced(held.back()), k < pins::kSlots ? 1u : 0u) << k;
        EXPECT_EQ(held.back()->lockCountHeld(), 1u) << k;
    }
    DataPage* page = held[0]->dataPage();
    EXPECT_EQ(page->referenceCount(), kRecords);
    ASSERT_TRUE(held[1]->lock());  // announced already: counted
    EXPECT_EQ(pins::countAnnounced(held[1]), 1u);
    EXPECT_EQ(held[1]->lockCountHeld(), 2u);

    // Counted ones first, then the announced ones, the doubly held one
    // last: the count of pins follows each unlock.
    for (int32_t k = kRecords - 1; k >= 2; --k) held[k]->unlock();
    held[0]->unlock();
    EXPECT_EQ(page->referenceCount(), 1);
    held[1]->unlock();
    EXPECT_EQ(held[1]->lockCountHeld(), 1u);
    EXPECT_EQ(pins::countAnnounced(held[1]), 0u);  // the announcement went first

    EXPECT_FALSE(page->freeRecordObjects(t.pager.get()));
    EXPECT_TRUE(holdsTestRecord(held[1], 1));
    EXPECT_EQ(t.list->liveRecord(1), held[1]);
    EXPECT_EQ(t.list->liveRecord(kRecords - 1), nullptr);

    // Announced this time, and kept by the recycle's scan of the slots.
    held[1]->unlock();
    ASSERT_EQ(t.list->findRecord(1), held[1]);
    EXPECT_EQ(pins::countAnnounced(held[1]), 1u);
    EXPECT_FALSE(page->freeRecordObjects(t.pager.get()));
    EXPECT_EQ(t.list->liveRecord(1), held[1]);
    EXPECT_EQ(held[1]->lockCountHeld(), 1u);
    ASSERT_TRUE(held[1]->lock());  // bound again: it can be locked
    held[1]->unlock();
    held[1]->unlock();
    EXPECT_EQ(page->referenceCount(), 0);
    EXPECT_TRUE(page->freeRecordObjects(t.pager.get()));
    EXPECT_EQ(t.list->liveRecord(1), nullptr);
}

// A pin taken on one thread and given back on another, and one still held
// when its thread ends: each stays one pin until given back, and no slot
// names the object once it is.
TEST(AnnouncedPins, APinMayOutliveItsThreadOrBeGivenBackByAnother) {
    StoredTable t("handover");
    ASSERT_EQ(insertRecord(t, testRecordSize(40)), 0);
    ASSERT_EQ(insertRecord(t, testRecordSize(40)), 1);
    DataPage* page = nullptr;

    struct Case {
        const char* what;
        bool threadEndsFirst;
    };
    for (const Case c : {Case{"given back while its thread waits", false}, Case{"held past its thread's end", true}}) {
        SCOPED_TRACE(c.what);
        std::promise<staticRecord*> pinned;
        std::promise<void> givenBack;
        std::thread holder([&] {
            staticRecord* rec = t.list->findRecord(0);
            pinned.set_value(rec);
            if (c.threadEndsFirst) return;
            givenBack.get_future().wait();
            // The slot it announced in is free again: the next pin uses it.
            staticRecord* other = t.list->findRecord(1);
            EXPECT_EQ(pins::countAnnounced(other), 1u);
            other->unlock();
        });
        staticRecord* rec = pinned.get_future().get();
        ASSERT_TRUE(rec);
        page = rec->dataPage();
        if (c.threadEndsFirst) {
            holder.join();
            EXPECT_EQ(pins::countAnnounced(rec), 0u);  // a count now
        }
        EXPECT_EQ(rec->lockCountHeld(), 1u);
        EXPECT_EQ(page->referenceCount(), 1);
        EXPECT_FALSE(page->freeRecordObjects(t.pager.get()));
        EXPECT_TRUE(holdsTestRecord(rec, 0));
        rec->unlock();
        EXPECT_EQ(rec->lockCountHeld(), 0u);
        EXPECT_EQ(pins::countAnnounced(rec), 0u);
        rec->unlock();  // nothing left to give back
        EXPECT_EQ(rec->lockCountHeld(), 0u);
        if (!c.threadEndsFirst) {
            givenBack.set_value();
            holder.join();
        }
        EXPECT_EQ(page->referenceCount(), 0);
    }
    EXPECT_TRUE(page->freeRecordObjects(t.pager.get()));
}

// A thread notes the tables it looks in (two at a time); a recycle reads
// the slots of the threads that noted its table only, so a table that
// leaves a thread's notes turns that thread's announcements of its objects
// into counts: they stay pins the recycle sees, given back as before.
TEST(AnnouncedPins, ATableThatLeavesTheNotesTurnsItsAnnouncementsIntoCounts) {
    StoredTable first("first", 1), second("second", 2), third("third", 3);
    for (StoredTable* t : {&first, &second, &third}) ASSERT_EQ(insertRecord(*t, testRecordSize(40)), 0);
    std::promise<void> looked, checked;
    staticRecord* held = nullptr;
    std::thread reader([&] {
        held = first.list->findRecord(0);
        ASSERT_TRUE(held);
        EXPECT_EQ(pins::countAnnounced(held), 1u);
        for (StoredTable* t : {&second, &third}) {
            staticRecord* rec = t->list->findRecord(0);
            ASSERT_TRUE(rec);
            rec->unlock();
        }
        looked.set_value();
        checked.get_future().wait();
        held->unlock();  // the count this thread's announcement became
    });
    looked.get_future().wait();
    EXPECT_EQ(pins::countAnnounced(held), 0u);
    EXPECT_EQ(held->lockCountHeld(), 1u);
    DataPage* page = held->dataPage();
    EXPECT_FALSE(page->freeRecordObjects(first.pager.get()));
    EXPECT_TRUE(holdsTestRecord(held, 0));
    checked.set_value();
    reader.join();
    EXPECT_EQ(held->lockCountHeld(), 0u);
    EXPECT_TRUE(page->freeRecordObjects(first.pager.get()));
}

// While another thread may announce pins, a buffer miss's recycle lets the
// objects of the pages its clock hand meets next go under the same
// barrier; those pages stay buffered, and the pages of objects another
// thread announced are passed over: those objects stay bound and readable.
TEST(AnnouncedPins, ARecycleUnbindsThePagesAheadAndKeepsAnnouncedObjects) {
    StoredTable t("ahead");
    constexpr int32_t kBuffer = 16;
    constexpr int32_t kPages = 48;  // more than the 40 pages buffered before
    const int32_t size = testRecordSize(6000);  // three records a page
    int32_t keys = 0;
    while (t.pager->maxPage() < kPages) ASSERT_EQ(insertRecord(t, size), keys++);
    ASSERT_TRUE(t.pager->saveChanges());
    // Every page buffered, each with the objects its inserts bound.
    t.pager->setBufferLength(kBuffer);
    const uint32_t buffered = t.pager->bufferedPageCount();
    ASSERT_GT(buffered, static_cast<uint32_t>(kBuffer));
    ASSERT_GE(t.pager->recycleAheadCount(), 2);
    auto pagesWithoutObjects = [&] {
        int32_t n = 0;
        for (int32_t p = 0; p < kPages; ++p) {
            if (DataPage* page = t.pager->bufferedPage(p)) n += page->recordObjectCount() == 0;
        }
        return n;
    };
    ASSERT_EQ(pagesWithoutObjects(), 0);

    std::vector<int32_t> heldPages;
    int32_t missPage = -1;
    for (int32_t p = 0; p < kPages - 1; ++p) {
        if (!t.pager->bufferedPage(p)) {
            if (missPage < 0) missPage = p;
        } else if (static_cast<int32_t>(heldPages.size()) < pins::kSlots) {
            heldPages.push_back(p);
        }
    }
    ASSERT_GE(missPage, 0);
    std::vector<staticRecord*> announced;
    std::promise<void> ready, done;
    std::thread other([&] {
        for (int32_t p : heldPages) announced.push_back(t.list->findRecord(3 * p + 1));
        ready.set_value();
        done.get_future().wait();
        for (staticRecord* rec : announced) rec->unlock();
    });
    ready.get_future().wait();
    ASSERT_EQ(announced.size(), static_cast<size_t>(pins::kSlots));
    const int32_t key = 3 * missPage;
    staticRecord* miss = t.list->findRecord(key);
    ASSERT_TRUE(miss);
    EXPECT_TRUE(holdsTestRecord(miss, key));
    miss->unlock();
    // One page was reused; the pages ahead gave their objects up and stay.
    EXPECT_EQ(t.pager->bufferedPageCount(), buffered);
    EXPECT_EQ(pagesWithoutObjects(), t.pager->recycleAheadCount());
    for (size_t i = 0; i < announced.size(); ++i) {
        staticRecord* rec = announced[i];
        const int32_t k = 3 * heldPages[i] + 1;
        EXPECT_TRUE(holdsTestRecord(rec, k)) << i;
        EXPECT_EQ(t.pager->bufferedPage(heldPages[i]), rec->dataPage()) << i;
        EXPECT_EQ(t.list->liveRecord(k), rec) << i;
        EXPECT_EQ(pins::countAnnounced(rec), 1u) << i;
    }
    done.set_value();
    other.join();
}

// Readers that each hold several records at once (announced while their
// slots last, counted after), give them back in random order, some on
// another thread, while a short buffer recycles pages under them: no page
// a held record pins is ever reused, and every held record keeps its bytes.
TEST(AnnouncedPins, RecyclesNeverTakeAPageAHeldRecordPins) {
    StoredTable t("racing");
    constexpr int32_t kKeys = 400;
    constexpr int kReaders = 5;
    t.pager->setBufferLength(3);  // the inserts leave three pages buffered
    for (int32_t k = 0; k < kKeys; ++k) ASSERT_EQ(insertRecord(t, testRecordSize(900)), k);
    ASSERT_TRUE(t.pager->saveChanges());
    ASSERT_LT(t.pager->bufferedPageCount(), static_cast<uint32_t>(t.pager->maxPage()));
    std::atomic<int> faults{0};
    // Records handed from one reader to the next, given back there.
    std::vector<std::atomic<staticRecord*>> handed(kReaders);
    for (auto& h : handed) h.store(nullptr);
    auto reader = [&](int self, unsigned seed) {
        std::mt19937 random(seed);
        struct Held {
            staticRecord* rec;
            int32_t key;
            DataPage* page;
            int32_t pageNumber;
        };
        std::vector<Held> held;
        auto stillThere = [&](const Held& h) {
            return holdsTestRecord(h.rec, h.key) && h.rec->dataPage() == h.page && h.page->pageNumber() == h.pageNumber;
        };
        for (int i = 0; i < 1500; ++i) {
            const int32_t key = static_cast<int32_t>(random() % kKeys);
            if (staticRecord* rec = t.list->findRecord(key)) {
                held.push_back({rec, key, rec->dataPage(), rec->pageNumber()});
            } else {
                ++faults;
            }
            for (const Held& h : held) {
                if (!stillThere(h)) ++faults;
            }
            if (held.size() > pins::kSlots + 2 || random() % 3 == 0) {
                const size_t at = random() % held.size();
                Held h = held[at];
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
                if (random() % 4 == 0) {
                    // The next reader gives it back; what it left there goes here.
                    if (staticRecord* old = handed[static_cast<size_t>((self + 1) % kReaders)].exchange(h.rec)) old->unlock();
                } else {
                    h.rec->unlock();
                }
            }
            if (staticRecord* mine = handed[static_cast<size_t>(self)].exchange(nullptr)) mine->unlock();
        }
        for (const Held& h : held) h.rec->unlock();
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) readers.emplace_back(reader, r, 900u + static_cast<unsigned>(r));
    for (auto& r : readers) r.join();
    for (auto& h : handed) {
        if (staticRecord* rec = h.exchange(nullptr)) rec->unlock();
    }
    EXPECT_EQ(faults.load(), 0);
    for (int32_t p = 0; p < t.pager->maxPage(); ++p) {
        if (DataPage* page = t.pager->bufferedPage(p)) {
            EXPECT_EQ(page->referenceCount(), 0) << p;
        }
    }
    for (int32_t key = 0; key < kKeys; ++key) {
        staticRecord* rec = t.list->findRecord(key);
        ASSERT_TRUE(rec && holdsTestRecord(rec, key)) << key;
        rec->unlock();
    }
}

} // namespace
} // namespace qv
