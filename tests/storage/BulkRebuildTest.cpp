// The rebuild's bulk fill with every buffer length: full pages are written
// by the pager's bulk writer in runs while the copy goes on, and the clock
// hand may reuse written pages meanwhile. Whatever the buffer, the files are
// the ones inserting the same rows one by one makes, no page stays pinned,
// and the table goes on taking rows as a row-by-row table does.
#include "StoredTableFixture.h"
#include "storage/BackgroundRelease.h"
#include "storage/DataPage.h"
#include "storage/FieldIndex.h"
#include "storage/IndexControl.h"
#include "storage/Pager.h"
#include "storage/StoredValue.h"
#include "storage/TableCursor.h"
#include "storage/XQList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace qv;
using namespace qvtest;

namespace {

// The stored values of the row as a value list (hidden columns included).
Ref<ValueRow> copyOf(const staticTable& t, const record& rec) {
    Ref<ValueRow> row = make<ValueRow>();
    for (int32_t i = 0; i < t.numFields(); ++i) {
        char type = t.getType(i);
        if (valueWidth(type) == 0) continue;
        const unsigned char* v = rec.getField(i);
        row->setCorrectTypeField(i, v, static_cast<size_t>(valueLength(type, v)));
    }
    return row;
}

int32_t pinnedPages(staticTable& t) {
    int32_t pinned = 0;
    for (int32_t n = 0; n < t.pager()->maxPage(); ++n) {
        DataPage* page = t.pager()->bufferedPage(n);
        if (page && page->referenceCount() != 0) ++pinned;
    }
    return pinned;
}

// For each index key the column's rows give, the record keys its index
// answers, in the index's order.
std::map<std::string, std::vector<int32_t>> lookups(staticTable& t, int32_t column) {
    std::map<std::string, std::vector<int32_t>> found;
    FieldIndex* index = t.fieldIndex(column);
    if (!index) return found;
    TableCursor rows(t.getElementList());
    while (const RowView* rec = rows.next()) {
        char key[FieldIndex::kKeySize];
        index->getStringValueOf(rec->getField(column), key);
        if (found.count(key)) continue;
        XQList hits;
        std::vector<int32_t>& keys = found[key];
        if (!index->findString(key, &hits)) continue;
        for (int32_t i = 0; i < hits.count(); ++i) keys.push_back(hits.locationAt(i));
    }
    return found;
}

} // namespace

// The indexes of columns copied as they are are built from the old rows
// while the copy runs, with the keys the rows get in the new table; the
// others from the new rows afterwards. Either way each answers what an
// index built from the finished table answers, holes and all.
TEST(BulkRebuild, IndexesBuiltDuringTheCopyAnswerAsIndexesBuiltFromTheNewRows) {
    ServerObject::setNormalOperation(true);
    IndexControl::forceRebuild(true);
    Ref<staticTable> src = makeTable("bulkidx", {{"n", 'I', 4, 2}, {"code", 'C', 12, 1}, {"v", 'I', 4, 2}, {"gone", 'I'}});
    for (int i = 0; i < 3000; ++i) {
        std::string code = "c" + std::to_string(i * 7919 % 100000);
        insertRow(*src, {std::to_string(i % 97).c_str(), code.c_str(), std::to_string(i % 13).c_str(), "1"});
    }
    // Holes: the new keys are no longer the old ones from the first on.
    for (int32_t key = 0; key < 3000; key += 5) {
        staticRecord* rec = src->getElementList()->findRecord(key);
        ASSERT_NE(rec, nullptr);
        rec->deleteRecord(nullptr);
    }
    // The new table: n and code as they were, v now a text (converted,
    // so its index comes from the new rows), gone left out.
    Ref<staticTable> nt = make<staticTable>();
    nt->initWithName("bulkidx");
    QVList columns;
    for (auto [name, type, length, index] : std::initializer_list<std::tuple<const char*, char, int32_t, int32_t>>{
             {"n", 'I', 4, 2}, {"code", 'C', 12, 1}, {"v", 'C', 8, 2}}) {
        auto* column = new FieldDescriptor;
        column->setFieldName(name);
        column->setFieldType(type);
        column->setLength(length);
        column->setIndexType(index);
        columns.addObject(column);
    }
    nt->createTableFromList(columns);
    columns.freeObjects();
    staticTable* fresh = nt.detach();
    src->retain();  // replaceWith lets the list's reference go
    ASSERT_EQ(src->replaceWith(fresh), 0);
    src->release();
    ASSERT_EQ(listedNamed("bulkidx"), fresh);
    ASSERT_EQ(fresh->getElementList()->count(), 2400);

    for (int32_t column : {0, Table::kHiddenColumns, Table::kHiddenColumns + 1, Table::kHiddenColumns + 2}) {
        SCOPED_TRACE("column " + std::to_string(column));
        std::map<std::string, std::vector<int32_t>> built = lookups(*fresh, column);
        ASSERT_FALSE(built.empty());
        fresh->getFieldObject(column)->rebuildIndexes();  // from the new rows
        EXPECT_EQ(built, lookups(*fresh, column));
    }
    EXPECT_EQ(lookups(*fresh, Table::kHiddenColumns).size(), 97u);
    dropFromTableList(fresh);
}

TEST(BulkRebuild, EveryBufferLengthGivesTheRowByRowFilesAndTheTableGoesOn) {
    ServerObject::setNormalOperation(true);
    IndexControl::forceRebuild(true);
    // About 25 rows a page and 2000 rows: some 75 data pages, more than one
    // run of the longest kind, and many runs of one page with a short buffer.
    // A row a page and 850 rows: some 770 pages, the new buffers cut
    // from several blocks (each made ahead while the last fills), or from
    // what a buffer of 150 pages still takes, then reused by the clock hand.
    struct Case {
        int32_t buffer;
        int rows;
        size_t body;
        int32_t pages;
    };
    for (Case c : {Case{1, 2000, 500, 70}, Case{2, 2000, 500, 70}, Case{5, 2000, 500, 70}, Case{40, 2000, 500, 70},
                   Case{1000, 2000, 500, 70}, Case{150, 850, 16000, 740}, Case{3000, 850, 16000, 740}}) {
        int32_t buffer = c.buffer;
        SCOPED_TRACE("buffer " + std::to_string(buffer) + ", rows " + std::to_string(c.rows));
        std::string name = "bulkbuf" + std::to_string(buffer) + "r" + std::to_string(c.rows);
        std::initializer_list<ColumnDefinition> columns = {{"n", 'I', 4, 2}, {"body", 'T'}};
        Ref<staticTable> src = makeTable(name.c_str(), columns);
        src->setBufferLength(buffer);
        for (int i = 0; i < c.rows; ++i) {
            std::string body(c.body + static_cast<size_t>((i * 37) % 500), static_cast<char>('a' + i % 26));
            insertRow(*src, {std::to_string(i % 300).c_str(), body.c_str()});
        }
        for (int32_t key = 3; key < c.rows; key += 11) {
            staticRecord* rec = src->getElementList()->findRecord(key);
            ASSERT_NE(rec, nullptr);
            rec->deleteRecord(nullptr);
        }
        Ref<staticTable> model = makeTable((name + "m").c_str(), columns);
        {
            TableCursor cursor(src->getElementList());
            while (const RowView* rec = cursor.next()) ASSERT_NE(model->addRecord(copyOf(*src, *rec).get()), nullptr);
        }

        ASSERT_EQ(staticTable::rebuildTable(src.get()), 1);
        src.reset();
        staticTable* built = listedNamed(name.c_str());
        ASSERT_NE(built, nullptr);
        EXPECT_EQ(built->pager()->bufferLength(), buffer);
        EXPECT_GT(built->pager()->maxPage(), c.pages);
        EXPECT_EQ(pinnedPages(*built), 0);

        // Rows added afterwards go on from the newest page as the model's.
        for (int i = 0; i < 40; ++i) {
            std::string body(static_cast<size_t>(300 + i * 13), 'z');
            int32_t key = insertRow(*built, {"7", body.c_str()});
            ASSERT_GE(key, 0);
            staticRecord* rec = built->getElementList()->findRecord(key);
            ASSERT_NE(rec, nullptr);
            Ref<ValueRow> same = copyOf(*built, *rec);
            rec->unlock();
            ASSERT_NE(model->addRecord(same.get()), nullptr);
        }
        ASSERT_TRUE(built->getElementList()->saveChanges());
        ASSERT_TRUE(model->getElementList()->saveChanges());
        EXPECT_EQ(fileBytes(built->pager()->fileName()), fileBytes(model->pager()->fileName()));
        EXPECT_EQ(fileBytes(built->getElementList()->fileName()), fileBytes(model->getElementList()->fileName()));
        EXPECT_EQ(built->getElementList()->count(), model->getElementList()->count());

        // The index built after the fill finds every row of a key.
        XQList hits;
        ASSERT_NE(built->fieldIndex(Table::kHiddenColumns)->findString("7", &hits), nullptr);
        XQList expected;
        ASSERT_NE(model->fieldIndex(Table::kHiddenColumns)->findString("7", &expected), nullptr);
        EXPECT_EQ(hits.count(), expected.count());
        dropFromTableList(built);
        dropFromTableList(model.get());
    }
}

// Rows of the same columns are copied as they are stored when that is the
// image their values make, else made anew from the values: an update in
// place of a shorter text leaves the old text's end behind its terminator,
// which a row-by-row insert of the values would not write.
TEST(BulkRebuild, RowsChangedInPlaceGiveTheFilesTheirValuesMake) {
    ServerObject::setNormalOperation(true);
    IndexControl::forceRebuild(true);
    std::initializer_list<ColumnDefinition> columns = {{"n", 'I', 4, 2}, {"name", 'C', 60}, {"note", 'T'}};
    Ref<staticTable> src = makeTable("bulkinplace", columns);
    for (int i = 0; i < 3000; ++i) {
        std::string name(static_cast<size_t>(8 + i % 40), static_cast<char>('a' + i % 26));
        insertRow(*src, {std::to_string(i).c_str(), name.c_str(), i % 4 ? "note" : nullptr});
    }
    // Shorter texts in place (one, two or more bytes shorter: the same or
    // another layout), NULLs, a longer text (moved), untouched rows between.
    struct Change {
        int32_t every;
        const char* name;
        const char* note;
    };
    for (Change c : {Change{5, "x", nullptr}, Change{7, "\n", "no"}, Change{11, nullptr, "\n"},
                     Change{13, "a much longer name than any row had before it", nullptr}}) {
        for (int32_t key = c.every; key < 3000; key += 3 * c.every) {
            staticRecord* rec = src->getElementList()->findRecord(key);
            ASSERT_NE(rec, nullptr);
            Ref<ValueRow> change = make<ValueRow>();
            if (c.name) change->setText(Table::kHiddenColumns + 1, c.name);
            if (c.note) change->setText(Table::kHiddenColumns + 2, c.note);
            ASSERT_NE(rec->updateUsing(change.get()), nullptr);
            rec->unlock();
        }
    }
    Ref<staticTable> model = makeTable("bulkinplacem", columns);
    {
        TableCursor cursor(src->getElementList());
        while (const RowView* rec = cursor.next()) ASSERT_NE(model->addRecord(copyOf(*src, *rec).get()), nullptr);
    }
    ASSERT_EQ(staticTable::rebuildTable(src.get()), 1);
    src.reset();
    staticTable* built = listedNamed("bulkinplace");
    ASSERT_NE(built, nullptr);
    ASSERT_TRUE(built->getElementList()->saveChanges());
    ASSERT_TRUE(model->getElementList()->saveChanges());
    EXPECT_EQ(fileBytes(built->pager()->fileName()), fileBytes(model->pager()->fileName()));
    EXPECT_EQ(fileBytes(built->getElementList()->fileName()), fileBytes(model->getElementList()->fileName()));
    dropFromTableList(built);
    dropFromTableList(model.get());
}

namespace {

// The files this process holds open whose path starts with prefix (a
// removed file's link reads "<path> (deleted)").
int openFilesUnder(const std::string& prefix) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    return n;
}

} // namespace

// The old files' names go with the statement, as before (so a crash leaves
// nothing behind); their data and the old pages are let go on the
// background thread, which keeps no descriptor once it is done.
TEST(BulkRebuild, TheOldFilesGoAtOnceAndTheirDataWithTheBackgroundRelease) {
    ServerObject::setNormalOperation(true);
    IndexControl::forceRebuild(true);
    Ref<staticTable> src = makeTable("bulkold", {{"n", 'I', 4, 2}, {"body", 'T'}});
    for (int i = 0; i < 500; ++i) insertRow(*src, {std::to_string(i).c_str(), std::string(400, 'q').c_str()});
    ASSERT_TRUE(src->getElementList()->saveChanges());
    std::string data = src->pager()->fileName();
    std::string list = src->getElementList()->fileName();
    ASSERT_EQ(staticTable::rebuildTable(src.get()), 1);
    EXPECT_FALSE(std::filesystem::exists(data));
    EXPECT_FALSE(std::filesystem::exists(list));
    BackgroundRelease::waitIdle();
    EXPECT_EQ(openFilesUnder(data), 0);
    EXPECT_EQ(openFilesUnder(list), 0);
    staticTable* built = listedNamed("bulkold");
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->getElementList()->count(), 500);
    EXPECT_EQ(intOf(*built, 499, Table::kHiddenColumns), 499);
    dropFromTableList(built);
}
