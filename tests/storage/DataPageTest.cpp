#include "core/Bytes.h"
#include "core/Files.h"
#include "storage/DataPage.h"
#include "StorageFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

using qvtest::StoredTable;

// The stored record of a row of the six hidden columns and one text column,
// with an empty "_lock", an empty "_owner" and the text "ab": header 20
// bytes, value area 32, 52 bytes in all.
std::vector<unsigned char> exampleRecord() {
    std::vector<unsigned char> r(52, 0);
    putRecordWord(&r[0], 20);
    putRecordWord(&r[2], 32);
    const uint16_t offsets[] = {8, 9, 12, 20, 24, 28};
    for (int i = 0; i < 6; ++i) putRecordWord(&r[4 + 2 * i], offsets[i]);
    unsigned char* value = &r[20];
    putLE64s(value + 0, 1);          // _rowid
    value[8] = 0;                    // _lock ""
    value[9] = 0;                    // _owner ""
    putLEDouble(value + 12, 3600.0); // _created
    putLE32s(value + 20, 77);        // _timestamp
    putLE32s(value + 24, 1);         // _version
    std::memcpy(value + 28, "ab", 3);
    return r;
}

// Places raw record bytes the way an insert does and answers the key.
int32_t insertBytes(StoredTable& t, const std::vector<unsigned char>& bytes) {
    staticRecord* rec = t.pager->getFreeStaticRecord();
    rec->setOwner(t.list.get());
    EXPECT_TRUE(t.pager->allocateRecord(rec, static_cast<int32_t>(bytes.size())));
    EXPECT_TRUE(rec->lock());
    std::memcpy(rec->data(), bytes.data(), bytes.size());
    rec->takeLayout();
    t.list->addObject(rec);
    rec->dataPage()->setDirty();
    int32_t key = rec->keyNumber();
    rec->unlock();
    return key;
}

TEST(DataFileLayout, TwoRecordsOnANewPageAreWhereTheLayoutPutsThem) {
    StoredTable t("layout");
    EXPECT_EQ(t.pager->maxPage(), 0);
    std::vector<unsigned char> first = exampleRecord();
    std::vector<unsigned char> second(60);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<unsigned char>(0xC0 + i);
    putRecordWord(&second[0], 8);
    putRecordWord(&second[2], 52);
    EXPECT_EQ(insertBytes(t, first), 0);
    // The first insert of a new table appended page 0.
    EXPECT_EQ(t.pager->maxPage(), 1);
    EXPECT_EQ(insertBytes(t, second), 1);
    ASSERT_TRUE(t.list->saveChanges());

    std::vector<unsigned char> file = qvtest::fileBytes(StoredTable::dataPath(1));
    ASSERT_EQ(file.size(), 20000u);
    EXPECT_EQ(getLE32s(&file[0]), 2);
    EXPECT_EQ(getLE32s(&file[4]), 516);
    EXPECT_EQ(getLE32s(&file[8]), 568);
    EXPECT_EQ(getLE32s(&file[12]), 628);
    for (size_t i = 16; i < 516; ++i) ASSERT_EQ(file[i], 0) << "slot area byte " << i;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), file.begin() + 516));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), file.begin() + 568));
    for (size_t i = 628; i < file.size(); ++i) ASSERT_EQ(file[i], 0) << "free byte " << i;

    // Read back through the record list: the value area and column offsets.
    staticRecord* rec = t.list->findRecord(0);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->getSize(), 32);
    EXPECT_EQ(getLE64s(rec->getField(0)), 1);
    EXPECT_EQ(rec->getField(2), rec->getField(0) + 9);
    EXPECT_DOUBLE_EQ(getLEDouble(rec->getField(3)), 3600.0);
    EXPECT_STREQ(reinterpret_cast<const char*>(rec->getField(6)), "ab");
    rec->unlock();
}

class PageOnFile : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::storageRoot();
        file = File::newFile(qvtest::workFile("page.dta").c_str(), "a+");
        ASSERT_TRUE(file);
        page = make<DataPage>(file);
        ASSERT_TRUE(page->initNewPage(0));
    }
    Ref<File> file;
    Ref<DataPage> page;
};

TEST_F(PageOnFile, AllocationStopsAtTheLastByteAndTheLastSlot) {
    struct Case {
        int32_t size;
        int32_t expect;
    } cases[] = {{DataPage::kLargestRecord + 1, -1}, {DataPage::kLargestRecord, 0}};
    for (const Case& c : cases) {
        ASSERT_TRUE(page->initNewPage(0));
        EXPECT_EQ(page->allocateRecord(c.size), c.expect) << c.size;
    }
    EXPECT_EQ(DataPage::kLargestRecord, 19478);
    EXPECT_EQ(page->freeOffset(), 19994);

    ASSERT_TRUE(page->initNewPage(0));
    for (int32_t s = 0; s < 127; ++s) ASSERT_EQ(page->allocateRecord(12), s);
    // The 128th record is refused although bytes are left.
    EXPECT_EQ(page->allocateRecord(12), -1);
    EXPECT_EQ(page->slotCount(), 127);
    EXPECT_EQ(page->freeOffset(), 516 + 127 * 12);
}

TEST_F(PageOnFile, GrowingInPlaceMovesTheRecordsAfterItAndKeepsTheirSlots) {
    // Records of 20, 30 and 40 bytes, each filled with its slot number.
    for (int32_t s = 0; s < 3; ++s) {
        int32_t size = 20 + 10 * s;
        ASSERT_EQ(page->allocateRecord(size), s);
        std::memset(page->findRecord(s), 'a' + s, static_cast<size_t>(size));
    }
    EXPECT_EQ(page->slotWord(1), 536);
    EXPECT_EQ(page->slotWord(2), 566);
    EXPECT_EQ(page->freeOffset(), 606);

    // The middle record grows by 16: the last one moves up by 16.
    ASSERT_TRUE(page->reallocate(1, 46));
    EXPECT_EQ(page->slotWord(1), 536);
    EXPECT_EQ(page->slotWord(2), 582);
    EXPECT_EQ(page->freeOffset(), 622);
    EXPECT_EQ(page->findRecord(2)[0], 'c');
    EXPECT_EQ(page->findRecord(2)[39], 'c');

    // Shrinking a record that is not the last moves nothing.
    ASSERT_TRUE(page->reallocate(0, 10));
    EXPECT_EQ(page->slotWord(1), 536);
    // The last record grows into the free space.
    ASSERT_TRUE(page->reallocate(2, 1000));
    EXPECT_EQ(page->freeOffset(), 1582);
    // ... and may shrink, taking back what it gave out.
    ASSERT_TRUE(page->reallocate(2, 8));
    EXPECT_EQ(page->freeOffset(), 590);

    // A deleted last record: the record before it becomes the last and
    // takes the space back.
    ASSERT_TRUE(page->deleteRecord(2));
    EXPECT_FALSE(page->deleteRecord(2));
    EXPECT_EQ(page->findRecord(2), nullptr);
    ASSERT_TRUE(page->reallocate(1, 100));
    EXPECT_EQ(page->freeOffset(), 636);

    // Growth beyond what the page has left is refused and moves nothing.
    EXPECT_FALSE(page->reallocate(0, 19500));
    EXPECT_EQ(page->slotWord(1), 536);
    EXPECT_FALSE(page->reallocate(5, 10));
}

TEST_F(PageOnFile, AShortReadAtTheEndOfTheFileNeverServesWhatTheBufferHeld) {
    // Page 0 full of records, page 1 written with one record.
    for (int32_t s = 0; s < 50; ++s) {
        ASSERT_EQ(page->allocateRecord(300), s);
        std::memset(page->findRecord(s), 0xAB, 300);
    }
    ASSERT_TRUE(page->saveChanges());
    Ref<DataPage> other = make<DataPage>(file);
    ASSERT_TRUE(other->initNewPage(1));
    ASSERT_EQ(other->allocateRecord(40), 0);
    std::memset(other->findRecord(0), 0xCD, 40);
    ASSERT_TRUE(other->saveChanges());
    // The file ends 100 bytes into page 1.
    ASSERT_EQ(::truncate(qvtest::workFile("page.dta").c_str(), 20000 + 100), 0);

    ASSERT_TRUE(page->loadPage(1));
    EXPECT_EQ(page->pageNumber(), 1);
    EXPECT_EQ(page->slotCount(), 1);
    for (int32_t i = 100; i < DataPage::kPageSize; ++i) ASSERT_EQ(page->bytes()[i], 0) << i;
    // Page 1's record lay beyond the end of the file: it reads as zeros,
    // not as the 0xAB of page 0. A page the file does not hold at all is an
    // empty page.
    ASSERT_TRUE(page->loadPage(5));
    EXPECT_EQ(page->slotCount(), 0);
    EXPECT_EQ(page->freeOffset(), 516);
    EXPECT_FALSE(page->isDirty());
}

TEST_F(PageOnFile, ANewPageInAUsedBufferIsClearedAndAFreshOneIsZeros) {
    // Page 0 on file full of 0xAB records; page 9 of a buffer that never held
    // a page: its image is all zeros but the free offset.
    for (int32_t s = 0; s < 50; ++s) {
        ASSERT_EQ(page->allocateRecord(300), s);
        std::memset(page->findRecord(s), 0xAB, 300);
    }
    ASSERT_TRUE(page->saveChanges());
    auto block = std::shared_ptr<void>(new unsigned char[2 * DataPage::kPageSize](),
                                       std::default_delete<unsigned char[]>());
    Ref<DataPage> inBlock =
        make<DataPage>(file, block, static_cast<unsigned char*>(block.get()) + DataPage::kPageSize);
    Ref<DataPage> own = make<DataPage>(file);
    auto expectEmpty = [](DataPage* p, const char* how) {
        ASSERT_EQ(p->freeOffset(), 516) << how;
        for (int32_t i = 0; i < DataPage::kPageSize; ++i) {
            if (i >= 4 && i < 8) continue;
            ASSERT_EQ(p->bytes()[i], 0) << how << " byte " << i;
        }
    };
    for (DataPage* p : {inBlock.get(), own.get()}) {
        ASSERT_TRUE(p->initNewPage(9));
        expectEmpty(p, "fresh buffer");
        // Filled by a read (a copy, once made writable) or by records, the
        // buffer is cleared for the next new page.
        ASSERT_TRUE(p->loadPage(0));
        p->makeWritable();
        ASSERT_TRUE(p->initNewPage(9));
        expectEmpty(p, "after a read");
        ASSERT_EQ(p->allocateRecord(300), 0);
        std::memset(p->findRecord(0), 0xCD, 300);
        ASSERT_TRUE(p->initNewPage(10));
        expectEmpty(p, "after records");
    }
}

TEST_F(PageOnFile, RecyclingWaitsForEveryLockAndMarksThePage) {
    EXPECT_EQ(page->addReference(), page.get());
    EXPECT_FALSE(page->freeRecordObjects(nullptr));
    page->removeReference();
    ASSERT_TRUE(page->freeRecordObjects(nullptr));
    EXPECT_EQ(page->referenceCount(), -1);
    EXPECT_EQ(page->addReference(), nullptr);
    ASSERT_TRUE(page->initNewPage(3));
    EXPECT_EQ(page->referenceCount(), 0);
}

TEST_F(PageOnFile, GivingBackAReferenceNeverTakenIsAnInternalFault) {
    // Asserted in debug builds; elsewhere reported and the count stays at 0.
    EXPECT_DEBUG_DEATH(page->removeReference(), "reference count below zero");
    EXPECT_EQ(page->referenceCount(), 0);
}

} // namespace
} // namespace qv
