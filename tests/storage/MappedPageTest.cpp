// Data pages served from the file's read-only mapping without a copy: the
// view shows the file's bytes, outlives the file's own mapping going or
// growing, and the first write makes the page its own copy, leaving the
// file unchanged until the page is saved.
#include "StorageFixture.h"
#include "core/Bytes.h"
#include "storage/DataPage.h"
#include "storage/File.h"
#include "storage/ListPage.h"
#include "storage/Pager.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qv {
namespace {

// A new empty page file in the test root.
Ref<File> freshFile(const std::string& name) {
    std::string path = qvtest::storageRoot() + "/" + name;
    std::filesystem::remove(path);
    return File::newFile(path.c_str(), "w+");
}

std::vector<unsigned char> imageOf(const DataPage& p) {
    return std::vector<unsigned char>(p.bytes(), p.bytes() + DataPage::kPageSize);
}

TEST(MappedPage, AViewOutlivesTheMappingAndCopiesOnFirstWrite) {
    Ref<File> f = freshFile("mappedpage.dat");
    ASSERT_TRUE(f);
    DataPage writer(f);
    ASSERT_TRUE(writer.initNewPage(0));
    int32_t slot = writer.allocateRecord(40);
    ASSERT_EQ(slot, 0);
    std::memset(writer.findRecord(slot), 0x5A, 40);
    ASSERT_TRUE(writer.saveChanges());
    std::vector<unsigned char> saved = imageOf(writer);

    DataPage reader(f);
    ASSERT_TRUE(reader.loadPage(0));
    EXPECT_TRUE(reader.isMappedView());
    EXPECT_EQ(imageOf(reader), saved);

    // The file's mapping goes, then the file grows and is mapped again: the
    // view still answers the page's bytes.
    f->unmap();
    EXPECT_EQ(imageOf(reader), saved);
    ASSERT_TRUE(writer.initNewPage(1));
    ASSERT_TRUE(writer.saveChanges());
    DataPage other(f);
    ASSERT_TRUE(other.loadPage(1));
    EXPECT_EQ(imageOf(reader), saved);

    // The first write copies; the file keeps its bytes until the save.
    EXPECT_TRUE(reader.deleteRecord(slot));
    EXPECT_FALSE(reader.isMappedView());
    EXPECT_EQ(reader.slotWord(slot), 0);
    DataPage again(f);
    ASSERT_TRUE(again.loadPage(0));
    EXPECT_EQ(imageOf(again), saved);
    ASSERT_TRUE(reader.saveChanges());
    ASSERT_TRUE(again.loadPage(0));
    EXPECT_EQ(again.slotWord(slot), 0);

    // A page past the end of the file is the buffer's own, never a view.
    ASSERT_TRUE(again.loadPage(7));
    EXPECT_FALSE(again.isMappedView());
    EXPECT_EQ(again.freeOffset(), DataPage::kFirstRecordOffset);
}

// A record list page is a view too until its first write, which leaves the
// file as it was until the save.
TEST(MappedPage, AListPageCopiesBeforeItsFirstWrite) {
    Ref<File> f = freshFile("mappedpage.lst");
    ASSERT_TRUE(f);
    ListPage writer(f);
    writer.initNewPage(0);
    writer.setValuesOf(3, 7, 11);
    ASSERT_TRUE(writer.saveChanges());
    ListPage reader(f);
    ASSERT_TRUE(reader.loadPage(0));
    EXPECT_TRUE(reader.isMappedView());
    EXPECT_EQ(reader.dataPageOf(3), 7);
    EXPECT_EQ(reader.offsetOf(3), 11);
    EXPECT_TRUE(reader.isEmptyEntry(4));
    reader.setValuesOf(4, 8, 12);
    EXPECT_FALSE(reader.isMappedView());
    EXPECT_EQ(reader.dataPageOf(3), 7);
    ListPage again(f);
    ASSERT_TRUE(again.loadPage(0));
    EXPECT_TRUE(again.isEmptyEntry(4));
    ASSERT_TRUE(reader.saveChanges());
    ASSERT_TRUE(again.loadPage(0));
    EXPECT_EQ(again.offsetOf(4), 12);
}

// A page that comes back from the file is a view; a locked record on it
// keeps its bytes when a neighbour's change makes the page its own copy.
TEST(MappedPage, BoundRecordsFollowThePageToItsOwnCopy) {
    using namespace qvtest;
    StoredTable t("mappedbound", 61);
    t.pager->setBufferLength(2);
    std::vector<int32_t> keys;
    for (int i = 0; i < 3; ++i) keys.push_back(insertRecord(t, testRecordSize(120)));
    // Pages of one big record each take the buffers: page 0 is saved and let go.
    for (int i = 0; i < 6 && t.pager->bufferedPage(0); ++i) ASSERT_GE(insertRecord(t, testRecordSize(19400)), 0);
    ASSERT_EQ(t.pager->bufferedPage(0), nullptr);
    staticRecord* kept = t.list->findRecord(keys[2]);
    ASSERT_TRUE(kept);
    DataPage* page = kept->dataPage();
    ASSERT_EQ(page->pageNumber(), 0);
    EXPECT_TRUE(page->isMappedView());
    EXPECT_TRUE(holdsTestRecord(kept, keys[2]));
    // The first record grows in place, moving the others up: a write.
    ASSERT_TRUE(resizeRecord(t, keys[0], testRecordSize(400)));
    EXPECT_FALSE(page->isMappedView());
    EXPECT_TRUE(holdsTestRecord(kept, keys[2]));
    EXPECT_GE(kept->data(), page->bytes());
    EXPECT_LT(kept->data(), page->bytes() + DataPage::kPageSize);
    kept->unlock();
    staticRecord* grown = t.list->findRecord(keys[0]);
    ASSERT_TRUE(grown);
    EXPECT_TRUE(holdsTestRecord(grown, keys[0]));
    grown->unlock();
    // Deleting on a page that is a view again copies it first.
    for (int i = 0; i < 6 && t.pager->bufferedPage(0); ++i) ASSERT_GE(insertRecord(t, testRecordSize(19400)), 0);
    ASSERT_EQ(t.pager->bufferedPage(0), nullptr);
    ASSERT_TRUE(deleteRecord(t, keys[1]));
    EXPECT_EQ(t.list->findRecord(keys[1]), nullptr);
    staticRecord* again = t.list->findRecord(keys[2]);
    ASSERT_TRUE(again);
    EXPECT_TRUE(holdsTestRecord(again, keys[2]));
    again->unlock();
}

} // namespace
} // namespace qv
