// Page reads through the read-only mapping of a page file: what pwrite wrote
// is what a mapped read answers, a file that grows is mapped again, a page
// past the end still reads as zeros, and a file that is closed, dropped or
// replaced leaves no mapping that could answer its old bytes; tables read
// the same through the mapping after a rebuild.
#include "StoredTableFixture.h"
#include "storage/File.h"
#include "storage/TableCursor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr size_t kPage = 4004;

std::vector<unsigned char> filled(unsigned char c) { return std::vector<unsigned char>(kPage, c); }

std::vector<unsigned char> readAt(File* f, int64_t page, size_t* got = nullptr) {
    std::vector<unsigned char> bytes(kPage, 0xEE);
    EXPECT_TRUE(readPageBlock(f, bytes.data(), kPage, page * static_cast<int64_t>(kPage), "seek", "read", got));
    return bytes;
}

TEST(MappedRead, WritesGrowthAndTheEndOfTheFile) {
    std::string path = qvtest::storageRoot() + "/mapped.lst";
    std::filesystem::remove(path);
    Ref<File> f = File::newFile(path.c_str(), "w+");
    ASSERT_TRUE(f);
    ASSERT_TRUE(writePageBlock(f.get(), filled(1).data(), kPage, 0, "seek"));
    EXPECT_EQ(readAt(f.get(), 0), filled(1));
    EXPECT_EQ(f->mappedLength(), kPage);
    // A write after the mapping was made shows in it.
    ASSERT_TRUE(writePageBlock(f.get(), filled(2).data(), kPage, 0, "seek"));
    EXPECT_EQ(readAt(f.get(), 0), filled(2));
    // The file grows: the new page is mapped too.
    ASSERT_TRUE(writePageBlock(f.get(), filled(3).data(), kPage, static_cast<int64_t>(kPage), "seek"));
    EXPECT_EQ(readAt(f.get(), 1), filled(3));
    EXPECT_EQ(f->mappedLength(), 2 * kPage);
    // Past the end: zeros, and the bytes the file held.
    size_t got = 99;
    EXPECT_EQ(readAt(f.get(), 5, &got), filled(0));
    EXPECT_EQ(got, 0u);
    // Closing lets the mapping go; a later read maps again.
    f->closeFile();
    EXPECT_EQ(f->mappedLength(), 0u);
    EXPECT_EQ(readAt(f.get(), 1), filled(3));
}

TEST(MappedRead, ADroppedAndReplacedFileAnswersItsNewBytes) {
    std::string path = qvtest::storageRoot() + "/replaced.lst";
    std::filesystem::remove(path);
    Ref<File> old = File::newFile(path.c_str(), "w+");
    ASSERT_TRUE(writePageBlock(old.get(), filled(7).data(), kPage, 0, "seek"));
    EXPECT_EQ(readAt(old.get(), 0), filled(7));
    old.reset();
    std::filesystem::remove(path);
    Ref<File> fresh = File::newFile(path.c_str(), "w+");
    ASSERT_TRUE(writePageBlock(fresh.get(), filled(8).data(), kPage, 0, "seek"));
    EXPECT_EQ(readAt(fresh.get(), 0), filled(8));
    // Replaced by rename while open: the object reads what it opened.
    std::string other = qvtest::storageRoot() + "/other.lst";
    {
        Ref<File> o = File::newFile(other.c_str(), "w+");
        ASSERT_TRUE(writePageBlock(o.get(), filled(9).data(), kPage, 0, "seek"));
    }
    fresh->closeFile();
    std::filesystem::rename(other, path);
    EXPECT_EQ(readAt(fresh.get(), 0), filled(9));
    // The object opened again on another path reads that file.
    std::string third = qvtest::storageRoot() + "/third.lst";
    {
        Ref<File> o = File::newFile(third.c_str(), "w+");
        ASSERT_TRUE(writePageBlock(o.get(), filled(4).data(), kPage, 0, "seek"));
    }
    ASSERT_TRUE(fresh->openFile(third.c_str(), "a+"));
    EXPECT_EQ(readAt(fresh.get(), 0), filled(4));
}

TEST(MappedRead, ARebuiltTableReadsTheSameRows) {
    Ref<staticTable> t = qvtest::makeTable("mappedrebuild", {{"n", 'I', 4}, {"s", 'C', 300}});
    t->getElementList()->dataPager()->setBufferLength(2);
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
        std::string s(static_cast<size_t>(i % 250), static_cast<char>('a' + i % 26));
        ASSERT_GE(qvtest::insertRow(*t, {std::to_string(i).c_str(), s.c_str()}), 0);
        expected.push_back(s);
    }
    auto rowsOf = [](staticTable* table) {
        std::vector<std::string> rows;
        TableCursor cursor(table->getElementList());
        while (const RowView* row = cursor.next()) {
            rows.emplace_back(reinterpret_cast<const char*>(row->getField(Table::kHiddenColumns + 1)));
        }
        return rows;
    };
    EXPECT_EQ(rowsOf(t.get()), expected);
    ASSERT_TRUE(t->getElementList()->saveChanges());
    EXPECT_EQ(rowsOf(t.get()), expected);
    ASSERT_EQ(staticTable::rebuildTable(t.get()), 1);
    auto* fresh = static_cast<staticTable*>(ServerObject::tableList()->objectAt(ServerObject::tableList()->count() - 1));
    ASSERT_STREQ(fresh->getTableName(), "mappedrebuild");
    fresh->getElementList()->dataPager()->setBufferLength(2);
    ASSERT_TRUE(fresh->getElementList()->saveChanges());
    EXPECT_EQ(rowsOf(fresh), expected);
    qvtest::dropFromTableList(fresh);
}

} // namespace
} // namespace qv
