// Damaged and stale table files, as crashes, full disks and bad sectors leave
// them: each is refused cleanly, detected as damage (a message log line and
// no wrong row) or reconciled, and never followed into a crash. Run under
// AddressSanitizer: a damaged length followed past its bytes fails there.
#include "FaultInjector.h"
#include "StoredTableFixture.h"

#include "storage/IndexControl.h"
#include "storage/UniqueIndexControl.h"
#include "storage/XQEnumerator.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace qv {
namespace {

using qvtest::FaultInjector;
using qvtest::insertRow;
using qvtest::makeTable;
using qvtest::messageLog;
using qvtest::textOf;
using qvtest::workFile;

// The inventory block of a saved table, as lines.
std::vector<std::string> savedInventory(staticTable& t) {
    EXPECT_TRUE(t.getElementList()->saveChanges());
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    EXPECT_TRUE(t.saveInventoryToFile(out));
    // Closing the stream before text and size are read matters, because open_memstream only
    // guarantees both after a flush or close. The buffer it allocated belongs to the caller, so it
    // is freed once the string stream has its own copy.
    std::fclose(out);
    std::vector<std::string> lines;
    std::istringstream in(std::string(text, size));
    std::free(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The table as a restarted server loads it; its indexes built from its rows.
Ref<staticTable> loadTable(const std::vector<std::string>& lines) {
    std::string text;
    // getline removed the line ends when the block was split, so each is put back to give the
    // loader the form that was saved.
    for (const std::string& line : lines) text += line + "\n";
    // The stream reads straight from the string's buffer, so text must stay unchanged and alive
    // until the fclose.
    FILE* in = ::fmemopen(text.data(), text.size(), "r");
    // The switch is set on the class, not on one table, so it is turned off straight after the
    // load to keep it from affecting later ones.
    IndexControl::forceRebuild(true);
    Ref<staticTable> t = staticTable::createFromInventory(in);
    IndexControl::forceRebuild(false);
    std::fclose(in);
    return t;
}

// Where a row's bytes are: its data file offset.
int64_t recordOffset(staticTable& t, int32_t key) {
    staticRecord* rec = t.getElementList()->findRecord(key);
    EXPECT_TRUE(rec) << key;
    // EXPECT_TRUE records a failure but carries on, so a missing record has to return here before
    // it is dereferenced.
    if (!rec) return 0;
    // Pages lie back to back in the data file, so the offset is the page's start plus the record's
    // distance from the start of the buffered page. A record 40 bytes into page 2 gives 2 *
    // kPageSize + 40. Widening the page number first keeps the product in 64 bits.
    int64_t at = int64_t{rec->pageNumber()} * DataPage::kPageSize + (rec->data() - rec->dataPage()->bytes());
    rec->unlock();
    return at;
}

// Every row a scan answers: record key to the "name" column's text.
std::map<int32_t, std::string> scan(staticTable& t) {
    std::map<int32_t, std::string> rows;
    Ref<XQEnumerator> e = XQEnumerator::startEnumerationFor(t.getElementList());
    while (staticRecord* rec = e->nextObject()) {
        // Field 6 is the first column a test declares, so "name" must come first in any table
        // scanned here. Making a std::string copies the text, which leaves the map independent of
        // the page buffer.
        rows[rec->keyNumber()] = reinterpret_cast<const char*>(rec->getField(6));
    }
    return rows;
}

// The text expected for record key i. Comparing a row with nameOf(key) works because the tests
// insert in order and check that row i received key i.
std::string nameOf(int32_t i) { return "row" + std::to_string(i); }

// A saved table of `rows` rows ("name" text, "code" unique text, "n"
// integer), released, so that only its files and inventory remain.
struct SavedTable {
    // Tests that change lines do so on a copy, so one SavedTable can be loaded several times from
    // the same starting inventory.
    std::vector<std::string> inventory;
    std::vector<int64_t> offsets;  // by record key
    std::string dataPath;
    std::string listPath;

    SavedTable(const char* name, int rows) {
        ServerObject::setNormalOperation(true);
        Ref<staticTable> t = makeTable(name, {{"name", 'C', 30}, {"code", 'C', 10, 1}, {"n", 'L'}});
        for (int i = 0; i < rows; ++i) {
            std::string code = "c" + std::to_string(i);
            // The key must equal i, since offsets is filled by key and the tests pick their
            // victims by that number.
            EXPECT_EQ(insertRow(*t, {nameOf(i).c_str(), code.c_str(), std::to_string(i).c_str()}), i);
        }
        for (int i = 0; i < rows; ++i) offsets.push_back(recordOffset(*t, i));
        inventory = savedInventory(*t);
        dataPath = t->pager()->fileName();
        listPath = t->getElementList()->fileName();
        // Takes the table out of the list; the local reference then ends with the constructor.
        // After that a test can change the files without a live table object holding older pages
        // of them.
        qvtest::dropFromTableList(t.get());
    }
};

// Puts a loaded table in the server's list, as the tests do before rebuilding or replacing it. The
// extra retain is the reference held for the list, and dropFromTableList at the end of the test
// undoes the entry. Both steps are made under the list lock.
void putInList(staticTable* t) {
    ServerObject::lockTableList();
    ServerObject::tableList()->addObject(t);
    t->retain();
    ServerObject::unlockTableList();
}

// Tells whether this very object is still in the list, which is how the tests see that a failed
// rebuild or replacement did not swap in another table.
bool listed(staticTable* t) {
    ServerObject::lockTableList();
    bool found = ServerObject::tableList()->indexOf(t) >= 0;
    ServerObject::unlockTableList();
    return found;
}

TEST(Integrity, ADamagedRecordIsRefusedAndEveryOtherRowReadsRight) {
    struct Case {
        const char* what;
        void (*damage)(const std::string& path, int64_t at);
    } cases[] = {
        {"a column offset past the value area",
         [](const std::string& p, int64_t at) { FaultInjector::poke16(p, at + 4 + 2 * 5, 0xFFF0); }},
        {"a flipped byte of a column offset", [](const std::string& p, int64_t at) { FaultInjector::flipByte(p, at + 4 + 2 * 6 + 1); }},
        {"a value area past the page", [](const std::string& p, int64_t at) { FaultInjector::poke16(p, at + 2, 0xFFFF); }},
        {"a header shorter than its offsets", [](const std::string& p, int64_t at) { FaultInjector::poke16(p, at, 4); }},
        {"a text without its terminator",
         [](const std::string& p, int64_t at) {
             // A record starts with 16-bit words: the header length at +0, the length of the value
             // area at +2, then one offset per column from +4. Field 6 uses the sixth offset, at 4
             // + 2 * 5 = 14. Offsets count from the end of the header, so the text itself starts
             // at at + h + name.
             std::vector<unsigned char> bytes = qvtest::fileBytes(p);
             uint16_t h = recordWord(&bytes[static_cast<size_t>(at)]);
             uint16_t s = recordWord(&bytes[static_cast<size_t>(at) + 2]);
             uint16_t name = recordWord(&bytes[static_cast<size_t>(at) + 4 + 2 * 5]);
             // The fill runs from the start of "name" to the end of the value area, overwriting
             // the later columns too, so no zero byte is left within the record to end the text.
             std::string xs(static_cast<size_t>(s - name), 'x');
             FaultInjector::poke(p, at + h + name, xs.data(), xs.size());
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "damrec" + std::to_string(n++);
        SavedTable saved(name.c_str(), 50);
        // The damage is done on disk between the save and the load, so the loaded table meets it
        // when it first reads the page.
        c.damage(saved.dataPath, saved.offsets[3]);
        Ref<staticTable> t = loadTable(saved.inventory);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->getElementList()->findRecord(3), nullptr);
        std::map<int32_t, std::string> rows = scan(*t);
        EXPECT_EQ(rows.size(), 49u);
        EXPECT_EQ(rows.count(3), 0u);
        for (const auto& [key, text] : rows) EXPECT_EQ(text, nameOf(key));
        EXPECT_NE(messageLog().find("is damaged"), std::string::npos);
        // The index built from the rows holds the 49 sound ones.
        auto* codes = dynamic_cast<UniqueIndexControl*>(t->fieldIndex(7));
        ASSERT_NE(codes, nullptr);
        EXPECT_EQ(codes->valueForUniqueKey("c4"), 4);
        // Key 3 was left out when the index was built, so its code is unknown to the index rather
        // than pointing at a row that cannot be read.
        EXPECT_EQ(codes->valueForUniqueKey("c3"), -1);

        // A rebuild that cannot copy every row leaves the table whole.
        putInList(t.get());
        // A result of 0 means the rebuild was given up. One unreadable row out of 50 is enough for
        // that, and the old table must then keep its place in the list, its data file and its 49
        // readable rows.
        EXPECT_EQ(staticTable::rebuildTable(t.get()), 0);
        EXPECT_TRUE(listed(t.get()));
        EXPECT_TRUE(std::filesystem::exists(saved.dataPath));
        EXPECT_EQ(scan(*t).size(), 49u);
        EXPECT_NE(messageLog().find("49 of its 50 rows could be copied"), std::string::npos);
        qvtest::dropFromTableList(t.get());
    }
}

// A page starts with a 32-bit slot count, followed by 32-bit slot words from byte 4; the word
// after the last used slot is the free offset. With 50 rows that word is at 4 + 4 * 50 = 204, so a
// free offset of 100 would fall among the slot words. The row count and the offsets in the cases
// must change together.
TEST(Integrity, ADamagedPageIsRefusedNeverFollowed) {
    struct Case {
        const char* what;
        int64_t offset;
        int32_t value;
    } cases[] = {
        {"a slot count above 127", 0, 200},
        {"a free offset inside the slot words", 4 + 4 * 50, 100},
        {"a free offset past the page", 4 + 4 * 50, 20000},
        {"slot words out of order", 4 + 4 * 2, 520},
        {"a slot word past the free offset", 4 + 4 * 2, 19990},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "dampage" + std::to_string(n++);
        SavedTable saved(name.c_str(), 50);
        // The offsets within the page serve as file offsets unchanged, because page 0 starts at
        // byte 0 of the file.
        FaultInjector::poke32(saved.dataPath, c.offset, c.value);
        Ref<staticTable> t = loadTable(saved.inventory);
        ASSERT_TRUE(t);
        // Every row of the table lives on page 0.
        EXPECT_EQ(t->getElementList()->findRecord(10), nullptr);
        // Even where a single slot word is wrong, the whole page is refused, so the scan has no
        // rows to give.
        EXPECT_TRUE(scan(*t).empty());
        EXPECT_NE(messageLog().find("data page 0 of " + saved.dataPath + " is damaged"), std::string::npos);
        // A growing update or an insert neither follows nor writes over it.
        EXPECT_EQ(insertRow(*t, {"new", "cnew", "1"}), 50);
        // Page 0 is still refused, so reading the new row back shows that it was stored on another
        // page. Its key is 50 because the keys of the unreadable rows stay taken.
        EXPECT_EQ(textOf(*t, 50, 6), "new");
    }
}

TEST(Integrity, ReadingNeverAppendsOrBlanksAPage) {
    SavedTable saved("stale", 1000);
    std::vector<std::string> inventory = saved.inventory;
    int32_t pages = std::stoi(inventory[2]);
    // The third inventory line is the data page count. More than two pages are needed so that the
    // false count of 1 set below leaves out several real ones.
    ASSERT_GT(pages, 2);
    // Ends as the first key whose bytes lie at or beyond kPageSize, that is, a row on a page that
    // a count of 1 does not cover.
    int32_t onPage1 = 0;
    while (saved.offsets[static_cast<size_t>(onPage1)] < DataPage::kPageSize) ++onPage1;
    // Case 1: a crash between a page save and the inventory's rewrite.
    inventory[2] = "1";
    {
        Ref<staticTable> t = loadTable(inventory);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->pager()->maxPage(), pages);
        EXPECT_EQ(textOf(*t, onPage1, 6), nameOf(onPage1));
        EXPECT_EQ(insertRow(*t, {"more", "cmore", "7"}), 1000);
        // The inventory is taken again after the insert, so the next load sees the corrected page
        // count and the added row.
        inventory = savedInventory(*t);
    }
    Ref<staticTable> again = loadTable(inventory);
    ASSERT_TRUE(again);
    std::map<int32_t, std::string> rows = scan(*again);
    EXPECT_EQ(rows.size(), 1001u);
    // The loop stops before key 1000, whose text is "more". For a missing key, operator[] would
    // give an empty string, which fails the comparison.
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(rows[i], nameOf(i)) << i;

    // Case 2: a list entry naming the page after the last: a lookup finds
    // nothing and appends nothing.
    int32_t maxPage = again->pager()->maxPage();
    again.reset();
    // The list file keeps four bytes for each key, so the entry for key 5 is at byte 20. Key 6,
    // right beside it, must still be found.
    FaultInjector::poke32(saved.listPath, 4 * 5, maxPage);
    Ref<staticTable> t = loadTable(inventory);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->getElementList()->findRecord(5), nullptr);
    EXPECT_EQ(t->pager()->maxPage(), maxPage);
    EXPECT_EQ(textOf(*t, 6, 6), nameOf(6));
}

TEST(Integrity, InventoryCountsAreCheckedAgainstTheRecordList) {
    // Lines from the end of the block: list pages, maxKey, count.
    struct Case {
        const char* what;
        int fromEnd;
        const char* value;
    } cases[] = {
        {"maxKey low", 2, "10"},
        {"maxKey past every page", 2, "2147483647"},
        {"row count low", 1, "10"},
        {"row count high", 1, "2147483647"},
        {"list page count low", 3, "1"},
        {"list page count high", 3, "1048576"},
    };
    // All cases share these files, so each must leave 600 rows behind. At 500 entries to a list
    // page, 600 rows fill one page and part of a second.
    SavedTable saved("counts", 600);
    auto listLength = std::filesystem::file_size(saved.listPath);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> inventory = saved.inventory;
        // Counting from the end picks the line: with fromEnd 2, size - 2 is the line before the
        // last, maxKey.
        inventory[inventory.size() - static_cast<size_t>(c.fromEnd)] = c.value;
        Ref<staticTable> t = loadTable(inventory);
        ASSERT_TRUE(t);
        StaticList* list = t->getElementList();
        EXPECT_EQ(list->count(), 600);
        // maxKey is one past the highest key in use: keys 0 to 599 give 600, which is also the key
        // the next insert receives.
        EXPECT_EQ(list->maxKey(), 600);
        EXPECT_EQ(list->maxPage(), 2);
        std::map<int32_t, std::string> rows = scan(*t);
        ASSERT_EQ(rows.size(), 600u);
        EXPECT_EQ(rows[599], nameOf(599));
        // A new row gets a free key, never a live row's.
        ASSERT_EQ(insertRow(*t, {"new", "cnew", "1"}), 600);
        EXPECT_EQ(textOf(*t, 10, 6), nameOf(10));
        staticRecord* rec = list->findRecord(600);
        ASSERT_TRUE(rec);
        // Deleting the added row and saving puts the files back to 600 rows for the next case. The
        // unchanged file length also shows that a stated count of 1048576 list pages did not make
        // the file grow.
        rec->deleteRecord(nullptr);
        EXPECT_TRUE(list->saveChanges());
        EXPECT_EQ(std::filesystem::file_size(saved.listPath), listLength);
    }
    EXPECT_NE(messageLog().find("keys are used, the inventory counts 10: corrected"), std::string::npos);
}

TEST(Integrity, MissingFilesRefuseTheLoadAndAHoleIsNoEntries) {
    {
        SavedTable saved("nodata", 20);
        FaultInjector::remove(saved.dataPath);
        EXPECT_FALSE(loadTable(saved.inventory));
        EXPECT_NE(messageLog().find("data file " + saved.dataPath + " is missing"), std::string::npos);
        // A refused load must not create an empty data file in place of the missing one.
        EXPECT_FALSE(std::filesystem::exists(saved.dataPath));
    }
    {
        SavedTable saved("nolist", 20);
        FaultInjector::remove(saved.listPath);
        EXPECT_FALSE(loadTable(saved.inventory));
        EXPECT_NE(messageLog().find("record list file " + saved.listPath + " is missing"), std::string::npos);
    }
    {
        // The list file cut to nothing, then given its length back as zeros.
        SavedTable saved("hole", 700);
        auto length = static_cast<int64_t>(std::filesystem::file_size(saved.listPath));
        // The cut keeps the first list page, which covers keys 0 to 499; growing the file again
        // fills the rest with zeros. Since an entry holds a page number, a zero taken at face
        // value would name page 0, so keys 500 to 699 must be treated as having no entry.
        FaultInjector::truncate(saved.listPath, ListPage::kPageSize);
        FaultInjector::truncate(saved.listPath, length);
        Ref<staticTable> t = loadTable(saved.inventory);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->getElementList()->findRecord(500), nullptr);
        EXPECT_EQ(t->getElementList()->findRecord(699), nullptr);
        EXPECT_EQ(textOf(*t, 499, 6), nameOf(499));
        EXPECT_EQ(t->getElementList()->count(), 500);
        std::map<int32_t, std::string> rows = scan(*t);
        EXPECT_EQ(rows.size(), 500u);
        for (const auto& [key, text] : rows) EXPECT_EQ(text, nameOf(key));
        EXPECT_NE(messageLog().find("holds only zeros"), std::string::npos);
    }
}

TEST(Integrity, ARebuildWhoseNewFilesCannotBeMadeLeavesTheTableWhole) {
    ServerObject::setNormalOperation(true);
    // Fixes the file numbers: the table made next takes 41 and its rebuild 42, which is why
    // data_42.dta is the path to block.
    staticTable::setFileCount(40);
    Ref<staticTable> t = makeTable("blocked", {{"name", 'C', 30}});
    for (int i = 0; i < 50; ++i) insertRow(*t, {nameOf(i).c_str()});
    std::string next = workFile("data_42.dta");
    FaultInjector::block(next);
    EXPECT_EQ(staticTable::rebuildTable(t.get()), 0);
    FaultInjector::unblock(next);
    EXPECT_TRUE(listed(t.get()));
    EXPECT_EQ(scan(*t).size(), 50u);
    EXPECT_TRUE(std::filesystem::exists(t->pager()->fileName()));
    // The record list of the abandoned rebuild must not stay behind next to the files still in
    // use.
    EXPECT_FALSE(std::filesystem::exists(workFile("list_42.lst")));
    EXPECT_NE(messageLog().find("its new files could not be made"), std::string::npos);
    qvtest::dropFromTableList(t.get());
}

TEST(Integrity, AFailedCopyQueuesNoBlobOfTheTableItLeavesWhole) {
    ServerObject::setNormalOperation(true);
    Ref<staticTable> t = makeTable("blobs", {{"n", 'I'}, {"doc", 'O', 8}});
    for (const char* blob : {"blob0000", "blob0001", "blob0002"}) insertRow(*t, {"1", blob});
    int64_t damaged = recordOffset(*t, 1);
    std::vector<std::string> inventory = savedInventory(*t);
    std::string dataPath = t->pager()->fileName();
    qvtest::dropFromTableList(t.get());
    // The last local reference goes before the file is changed, so the damage is met by the table
    // loaded afterwards.
    t.reset();
    FaultInjector::poke16(dataPath, damaged + 4 + 2 * 5, 0xFFF0);
    Ref<staticTable> loaded = loadTable(inventory);
    ASSERT_TRUE(loaded);
    putInList(loaded.get());
    // Empties the queue, so that anything found in it later was put there by the replacement
    // below.
    ServerObject::takeBlobDeleteQueue();
    // The new table drops the blob column.
    Ref<staticTable> nt = make<staticTable>();
    ASSERT_TRUE(nt->initWithName("blobs"));
    QVList columns;
    auto* n = new FieldDescriptor;
    n->setFieldName("n");
    n->setFieldType('I');
    columns.addObject(n);
    nt->createTableFromList(columns);
    // The descriptors are released only once createTableFromList has finished with them.
    columns.freeObjects();
    // detach hands the new table's reference over to replaceWith. Row 1 cannot be copied, so the
    // result is -1 and the old table, which still refers to its blobs, stays in use.
    EXPECT_EQ(loaded->replaceWith(nt.detach()), -1);
    EXPECT_TRUE(listed(loaded.get()));
    Ref<QVStorage> queued = ServerObject::takeBlobDeleteQueue();
    EXPECT_TRUE(!queued || queued->count() == 0);
    EXPECT_EQ(textOf(*loaded, 2, 7), "blob0002");
    qvtest::dropFromTableList(loaded.get());
}

TEST(Integrity, AFailedRecordListWriteFailsTheInsert) {
    ServerObject::setNormalOperation(true);
    Ref<staticTable> t = makeTable("listfail", {{"name", 'C', 30}});
    // With room for one list page in the buffer, reading a row from another list page pushes page
    // 0 out. The 1100 rows spread over three list pages, 500 entries to each.
    t->setListLength(1);
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(insertRow(*t, {nameOf(i).c_str()}), i);
    StaticList* list = t->getElementList();
    staticRecord* first = list->findRecord(0);
    ASSERT_TRUE(first);
    // Frees key 0, so the next insert will want to reuse it and needs list page 0 for that.
    first->deleteRecord(nullptr);
    ASSERT_EQ(list->minKey(), 1);
    EXPECT_EQ(textOf(*t, 600, 6), nameOf(600));  // list page 0 leaves the buffer
    ASSERT_EQ(list->bufferedPage(0), nullptr);
    std::string path = list->fileName();
    // The open descriptor has to go first: a block on the path takes effect when the file is
    // opened again.
    list->file()->closeFile();
    FaultInjector::block(path);
    EXPECT_EQ(insertRow(*t, {"lost"}), -1);
    EXPECT_EQ(list->count(), 1099);
    FaultInjector::unblock(path);
    // The failed insert used up nothing: key 0 is still free and the count, 1099 after the
    // deletion, returns to 1100.
    EXPECT_EQ(insertRow(*t, {"kept"}), 0);
    EXPECT_EQ(textOf(*t, 0, 6), "kept");
    EXPECT_EQ(list->count(), 1100);
    qvtest::dropFromTableList(t.get());
}

TEST(Integrity, ASaveWhoseFilesCannotBeSyncedFails) {
    qvtest::storageRoot();
    Table table;
    table.setTableName("nosync");
    Ref<Pager> pager = make<Pager>(&table);
    // Writes to it succeed; it cannot be made durable.
    ASSERT_TRUE(pager->openReadFile("/dev/null"));
    Ref<StaticList> list = make<StaticList>();
    ASSERT_TRUE(list->openReadFile(qvtest::workFile("list_nosync.lst").c_str()));
    list->setDataPager(pager.get());
    staticRecord* rec = pager->getFreeStaticRecord();
    rec->setOwner(list.get());
    ASSERT_TRUE(pager->allocateRecord(rec, qvtest::testRecordSize(4)));
    list->addObject(rec);
    qvtest::writeTestRecord(rec->data(), qvtest::testRecordSize(4), 0);
    // The bytes were written directly into the page buffer, so the page must be marked as changed
    // for the save to write it.
    rec->dataPage()->setDirty();
    EXPECT_FALSE(list->saveChanges());
    EXPECT_NE(messageLog().find("file sync failed: /dev/null"), std::string::npos);
    // The list was given a plain pointer to the pager, so it is released while the pager and table
    // still exist.
    list.reset();
}

TEST(Integrity, ATornIndexLogLineIsReportedAndNotReplayed) {
    struct Case {
        const char* what;
        // The line end is what proves a line complete. In "a:t:INSERT:5DC:12" every field is
        // present, yet the 12 could be the start of 123, so the line is not counted as whole.
        const char* text;
        int whole;
        bool torn;
    } cases[] = {
        {"whole lines", "a:t:INSERT:5DC:1\na:t:REMOVE:5DC:1\n", 2, false},
        {"a cut record key", "a:t:INSERT:5DC:1\na:t:INSERT:5DC:12", 1, true},
        {"a cut key", "a:t:INSERT:5DC:1\na:t:INS", 1, true},
        {"empty", "", 0, false},
    };
    qvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.path() + "/indexlog";
        qvtest::writeFile(path, c.text);
        FILE* f = std::fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string line;
        // Starts as true so that the cases expecting false pass only if readLogLine clears it,
        // even for an empty file.
        bool torn = true;
        int whole = 0;
        while (IndexControl::readLogLine(f, line, &torn)) ++whole;
        std::fclose(f);
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(torn, c.torn);
    }
}

TEST(Integrity, AnOmittedUniqueValueIsANullLikeAGivenOne) {
    ServerObject::setNormalOperation(true);
    Ref<staticTable> t = makeTable("nulls", {{"name", 'C', 30}, {"code", 'C', 10, 1}});
    struct Case {
        const char* what;
        const char* code;
    } cases[] = {{"omitted", nullptr}, {"given NULL", "\n"}};
    // Runs all four pairings of omitted and given NULL. In each the first row is accepted and the
    // second refused, because two nulls count as equal in a unique column.
    for (const Case& first : cases) {
        for (const Case& second : cases) {
            SCOPED_TRACE(std::string(first.what) + " then " + second.what);
            int32_t key = insertRow(*t, {"a", first.code});
            ASSERT_GE(key, 0);
            Ref<ValueRow> row = qvtest::rowOf(*t, {"b", second.code});
            // The check made ahead of an insert and the insert itself must agree, so the same
            // second row is tried through both.
            EXPECT_FALSE(t->checkValues(row.get(), true, nullptr, nullptr));
            EXPECT_EQ(insertRow(*t, {"b", second.code}), -1);
            EXPECT_EQ(t->getElementList()->count(), 1);
            staticRecord* rec = t->getElementList()->findRecord(key);
            ASSERT_TRUE(rec);
            // Removes the first row, so the next pairing starts without a null in the unique
            // column.
            rec->deleteRecord(nullptr);
        }
    }
    qvtest::dropFromTableList(t.get());
}

} // namespace
} // namespace qv
