#include "core/XQDefaults.h"
#include "storage/Pager.h"
#include "StorageFixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

using qvtest::deleteRecord;
using qvtest::holdsTestRecord;
using qvtest::insertRecord;
using qvtest::resizeRecord;
using qvtest::StoredTable;
using qvtest::testRecordSize;

// Fills pages with one record each (a record of 19000 bytes leaves no room
// for a second); answers the keys, key i on page i.
std::vector<int32_t> onePerPage(StoredTable& t, int pages) {
    std::vector<int32_t> keys;
    for (int i = 0; i < pages; ++i) keys.push_back(insertRecord(t, testRecordSize(19000)));
    return keys;
}

TEST(Pager, BufferLengthComesFromTheSettingsAndIsAtLeastOne) {
    qvtest::storageRoot();
    XQDefaults* settings = ServerObject::defaultObject();
    struct Case {
        const char* table;
        const char* setting;  // nullptr: missing
        int32_t expect;
    } cases[] = {{"plain", nullptr, 40}, {"seven", "7", 7}, {"zero", "0", 1}, {"negative", "-3", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        std::string key = std::string(c.table) + ".BufferedPages";
        if (c.setting) settings->setDefault(key.c_str(), c.setting);
        Table table;
        table.setTableName(c.table);
        Pager pager(&table);
        EXPECT_EQ(pager.bufferLength(), c.expect);
        if (!c.setting) {
            EXPECT_STREQ(settings->getDefault(key.c_str()), "40");
        }
    }
    Table table;
    table.setTableName("set");
    Pager pager(&table);
    pager.setBufferLength(12);
    EXPECT_STREQ(settings->getDefault("set.BufferedPages"), "12");
    pager.setBufferLength(-1);
    EXPECT_EQ(pager.bufferLength(), 1);
    // The missing value is in the settings file after the next save.
    ASSERT_TRUE(settings->writeDefaults());
    EXPECT_NE(qvtest::readFile(settings->fileName()).find("plain.BufferedPages\n40\n"), std::string::npos);
}

TEST(Pager, PagesPinnedByLockedRecordsAreNeverRecycledTheBufferGrowsInstead) {
    StoredTable t("pinned");
    std::vector<int32_t> keys = onePerPage(t, 41);
    ASSERT_EQ(t.pager->bufferLength(), 40);
    ASSERT_EQ(t.pager->bufferedPageCount(), 40u);
    // Pin every buffered page with a locked record; one page is not buffered.
    std::vector<staticRecord*> held;
    int32_t missing = -1;
    for (int32_t n = 0; n < 41; ++n) {
        if (!t.pager->bufferedPage(n)) {
            missing = n;
            continue;
        }
        staticRecord* rec = t.list->findRecord(keys[n]);
        ASSERT_TRUE(rec);
        held.push_back(rec);
    }
    ASSERT_GE(missing, 0);
    ASSERT_EQ(held.size(), 40u);
    EXPECT_EQ(t.pager->bufferedPageCount(), 40u);

    // Fetching the 41st page appends a 41st page object.
    staticRecord* extra = t.list->findRecord(keys[missing]);
    ASSERT_TRUE(extra);
    EXPECT_TRUE(holdsTestRecord(extra, keys[missing]));
    EXPECT_EQ(t.pager->bufferedPageCount(), 41u);
    extra->unlock();
    for (staticRecord* rec : held) {
        EXPECT_EQ(rec->dataPage()->referenceCount(), 1);
        EXPECT_TRUE(holdsTestRecord(rec, rec->keyNumber()));
        rec->unlock();
    }
    // Unpinned, the pages are reused again: the buffer grows no further.
    for (int round = 0; round < 3; ++round) {
        for (int32_t key : keys) {
            staticRecord* rec = t.list->findRecord(key);
            ASSERT_TRUE(rec);
            EXPECT_TRUE(holdsTestRecord(rec, key));
            rec->unlock();
        }
    }
    EXPECT_EQ(t.pager->bufferedPageCount(), 41u);
}

TEST(Pager, ADirtyPageWhoseSaveFailedIsNeverRecycled) {
    // Every write to /dev/full fails; reads give zeros.
    qvtest::storageRoot();
    Table table;
    table.setTableName("full");
    Ref<Pager> pager = make<Pager>(&table);
    ASSERT_TRUE(pager->openReadFile("/dev/full"));
    pager->setBufferLength(2);
    Ref<StaticList> list = make<StaticList>();
    ASSERT_TRUE(list->openReadFile(qvtest::workFile("list_full.lst").c_str()));
    list->setDataPager(pager.get());

    std::vector<int32_t> keys;
    for (int i = 0; i < 6; ++i) {
        staticRecord* rec = pager->getFreeStaticRecord();
        rec->setOwner(list.get());
        ASSERT_TRUE(pager->allocateRecord(rec, testRecordSize(19000)));
        ASSERT_TRUE(rec->lock());
        list->addObject(rec);
        qvtest::writeTestRecord(rec->data(), testRecordSize(19000), rec->keyNumber());
        rec->takeLayout();
        rec->dataPage()->setDirty();
        keys.push_back(rec->keyNumber());
        rec->unlock();
    }
    EXPECT_FALSE(pager->saveChanges());
    EXPECT_NE(qvtest::messageLog().find("block write failed"), std::string::npos);
    // None of the six unsaved pages gave its buffer away.
    EXPECT_EQ(pager->bufferedPageCount(), 6u);
    for (int32_t key : keys) {
        staticRecord* rec = list->findRecord(key);
        ASSERT_TRUE(rec) << key;
        EXPECT_TRUE(holdsTestRecord(rec, key));
        rec->unlock();
    }
    list.reset();
}

TEST(Pager, ARecordLargerThanAPageIsRefusedBeforeAnythingIsPlaced) {
    StoredTable t("huge");
    int32_t key = insertRecord(t, testRecordSize(100));
    ASSERT_EQ(key, 0);
    int32_t pages = t.pager->maxPage();
    EXPECT_EQ(insertRecord(t, DataPage::kLargestRecord + 1), -1);
    EXPECT_EQ(t.pager->maxPage(), pages);
    EXPECT_EQ(insertRecord(t, DataPage::kLargestRecord), 1);

    // Growing a record past a page leaves it where and as it was.
    staticRecord* rec = t.list->findRecord(key);
    ASSERT_TRUE(rec);
    int32_t slot = rec->recordNumber();
    int32_t page = rec->pageNumber();
    EXPECT_FALSE(t.pager->reallocateRecord(rec, DataPage::kLargestRecord + 1));
    EXPECT_EQ(rec->recordNumber(), slot);
    EXPECT_EQ(rec->pageNumber(), page);
    EXPECT_TRUE(holdsTestRecord(rec, key));
    rec->unlock();
    EXPECT_EQ(t.pager->maxPage(), pages + 1);
}

TEST(Pager, AGrowthThatDoesNotFitMovesTheRecordToTheNewestPageUnderItsKey) {
    StoredTable t("move");
    // Two records nearly fill page 0.
    int32_t a = insertRecord(t, testRecordSize(9000));
    int32_t b = insertRecord(t, testRecordSize(9000));
    ASSERT_EQ(t.pager->maxPage(), 1);
    ASSERT_TRUE(resizeRecord(t, a, testRecordSize(12000)));
    EXPECT_EQ(t.pager->maxPage(), 2);

    staticRecord* moved = t.list->findRecord(a);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->keyNumber(), a);
    EXPECT_EQ(moved->pageNumber(), 1);
    EXPECT_EQ(moved->recordNumber(), 0);
    EXPECT_EQ(moved->getSize(), 12000);
    EXPECT_TRUE(holdsTestRecord(moved, a));
    moved->unlock();
    // The old slot reads as deleted; its bytes stay until a rebuild.
    DataPage* first = t.pager->bufferedPage(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->slotWord(0), 0);
    EXPECT_EQ(getLE32s(first->bytes() + 516 + 8), a);
    staticRecord* other = t.list->findRecord(b);
    ASSERT_TRUE(other);
    EXPECT_TRUE(holdsTestRecord(other, b));
    other->unlock();

    // The record list file names the new address after a save.
    ASSERT_TRUE(t.list->saveChanges());
    std::vector<unsigned char> file = qvtest::fileBytes(StoredTable::listPath(1));
    EXPECT_EQ(getLE32s(&file[4 * a]), 1);
    EXPECT_EQ(getLE32s(&file[2000 + 4 * a]), 0);
}

TEST(Pager, GrowingInPlaceNeverMovesANeighbourThatAReaderHoldsLocked) {
    StoredTable t("neighbour");
    int32_t a = insertRecord(t, testRecordSize(100));
    int32_t b = insertRecord(t, testRecordSize(100));
    int32_t c = insertRecord(t, testRecordSize(100));
    staticRecord* reader = t.list->findRecord(b);
    ASSERT_TRUE(reader);
    unsigned char* readerBytes = reader->data();

    // The growing record goes elsewhere on the page (the newest) instead.
    ASSERT_TRUE(resizeRecord(t, a, testRecordSize(300)));
    EXPECT_EQ(reader->data(), readerBytes);
    EXPECT_TRUE(holdsTestRecord(reader, b));
    EXPECT_EQ(reader->recordNumber(), 1);
    reader->unlock();

    staticRecord* grown = t.list->findRecord(a);
    ASSERT_TRUE(grown);
    // Moved within its page: bound again to the new slot, key unchanged.
    EXPECT_EQ(grown->pageNumber(), 0);
    EXPECT_EQ(grown->recordNumber(), 3);
    EXPECT_TRUE(holdsTestRecord(grown, a));
    EXPECT_EQ(grown->dataPage()->slotWord(0), 0);
    grown->unlock();

    // Without a lock in the way the neighbours move and stay readable.
    ASSERT_TRUE(resizeRecord(t, b, testRecordSize(200)));
    for (int32_t key : {a, b, c}) {
        staticRecord* rec = t.list->findRecord(key);
        ASSERT_TRUE(rec) << key;
        EXPECT_TRUE(holdsTestRecord(rec, key)) << key;
        rec->unlock();
    }
}

TEST(Pager, ADeletedRecordsObjectGoesBackToThePool) {
    StoredTable t("pool");
    int32_t a = insertRecord(t, testRecordSize(40));
    uint32_t spare = t.pager->spareRecordCount();
    staticRecord* rec = t.list->findRecord(a);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->dataPage()->referenceCount(), 1);
    DataPage* page = rec->dataPage();
    ASSERT_TRUE(deleteRecord(t, a));
    EXPECT_EQ(page->referenceCount(), 0);
    EXPECT_EQ(t.pager->spareRecordCount(), spare + 1);
    EXPECT_EQ(t.list->findRecord(a), nullptr);
}

TEST(Pager, InventoryLinesAndTheFirstInsertAfterARestart) {
    std::string path;
    std::vector<unsigned char> inventory;
    {
        StoredTable t("restart");
        insertRecord(t, testRecordSize(9000));
        insertRecord(t, testRecordSize(9000));
        insertRecord(t, testRecordSize(9000));  // page 1
        t.pager->setNumberOfRecords(3);
        ASSERT_TRUE(t.list->saveChanges());
        FILE* out = std::tmpfile();
        ASSERT_TRUE(t.pager->saveInventoryToFile(out));
        long size = std::ftell(out);
        std::rewind(out);
        std::string text(static_cast<size_t>(size), '\0');
        ASSERT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
        std::fclose(out);
        EXPECT_EQ(text, StoredTable::dataPath(1) + "\n2\n3\n");
        path = StoredTable::dataPath(1);
    }
    Table table;
    table.setTableName("restart");
    FILE* in = std::tmpfile();
    std::fprintf(in, "%s\n2\n3\n", path.c_str());
    std::rewind(in);
    Ref<Pager> pager = Pager::createFromInventory(in, &table);
    std::fclose(in);
    ASSERT_TRUE(pager);
    EXPECT_EQ(pager->maxPage(), 2);
    EXPECT_EQ(pager->numberOfRecords(), 3);
    EXPECT_EQ(pager->newestPage(), 0);
    // Page 0 is full: the first insert tries it, then appends page 2.
    staticRecord* rec = pager->getFreeStaticRecord();
    ASSERT_TRUE(pager->allocateRecord(rec, testRecordSize(9000)));
    EXPECT_EQ(rec->pageNumber(), 2);
    // A small one fits page 2, the newest now.
    staticRecord* small = pager->getFreeStaticRecord();
    ASSERT_TRUE(pager->allocateRecord(small, testRecordSize(10)));
    EXPECT_EQ(small->pageNumber(), 2);

    FILE* broken = std::tmpfile();
    std::fprintf(broken, "%s\n2\n", path.c_str());
    std::rewind(broken);
    EXPECT_FALSE(Pager::createFromInventory(broken, &table));
    std::fclose(broken);
}

TEST(Pager, APagerWithoutItsFileServesNoPages) {
    qvtest::storageRoot();
    Table table;
    table.setTableName("nofile");
    Pager pager(&table);
    EXPECT_FALSE(pager.openReadFile(qvtest::workFile("missing-dir/data_9.dta").c_str()));
    staticRecord* rec = pager.getFreeStaticRecord();
    EXPECT_FALSE(pager.allocateRecord(rec, 100));
    pager.freeStaticRecord(rec);
    EXPECT_EQ(pager.staticRecordFrom(0, 0, nullptr), nullptr);
    EXPECT_EQ(pager.bufferedPageCount(), 0u);

    // A path too long for the pager is refused, not cut to another name.
    std::string longPath = qvtest::workFile(std::string(Pager::kMaxPathLength, 'x'));
    Pager other(&table);
    EXPECT_FALSE(other.openReadFile(longPath.c_str()));
    EXPECT_EQ(other.file(), nullptr);
    StaticList list;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(list.openReadFile(qvtest::workFile(std::string(StaticList::kMaxPathLength, 'y')).c_str()));
    testing::internal::GetCapturedStdout();
}

TEST(Pager, ADamagedSlotWordOrRecordHeaderIsNotFollowed) {
    StoredTable t("damaged");
    int32_t a = insertRecord(t, testRecordSize(40));
    int32_t b = insertRecord(t, testRecordSize(40));
    DataPage* page = t.pager->bufferedPage(0);
    ASSERT_TRUE(page);
    // Record b claims a value area running past the page end.
    putRecordWord(page->bytes() + page->slotWord(1) + 2, 65000);
    // Slot word of a points outside the record area.
    putLE32s(page->bytes() + 4, 30000);
    EXPECT_EQ(t.list->findRecord(a), nullptr);
    EXPECT_EQ(t.list->findRecord(b), nullptr);
    EXPECT_NE(qvtest::messageLog().find("Pager - staticRecordFrom: - data == NULL (pg 0, rc 1, mxpg 1)"),
              std::string::npos);
}

// A locked record object is its page's pin: a recycle gives up at it with
// no page reference taken, after unbinding the unlocked objects behind it,
// which then cannot be locked again and leave the live table. The page's
// count of pins shows the locked objects.
TEST(Pager, ARecycleStopsAtALockedObjectAndMarksTheOnesItUnbinds) {
    StoredTable t("unbound");
    const int32_t a = insertRecord(t, testRecordSize(40));
    const int32_t b = insertRecord(t, testRecordSize(40));
    staticRecord* recA = t.list->findRecord(a);
    staticRecord* recB = t.list->findRecord(b);  // bound after recA: the recycle meets it first
    ASSERT_TRUE(recA && recB);
    DataPage* page = recA->dataPage();
    ASSERT_EQ(recB->dataPage(), page);
    ASSERT_TRUE(recA->lock());  // held twice
    EXPECT_FALSE(page->isPinned());
    EXPECT_EQ(page->referenceCount(), 2);
    recB->unlock();
    EXPECT_EQ(page->referenceCount(), 1);

    EXPECT_FALSE(page->freeRecordObjects(t.pager.get()));
    EXPECT_FALSE(recB->lock());
    EXPECT_EQ(recB->lockCountHeld(), 0u);
    EXPECT_EQ(t.list->liveRecord(b), nullptr);
    EXPECT_EQ(t.list->liveRecord(a), recA);
    EXPECT_EQ(recA->lockCountHeld(), 2u);
    EXPECT_TRUE(holdsTestRecord(recA, a));
    EXPECT_EQ(page->referenceCount(), 1);

    // b's record is fetched anew; a's object, let go, goes with the page.
    staticRecord* again = t.list->findRecord(b);
    ASSERT_TRUE(again);
    EXPECT_TRUE(holdsTestRecord(again, b));
    again->unlock();
    recA->unlock();
    recA->unlock();
    EXPECT_EQ(page->referenceCount(), 0);
    EXPECT_TRUE(page->freeRecordObjects(t.pager.get()));
    EXPECT_EQ(page->referenceCount(), -1);
    EXPECT_FALSE(recA->lock());
    EXPECT_EQ(t.list->liveRecord(a), nullptr);
    // The page is read back whole before the table is used again.
    ASSERT_TRUE(page->loadPage(page->pageNumber()));
}

} // namespace
} // namespace qv

namespace qv {
namespace {

// A bulk fill gives the data file inserting the same records one by one
// gives, whatever size it announced: none, fewer pages than it fills (the
// pages past them from blocks made on the spot), as many, or more.
TEST(Pager, ABulkFillGivesTheRowByRowFileWhateverSizeItAnnounced) {
    constexpr int32_t kSize = 2000;  // nine records a page
    constexpr int32_t kRecords = 9 * 300 + 4;
    for (int32_t announced : {0, 5, 301, 2000}) {
        SCOPED_TRACE("announced " + std::to_string(announced));
        const int n = 40 + 2 * (announced % 997);
        StoredTable bulk("bulkfill" + std::to_string(n), n);
        StoredTable model("bulkfillm" + std::to_string(n), n + 1);
        bulk.pager->setBufferLength(1000);
        if (announced > 0) bulk.pager->expectAppendedPages(announced);
        std::vector<unsigned char> images(static_cast<size_t>(kRecords) * kSize);
        std::vector<int32_t> sizes(static_cast<size_t>(kRecords), kSize);
        for (int32_t i = 0; i < kRecords; ++i) {
            qvtest::writeTestRecord(images.data() + static_cast<size_t>(i) * kSize, kSize, i);
            ASSERT_EQ(insertRecord(model, kSize, i), i);
        }
        std::vector<int32_t> pages(static_cast<size_t>(kRecords));
        std::vector<int32_t> slots(static_cast<size_t>(kRecords));
        for (int32_t from = 0; from < kRecords; from += 100) {
            int32_t count = std::min(100, kRecords - from);
            ASSERT_EQ(bulk.pager->appendRowImages(images.data() + static_cast<size_t>(from) * kSize,
                                                  sizes.data() + from, count, pages.data() + from,
                                                  slots.data() + from),
                      count);
        }
        bulk.pager->finishAppends();
        EXPECT_EQ(pages.back(), 300);
        EXPECT_EQ(slots.back(), 3);
        ASSERT_TRUE(bulk.pager->saveChanges());
        ASSERT_TRUE(model.pager->saveChanges());
        EXPECT_TRUE(qvtest::fileBytes(StoredTable::dataPath(n)) == qvtest::fileBytes(StoredTable::dataPath(n + 1)));
    }
}

// A block for a fill's buffers is zeros to its last byte and writable
// throughout, faulted in ahead (by several threads when large: parts that
// end inside a 4 KiB page, a last part shorter than the others) or not.
TEST(Pager, AZeroedBlockIsZerosAndWritableToItsLastByteFaultedInOrNot) {
    for (const size_t length : {size_t{20000}, size_t{3} * (size_t{4} << 20) + 12345, size_t{840} * 20000}) {
        for (const bool populate : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (populate ? " faulted in" : ""));
            std::shared_ptr<void> block = Pager::zeroedBlock(length, populate);
            ASSERT_NE(block, nullptr);
            auto* bytes = static_cast<unsigned char*>(block.get());
            unsigned char any = 0;
            for (size_t i = 0; i < length; ++i) any |= bytes[i];
            EXPECT_EQ(any, 0);
            for (size_t i = 0; i < length; i += 4093) bytes[i] = 1;
            bytes[length - 1] = 1;
            EXPECT_EQ(bytes[length - 1], 1);
        }
    }
}

} // namespace
} // namespace qv
