// Several readers and one writer on one table's page buffer, the way the
// table locks let them meet: readers at the same time, the writer alone.
// Run under ThreadSanitizer as well (the tsan preset).
#include "storage/XQEnumerator.h"
#include "StorageFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

using qvtest::deleteRecord;
using qvtest::holdsTestRecord;
using qvtest::insertRecord;
using qvtest::resizeRecord;
using qvtest::StoredTable;
using qvtest::testRecordSize;

// Stands in for the table's read permission and write lock, with the
// writer's wish keeping new readers out (as the write intent does).
class TableGate {
public:
    void enterReader() {
        while (writerWaiting_.load()) std::this_thread::yield();
        lock_.lock_shared();
    }
    void leaveReader() { lock_.unlock_shared(); }
    void enterWriter() {
        writerWaiting_.store(true);
        lock_.lock();
        writerWaiting_.store(false);
    }
    void leaveWriter() { lock_.unlock(); }

private:
    std::shared_mutex lock_;
    std::atomic<bool> writerWaiting_{false};
};

// Whether every record is where the writer left it: live keys hold their
// bytes at their size, deleted keys answer nothing.
int mismatches(StaticList& list, const std::vector<int32_t>& sizeOf) {
    int bad = 0;
    for (int32_t key = 0; key < static_cast<int32_t>(sizeOf.size()); ++key) {
        staticRecord* rec = list.findRecord(key);
        if (sizeOf[key] < 0) {
            if (rec) {
                ++bad;
                rec->unlock();
            }
            continue;
        }
        if (!rec || !holdsTestRecord(rec, key) || rec->getSize() + 8 != sizeOf[key]) ++bad;
        if (rec) rec->unlock();
    }
    return bad;
}

TEST(PagerConcurrency, ReadersAndOneWriterShareOnePager) {
    StoredTable t("concurrent");
    t.pager->setBufferLength(6);
    std::mt19937 setup(7);
    std::vector<int32_t> sizeOf;  // by record key; -1 once deleted
    for (int i = 0; i < 400; ++i) {
        int32_t size = testRecordSize(static_cast<int32_t>(100 + setup() % 1900));
        int32_t key = insertRecord(t, size);
        ASSERT_EQ(key, static_cast<int32_t>(sizeOf.size()));
        sizeOf.push_back(size);
    }

    TableGate gate;
    std::atomic<bool> writerDone{false};
    std::atomic<int> readerFaults{0};
    std::atomic<long> recordsRead{0};

    auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!writerDone.load()) {
            gate.enterReader();
            int32_t keys = static_cast<int32_t>(sizeOf.size());
            for (int i = 0; i < 30; ++i) {
                int32_t a = static_cast<int32_t>(random() % keys);
                int32_t b = static_cast<int32_t>(random() % keys);
                // Two records held at once pin two pages.
                staticRecord* first = t.list->findRecord(a);
                staticRecord* second = t.list->findRecord(b);
                for (auto [rec, key] : {std::pair{first, a}, std::pair{second, b}}) {
                    bool live = sizeOf[key] >= 0;
                    if (live != (rec != nullptr)) ++readerFaults;
                    if (rec && (!holdsTestRecord(rec, key) || rec->getSize() + 8 != sizeOf[key])) ++readerFaults;
                }
                if (first) first->unlock();
                if (second) second->unlock();
                recordsRead += 2;
            }
            // A short walk in key order from a random key.
            int32_t from = static_cast<int32_t>(random() % keys);
            for (int i = 0; i < 10; ++i) {
                int32_t key = from;
                staticRecord* rec = t.list->findNextRecord(&key);
                if (!rec) break;
                if (!holdsTestRecord(rec, key)) ++readerFaults;
                rec->unlock();
                from = key + 1;
            }
            gate.leaveReader();
            std::this_thread::yield();
        }
    };

    std::vector<std::thread> readers;
    for (unsigned r = 0; r < 6; ++r) readers.emplace_back(reader, 100 + r);

    std::mt19937 random(11);
    for (int round = 0; round < 150; ++round) {
        gate.enterWriter();
        for (int op = 0; op < 8; ++op) {
            int32_t key = static_cast<int32_t>(random() % sizeOf.size());
            switch (random() % 4) {
            case 0: {  // insert
                int32_t size = testRecordSize(static_cast<int32_t>(100 + random() % 1900));
                int32_t added = insertRecord(t, size);
                ASSERT_GE(added, 0);
                if (added >= static_cast<int32_t>(sizeOf.size())) sizeOf.resize(static_cast<size_t>(added) + 1, -1);
                sizeOf[added] = size;
                break;
            }
            case 1:  // delete
                if (sizeOf[key] >= 0) {
                    ASSERT_TRUE(deleteRecord(t, key));
                    sizeOf[key] = -1;
                }
                break;
            default:  // grow or shrink, in place or by moving
                if (sizeOf[key] >= 0) {
                    int32_t size = testRecordSize(static_cast<int32_t>(100 + random() % 3000));
                    ASSERT_TRUE(resizeRecord(t, key, size));
                    sizeOf[key] = size;
                }
                break;
            }
        }
        gate.leaveWriter();
        std::this_thread::yield();
    }
    writerDone.store(true);
    for (auto& r : readers) r.join();

    EXPECT_EQ(readerFaults.load(), 0);
    EXPECT_GT(recordsRead.load(), 0);
    EXPECT_EQ(mismatches(*t.list, sizeOf), 0);
    int32_t live = 0;
    for (int32_t s : sizeOf) live += s >= 0 ? 1 : 0;
    EXPECT_EQ(t.list->count(), live);

    // Everything survives a save and a fresh load from the files.
    ASSERT_TRUE(t.list->saveChanges());
    FILE* lines = std::tmpfile();
    ASSERT_TRUE(t.pager->saveInventoryToFile(lines));
    ASSERT_TRUE(t.list->saveInventoryToFile(lines));
    std::rewind(lines);
    Table table;
    table.setTableName("concurrent");
    Ref<Pager> pager = Pager::createFromInventory(lines, &table);
    ASSERT_TRUE(pager);
    Ref<StaticList> list = StaticList::createFromInventory(lines, pager.get());
    std::fclose(lines);
    ASSERT_TRUE(list);
    EXPECT_EQ(mismatches(*list, sizeOf), 0);
    list.reset();
}

// Readers only, on a buffer of two pages holding a few of many small
// records each: most fetches recycle a page whose record objects other
// readers are finding in the live table without the list's mutex at that
// moment, and some fetches are hits on objects another reader holds. Each
// reader keeps one record locked while it fetches the next, so a lock that
// did not keep its page would show as another record's bytes. Afterwards no
// lock is left over: every page can be recycled again and the buffer did not
// grow past the pages readers can hold at once.
TEST(PagerConcurrency, LookupsWithoutTheListMutexMeetRecyclesOfTheirPages) {
    StoredTable t("hits");
    constexpr int kReaders = 6;
    for (int i = 0; i < 600; ++i) ASSERT_EQ(insertRecord(t, testRecordSize(180)), i);
    t.pager->setBufferLength(2);
    std::atomic<int> faults{0};
    auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        staticRecord* held = nullptr;
        int32_t heldKey = -1;
        for (int i = 0; i < 4000; ++i) {
            // Near keys often share a page: hits among the recycles.
            const int32_t key = static_cast<int32_t>(i % 3 == 0 ? random() % 600 : (heldKey + 1 + random() % 4) % 600);
            staticRecord* rec = t.list->findRecord(key);
            if (!rec || !holdsTestRecord(rec, key)) ++faults;
            if (held && !holdsTestRecord(held, heldKey)) ++faults;
            if (held) held->unlock();
            held = rec;
            heldKey = key;
        }
        if (held) held->unlock();
    };
    std::vector<std::thread> readers;
    for (unsigned r = 0; r < kReaders; ++r) readers.emplace_back(reader, 300 + r);
    for (auto& r : readers) r.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_LE(t.pager->bufferedPageCount(), static_cast<uint32_t>(2 * kReaders + 2));
    for (int32_t p = 0; p < t.pager->maxPage(); ++p) {
        if (DataPage* page = t.pager->bufferedPage(p)) {
            EXPECT_EQ(page->referenceCount(), 0) << p;
        }
    }
    const uint32_t buffered = t.pager->bufferedPageCount();
    for (int32_t key = 0; key < 600; ++key) {
        staticRecord* rec = t.list->findRecord(key);
        ASSERT_TRUE(rec && holdsTestRecord(rec, key)) << key;
        rec->unlock();
    }
    EXPECT_EQ(t.pager->bufferedPageCount(), buffered);
}

} // namespace
} // namespace qv
