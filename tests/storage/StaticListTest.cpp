#include "core/Bytes.h"
#include "core/XQDefaults.h"
#include "storage/StaticList.h"
#include "StorageFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

namespace qv {
namespace {

using qvtest::deleteRecord;
using qvtest::holdsTestRecord;
using qvtest::insertRecord;
using qvtest::StoredTable;
using qvtest::testRecordSize;

// The inventory lines of a list, as a stream positioned at their start.
FILE* inventoryOf(StaticList& list) {
    FILE* f = std::tmpfile();
    EXPECT_TRUE(list.saveInventoryToFile(f));
    std::rewind(f);
    return f;
}

TEST(RecordListLayout, Key1234LivesAtTheExampleOffsets) {
    StoredTable t("offsets");
    for (int32_t k = 0; k <= 1234; ++k) ASSERT_EQ(insertRecord(t, testRecordSize(4)), k);
    staticRecord* rec = t.list->findRecord(1234);
    ASSERT_TRUE(rec);
    int32_t page = rec->pageNumber();
    int32_t slot = rec->recordNumber();
    rec->unlock();
    EXPECT_EQ(t.list->maxPage(), 3);
    ASSERT_TRUE(t.list->saveChanges());

    std::vector<unsigned char> file = qvtest::fileBytes(StoredTable::listPath(1));
    ASSERT_EQ(file.size(), 3u * 4004);
    EXPECT_EQ(getLE32s(&file[8944]), page);
    EXPECT_EQ(getLE32s(&file[10944]), slot);
    // Key 0: page 0, slot 0; the keys after 1234 are empty; reserved words 0.
    EXPECT_EQ(getLE32s(&file[0]), 0);
    EXPECT_EQ(getLE32s(&file[2000]), 0);
    EXPECT_EQ(getLE32s(&file[8948]), -1);
    EXPECT_EQ(getLE32s(&file[10948]), -1);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(getLE32s(&file[p * 4004 + 4000]), 0) << p;
}

TEST(RecordList, KeysAreHandedOutFromTheTopAndTheLowestFreedKeyIsReused) {
    StoredTable t("keys");
    EXPECT_EQ(insertRecord(t, testRecordSize(4)), 0);
    EXPECT_EQ(t.list->maxPage(), 1);
    for (int32_t k = 1; k < 500; ++k) ASSERT_EQ(insertRecord(t, testRecordSize(4)), k);
    // The 501st record gets key 500 and appends list page 1.
    EXPECT_EQ(insertRecord(t, testRecordSize(4)), 500);
    EXPECT_EQ(t.list->maxPage(), 2);
    EXPECT_EQ(t.list->count(), 501);

    // The lowest key deleted comes back first.
    ASSERT_TRUE(deleteRecord(t, 0));
    ASSERT_TRUE(deleteRecord(t, 1));
    EXPECT_EQ(t.list->minKey(), 2);
    EXPECT_EQ(insertRecord(t, testRecordSize(4)), 1);
    EXPECT_EQ(insertRecord(t, testRecordSize(4)), 0);
    // A key deleted in the middle waits: the next insert gets maxKey.
    ASSERT_TRUE(deleteRecord(t, 250));
    EXPECT_EQ(insertRecord(t, testRecordSize(4)), 501);
    EXPECT_EQ(t.list->count(), 501);
    EXPECT_EQ(t.list->findRecord(250), nullptr);
    EXPECT_EQ(t.list->findRecord(-1), nullptr);
    EXPECT_EQ(t.list->findRecord(100000), nullptr);
}

TEST(RecordList, AnEmptyEntryAnswersNothingWithoutReachingTheDataFile) {
    StoredTable t("empty");
    for (int i = 0; i < 3; ++i) insertRecord(t, testRecordSize(4));
    ASSERT_TRUE(deleteRecord(t, 1));
    std::string before = qvtest::messageLog();
    EXPECT_EQ(t.list->findRecord(1), nullptr);
    EXPECT_EQ(qvtest::messageLog(), before);
}

TEST(RecordList, AfterARestartMinKeyIsZeroAndRisesAsLookupsMeetEmptyEntries) {
    std::string inventory;
    std::string pagerInventory;
    {
        StoredTable t("restart");
        for (int i = 0; i < 800; ++i) insertRecord(t, testRecordSize(4));
        for (int32_t k = 0; k < 700; ++k) ASSERT_TRUE(deleteRecord(t, k));
        EXPECT_EQ(t.list->minKey(), 700);
        ASSERT_TRUE(t.list->saveChanges());
        FILE* f = inventoryOf(*t.list);
        char line[600];
        while (std::fgets(line, sizeof line, f)) inventory += line;
        std::fclose(f);
        EXPECT_EQ(inventory, StoredTable::listPath(1) + "\n2\n800\n100\n");
        pagerInventory = StoredTable::dataPath(1) + "\n" + std::to_string(t.pager->maxPage()) + "\n0\n";
    }
    Table table;
    table.setTableName("restart");
    FILE* pagerLines = std::tmpfile();
    std::fputs(pagerInventory.c_str(), pagerLines);
    std::rewind(pagerLines);
    Ref<Pager> pager = Pager::createFromInventory(pagerLines, &table);
    std::fclose(pagerLines);
    ASSERT_TRUE(pager);
    FILE* f = std::tmpfile();
    std::fputs(inventory.c_str(), f);
    std::rewind(f);
    Ref<StaticList> list = StaticList::createFromInventory(f, pager.get());
    std::fclose(f);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->minKey(), 0);
    EXPECT_EQ(list->maxKey(), 800);
    EXPECT_EQ(list->count(), 100);

    // From key 0 the walk skips the 700 deleted keys.
    int32_t key = 0;
    staticRecord* rec = list->findNextRecord(&key);
    ASSERT_TRUE(rec);
    EXPECT_EQ(key, 700);
    EXPECT_EQ(rec->keyNumber(), 700);
    EXPECT_TRUE(holdsTestRecord(rec, 700));
    rec->unlock();
    EXPECT_EQ(list->minKey(), 700);
    key = 799;
    rec = list->findNextRecord(&key);
    ASSERT_TRUE(rec);
    rec->unlock();
    key = 800;
    EXPECT_EQ(list->findNextRecord(&key), nullptr);
    list.reset();
}

TEST(RecordList, TheFirstInsertAfterARestartTakesMaxKey) {
    StoredTable t("reload");
    for (int i = 0; i < 5; ++i) insertRecord(t, testRecordSize(4));
    ASSERT_TRUE(deleteRecord(t, 0));
    ASSERT_TRUE(t.list->saveChanges());
    FILE* f = inventoryOf(*t.list);
    Ref<StaticList> list = StaticList::createFromInventory(f, t.pager.get());
    std::fclose(f);
    ASSERT_TRUE(list);
    t.list = list;
    EXPECT_EQ(insertRecord(t, testRecordSize(4)), 5);
    // A lookup of the empty key 0 raises minKey; the freed key is not reused
    // until then.
    EXPECT_EQ(t.list->findRecord(0), nullptr);
    EXPECT_EQ(t.list->minKey(), 1);
    EXPECT_EQ(insertRecord(t, testRecordSize(4)), 0);
}

TEST(RecordList, ListPagesBelowThirtyInTheSettingsGiveThirty) {
    qvtest::storageRoot();
    XQDefaults* settings = ServerObject::defaultObject();
    struct Case {
        const char* table;
        const char* setting;
        int32_t expect;
    } cases[] = {{"ten", "10", 30}, {"fifty", "50", 50}, {"unset", nullptr, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        std::string key = std::string(c.table) + ".ListPages";
        if (c.setting) settings->setDefault(key.c_str(), c.setting);
        Table table;
        table.setTableName(c.table);
        Pager pager(&table);
        StaticList list;
        list.setDataPager(&pager);
        EXPECT_EQ(list.bufferLength(), c.expect);
        EXPECT_STREQ(settings->getDefault(key.c_str()), c.setting ? c.setting : "30");
    }
}

TEST(RecordList, BufferedListPagesAreReusedFirstInFirstOutNeverTheNewest) {
    StoredTable t("fifo");
    // 31 list pages: keys 0 to 15499.
    for (int32_t k = 0; k < 31 * 500; ++k) ASSERT_EQ(insertRecord(t, testRecordSize(4)), k);
    EXPECT_EQ(t.list->maxPage(), 31);
    EXPECT_EQ(t.list->bufferedPageCount(), 30u);
    // Appending page 30 reused page 0's buffer (saved first).
    EXPECT_EQ(t.list->bufferedPage(0), nullptr);
    ASSERT_NE(t.list->bufferedPage(30), nullptr);
    // Loading page 0 again reuses the oldest buffer, page 1's.
    staticRecord* rec = t.list->findRecord(7);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(holdsTestRecord(rec, 7));
    rec->unlock();
    EXPECT_EQ(t.list->bufferedPage(1), nullptr);
    EXPECT_NE(t.list->bufferedPage(0), nullptr);
    // Walk every page: the newest (30) stays buffered throughout.
    for (int32_t p = 0; p < 31; ++p) {
        staticRecord* r = t.list->findRecord(p * 500 + 3);
        ASSERT_TRUE(r) << p;
        EXPECT_TRUE(holdsTestRecord(r, p * 500 + 3));
        r->unlock();
        EXPECT_NE(t.list->bufferedPage(30), nullptr) << p;
    }
    EXPECT_EQ(t.list->bufferedPageCount(), 30u);
}

TEST(RecordList, EntriesAppendedInBulkGiveTheOrdinaryFileAndCoverEveryPage) {
    // 40 list pages and a bit through a buffer of 30: runs are written
    // before buffers are recycled, and at the end. 150 pages and a bit:
    // full runs go to the list writer while the appends go on, and a
    // buffer of 200 recycles pages only once their runs are written.
    // A fill announced first (announced pages' worth of keys) takes its
    // buffers from blocks made ahead on a helper: 600 pages are three such
    // blocks; announced short, the pages past it come from blocks made on
    // the spot; a short buffer recycles pages while blocks are made ahead.
    struct Case {
        int32_t pages;
        int32_t buffer;
        int32_t announced = -1;
    };
    for (Case c : {Case{40, 30}, Case{150, 30}, Case{150, 200}, Case{150, 1000}, Case{600, 1000, 600},
                   Case{600, 1000, 100}, Case{600, 300, 600}}) {
        SCOPED_TRACE(std::to_string(c.pages) + " pages, buffer " + std::to_string(c.buffer) + ", announced " +
                     std::to_string(c.announced));
        const int32_t kKeys = c.pages * 500 + 17;
        const int32_t n1 = 10 * c.pages + c.buffer + (c.announced > 0 ? 7 * c.announced : 0);
        StoredTable bulk(("bulkruns" + std::to_string(n1)).c_str(), n1);
        StoredTable model(("bulkrunsm" + std::to_string(n1)).c_str(), n1 + 1);
        bulk.list->setBufferLength(c.buffer);
        if (c.announced >= 0) bulk.list->expectAppendedKeys(c.announced * 500);
        std::vector<int32_t> pages(static_cast<size_t>(kKeys));
        std::vector<int32_t> slots(static_cast<size_t>(kKeys));
        for (int32_t k = 0; k < kKeys; ++k) {
            pages[static_cast<size_t>(k)] = k / 7;
            slots[static_cast<size_t>(k)] = k % 127;
            ASSERT_TRUE(model.list->setValuesOf(k, k / 7, k % 127));
        }
        for (int32_t from = 0; from < kKeys; from += 333) {
            int32_t n = std::min(333, kKeys - from);
            int32_t first = -1;
            ASSERT_EQ(bulk.list->appendEntries(&pages[static_cast<size_t>(from)], &slots[static_cast<size_t>(from)],
                                               n, &first),
                      n);
            ASSERT_EQ(first, from);
        }
        EXPECT_EQ(bulk.list->bufferedPageCount(), static_cast<uint32_t>(std::min(c.buffer, c.pages + 1)));
        bulk.list->finishAppends();
        // Every page below maxPage is on file before any save.
        const size_t length = static_cast<size_t>(c.pages + 1) * 4004;
        EXPECT_EQ(qvtest::fileBytes(StoredTable::listPath(n1)).size(), length);
        ASSERT_TRUE(bulk.list->saveChanges());
        ASSERT_TRUE(model.list->saveChanges());
        std::vector<unsigned char> made = qvtest::fileBytes(StoredTable::listPath(n1));
        ASSERT_EQ(made.size(), length);
        EXPECT_TRUE(made == qvtest::fileBytes(StoredTable::listPath(n1 + 1)));
        for (int32_t k : {0, 499, 500, 14999, 15000, kKeys - 1}) {
            const unsigned char* page = made.data() + static_cast<size_t>(k / 500) * 4004;
            EXPECT_EQ(getLE32s(page + 4 * (k % 500)), k / 7) << k;
            EXPECT_EQ(getLE32s(page + 2000 + 4 * (k % 500)), k % 127) << k;
        }
        // Every entry reads back through the buffer, pages recycled or not.
        for (int32_t k = 0; k < kKeys; k += 997) {
            StaticList::RowEntry entry{};
            ASSERT_EQ(bulk.list->copyEntriesOf(&k, 1, &entry), 1);
            EXPECT_EQ(entry.page, k / 7);
            EXPECT_EQ(entry.slot, k % 127);
        }
    }
}

TEST(RecordList, ADirtyListPageWhoseSaveFailedKeepsItsBuffer) {
    qvtest::storageRoot();
    Table table;
    table.setTableName("listfull");
    Ref<Pager> pager = make<Pager>(&table);
    ASSERT_TRUE(pager->openReadFile(qvtest::workFile("data_listfull.dta").c_str()));
    Ref<StaticList> list = make<StaticList>();
    ASSERT_TRUE(list->openReadFile("/dev/full"));
    list->setDataPager(pager.get());
    for (int32_t k = 0; k < 32 * 500; ++k) {
        staticRecord* rec = pager->getFreeStaticRecord();
        rec->setOwner(list.get());
        ASSERT_TRUE(pager->allocateRecord(rec, testRecordSize(4)));
        list->addObject(rec);
        ASSERT_EQ(rec->keyNumber(), k);
        qvtest::writeTestRecord(rec->data(), testRecordSize(4), k);
        rec->takeLayout();
        rec->dataPage()->setDirty();
    }
    EXPECT_NE(qvtest::messageLog().find("block write failed"), std::string::npos);
    // Not one page could be written: none gave its buffer away.
    EXPECT_EQ(list->bufferedPageCount(), 32u);
    for (int32_t k = 0; k < 32 * 500; k += 499) {
        staticRecord* rec = list->findRecord(k);
        ASSERT_TRUE(rec) << k;
        EXPECT_TRUE(holdsTestRecord(rec, k));
        rec->unlock();
    }
    list.reset();
}

TEST(RecordList, EntriesBeyondTheEndOfTheFileAreEmptyNotPageZeroSlotZero) {
    StoredTable t("cut");
    for (int i = 0; i < 600; ++i) insertRecord(t, testRecordSize(4));
    ASSERT_TRUE(t.list->saveChanges());
    FILE* f = inventoryOf(*t.list);
    // The file ends inside the slot words of list page 1: entries 500 to 549
    // keep their data page word, lose their slot word.
    ASSERT_EQ(::truncate(StoredTable::listPath(1).c_str(), 4004 + 2000 + 50 * 4), 0);
    Ref<StaticList> list = StaticList::createFromInventory(f, t.pager.get());
    std::fclose(f);
    ASSERT_TRUE(list);
    t.list = list;
    for (int32_t key : {500, 549, 550, 599}) {
        staticRecord* rec = t.list->findRecord(key);
        if (key < 550) {
            ASSERT_TRUE(rec) << key;
            EXPECT_TRUE(holdsTestRecord(rec, key));
            rec->unlock();
        } else {
            EXPECT_EQ(rec, nullptr) << key;
        }
    }
    staticRecord* first = t.list->findRecord(0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(holdsTestRecord(first, 0));
    first->unlock();
}

TEST(RecordList, AListWithoutItsFileHandsOutNothing) {
    qvtest::storageRoot();
    StaticList list;
    testing::internal::CaptureStdout();
    std::string path = qvtest::workFile("no-dir/list_3.lst");
    EXPECT_FALSE(list.openReadFile(path.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FAILED TO OPEN FILE " + path + "\n");
    EXPECT_EQ(list.findRecord(0), nullptr);
    int32_t key = 0;
    EXPECT_EQ(list.findNextRecord(&key), nullptr);
    EXPECT_EQ(list.maxPage(), 0);
}

} // namespace
} // namespace qv
