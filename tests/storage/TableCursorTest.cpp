// The page-at-a-time read path against the record-object path: over tables
// changed at random (inserts, updates that move rows, deletes, key reuse)
// both answer the same rows with the same bytes, in the same order; and
// readers walking with cursors while a writer changes the table between
// their walks, under the table's own monitor (run under ThreadSanitizer as
// well, the tsan preset).
#include "StoredTableFixture.h"
#include "core/Bytes.h"
#include "storage/TableCursor.h"
#include "storage/XQEnumerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <memory>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using qvtest::insertRow;
using qvtest::makeTable;

constexpr int32_t kNumber = Table::kHiddenColumns;
constexpr int32_t kText = Table::kHiddenColumns + 1;

struct Row {
    int32_t key;
    int32_t number;
    std::string text;
    bool operator==(const Row&) const = default;
};

Row rowFrom(const record& r, int32_t key) {
    return Row{key, getLE32s(r.getField(kNumber)), reinterpret_cast<const char*>(r.getField(kText))};
}

std::vector<Row> byObjects(staticTable& t) {
    std::vector<Row> rows;
    Ref<XQEnumerator> cursor = XQEnumerator::startEnumerationFor(t.getElementList());
    while (staticRecord* rec = cursor->nextObject()) rows.push_back(rowFrom(*rec, rec->keyNumber()));
    return rows;
}

std::vector<Row> byPages(staticTable& t) {
    std::vector<Row> rows;
    TableCursor cursor(t.getElementList());
    while (const RowView* row = cursor.next()) rows.push_back(rowFrom(*row, row->keyNumber()));
    return rows;
}

void setRow(staticTable& t, int32_t key, int32_t number, const std::string& text) {
    staticRecord* rec = t.getElementList()->findRecord(key);
    ASSERT_NE(rec, nullptr);
    Ref<ValueRow> change = make<ValueRow>();
    change->setInt(kNumber, number);
    change->setText(kText, text.c_str());
    ASSERT_NE(rec->updateUsing(change.get()), nullptr);
    rec->unlock();
}

void deleteRow(staticTable& t, int32_t key) {
    staticRecord* rec = t.getElementList()->findRecord(key);
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->deleteRecord(nullptr), nullptr);
}

// One random change: mostly inserts, updates whose text may grow (moving the
// row or its neighbours), deletes (their keys reused by later inserts).
void change(staticTable& t, std::mt19937& random, std::map<int32_t, Row>& live) {
    int what = static_cast<int>(random() % 10);
    if (live.empty() || what < 5) {
        std::string text(random() % 60, static_cast<char>('a' + random() % 26));
        std::string number = std::to_string(static_cast<int32_t>(random()));
        int32_t key = insertRow(t, {number.c_str(), text.c_str()});
        ASSERT_GE(key, 0);
        live[key] = Row{key, std::stoi(number), text};
        return;
    }
    auto it = live.begin();
    std::advance(it, static_cast<long>(random() % live.size()));
    int32_t key = it->first;
    if (what < 8) {
        std::string text(random() % 400, static_cast<char>('A' + random() % 26));
        int32_t number = static_cast<int32_t>(random());
        setRow(t, key, number, text);
        live[key] = Row{key, number, text};
    } else {
        deleteRow(t, key);
        live.erase(key);
    }
}

TEST(TableCursorTest, AnswersTheRowsOfTheRecordObjectPath) {
    for (unsigned seed : {1u, 2u, 3u}) {
        std::string name = "cursor" + std::to_string(seed);
        Ref<staticTable> t = makeTable(name.c_str(), {{"n", 'I', 4}, {"s", 'C', 400}});
        // Small buffers, so pages are recycled and read back during walks.
        t->getElementList()->dataPager()->setBufferLength(3);
        std::mt19937 random(seed);
        std::map<int32_t, Row> live;
        for (int step = 0; step < 1500; ++step) {
            change(*t, random, live);
            if (step % 250 == 249) {
                std::vector<Row> expected;
                for (auto& [key, row] : live) expected.push_back(row);
                ASSERT_EQ(byObjects(*t), expected) << "seed " << seed << " step " << step;
                ASSERT_EQ(byPages(*t), expected) << "seed " << seed << " step " << step;
            }
        }
        // A key cursor answers the given keys in their order, leaving out
        // the empty ones.
        std::vector<int32_t> keys;
        std::vector<Row> expected;
        for (auto it = live.rbegin(); it != live.rend(); ++it) {
            keys.push_back(it->first);
            expected.push_back(it->second);
            keys.push_back(t->getElementList()->maxKey() + 5);
        }
        TableCursor cursor(t->getElementList(), keys);
        std::vector<Row> got;
        while (const RowView* row = cursor.next()) got.push_back(rowFrom(*row, row->keyNumber()));
        EXPECT_EQ(got, expected);
        // A walk pins at most the page it is on and gives it back at the end.
        cursor.reset();
        ASSERT_NE(cursor.next(), nullptr);
        cursor.reset();
        for (int32_t p = 0; p < t->getElementList()->dataPager()->maxPage(); ++p) {
            if (DataPage* page = t->getElementList()->dataPager()->bufferedPage(p)) {
                EXPECT_EQ(page->referenceCount(), 0);
            }
        }
        qvtest::dropFromTableList(t.get());
    }
}

std::vector<Row> byBulk(staticTable& t, int32_t from, int32_t to) {
    std::vector<Row> rows;
    TableCursor cursor(t.getElementList(), TableCursor::KeyRange{from, to});
    while (const RowView* row = cursor.next()) rows.push_back(rowFrom(*row, row->keyNumber()));
    return rows;
}

int32_t pinnedPages(staticTable& t) {
    Pager* pager = t.getElementList()->dataPager();
    int32_t pinned = 0;
    for (int32_t p = 0; p < pager->maxPage(); ++p) {
        if (DataPage* page = pager->bufferedPage(p); page && page->referenceCount() != 0) ++pinned;
    }
    return pinned;
}

// A bulk cursor (entries in runs across list pages, pages pinned a run of
// them at a time) answers what a table cursor answers over any key range:
// over rows moved by updates (a page met again later), holes, and buffers
// from fewer pages than one run pins to more than the table holds.
TEST(TableCursorTest, ABulkCursorAnswersTheTableCursorsRowsOverAnyRange) {
    for (int32_t buffer : {3, 16, 400}) {
        SCOPED_TRACE("buffer " + std::to_string(buffer));
        std::string name = "cursorbulk" + std::to_string(buffer);
        Ref<staticTable> t = makeTable(name.c_str(), {{"n", 'I', 4}, {"s", 'C', 400}});
        t->getElementList()->dataPager()->setBufferLength(buffer);
        std::mt19937 random(static_cast<unsigned>(buffer));
        std::map<int32_t, Row> live;
        for (int i = 0; i < TableCursor::kBulkEntries + 400; ++i) {
            std::string text(200 + i % 100, static_cast<char>('a' + i % 26));
            int32_t key = insertRow(*t, {std::to_string(i).c_str(), text.c_str()});
            ASSERT_GE(key, 0);
            live[key] = Row{key, i, text};
        }
        for (int step = 0; step < 2000; ++step) change(*t, random, live);
        const int32_t maxKey = t->getElementList()->maxKey();
        ASSERT_GT(maxKey, TableCursor::kBulkEntries);
        ASSERT_GT(t->getElementList()->dataPager()->maxPage(), 2 * TableCursor::kBulkPins);
        const std::vector<Row> all = byPages(*t);
        ASSERT_EQ(all.size(), live.size());
        for (auto [from, to] : std::initializer_list<std::pair<int32_t, int32_t>>{
                 {0, INT32_MAX}, {-5, maxKey}, {0, maxKey - 1}, {1, 2}, {499, 501},
                 {17, 17 + TableCursor::kBulkEntries + 3}, {maxKey / 2, INT32_MAX}, {maxKey, INT32_MAX},
                 {40, 30}}) {
            SCOPED_TRACE("keys " + std::to_string(from) + " to " + std::to_string(to));
            std::vector<Row> expected;
            for (const Row& row : all) {
                if (row.key >= from && row.key < to) expected.push_back(row);
            }
            EXPECT_EQ(byBulk(*t, from, to), expected);
            EXPECT_EQ(pinnedPages(*t), 0);
        }
        // Pins go with a reset and with the cursor, mid-walk too.
        {
            TableCursor cursor(t->getElementList(), TableCursor::KeyRange{0, INT32_MAX});
            ASSERT_NE(cursor.next(), nullptr);
            EXPECT_GT(pinnedPages(*t), 0);
            cursor.reset();
            EXPECT_EQ(pinnedPages(*t), 0);
            for (size_t i = 0; i < all.size() / 2; ++i) ASSERT_NE(cursor.next(), nullptr);
            EXPECT_EQ(rowFrom(*cursor.next(), all[all.size() / 2].key), all[all.size() / 2]);
        }
        EXPECT_EQ(pinnedPages(*t), 0);
        qvtest::dropFromTableList(t.get());
    }
}

TEST(TableCursorTest, EmptyTableAnswersNothing) {
    Ref<staticTable> t = makeTable("cursorempty", {{"n", 'I', 4}, {"s", 'C', 10}});
    TableCursor cursor(t->getElementList());
    EXPECT_EQ(cursor.next(), nullptr);
    TableCursor none(t->getElementList(), {0, 1, 2});
    EXPECT_EQ(none.next(), nullptr);
    TableCursor bulk(t->getElementList(), TableCursor::KeyRange{0, INT32_MAX});
    EXPECT_EQ(bulk.next(), nullptr);
    EXPECT_EQ(bulk.next(), nullptr);
    qvtest::dropFromTableList(t.get());
}

// Readers walk with cursors under the read permission while one writer
// changes the table under the write lock; each walk sees a whole state: the
// sum over its rows of the number column is what the writer keeps at 0.
TEST(TableCursorTest, ReadersAndAWriterUnderTheTableMonitor) {
    Ref<staticTable> t = makeTable("cursorthreads", {{"n", 'I', 4}, {"s", 'C', 200}});
    t->getElementList()->dataPager()->setBufferLength(2);
    for (int i = 0; i < 200; ++i) ASSERT_GE(insertRow(*t, {i % 2 ? "1" : "-1", "x"}), 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> walks{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // The monitor admits readers while a writer holds only the
                // intent; readers that never pause would starve it.
                while (t->intentHolder() && !done.load()) std::this_thread::yield();
                t->fobtainReadPermission();
                int64_t sum = 0;
                int rows = 0;
                TableCursor cursor(t->getElementList());
                while (const RowView* row = cursor.next()) {
                    sum += getLE32s(row->getField(kNumber));
                    ++rows;
                }
                t->releaseReadPermission();
                if (sum != 0 || rows % 2 != 0) bad.fetch_add(1);
                walks.fetch_add(1);
            }
        });
    }
    std::mt19937 random(9);
    for (int round = 0; round < 60; ++round) {
        ASSERT_TRUE(t->fwantsToWrite(t.get()));
        ASSERT_TRUE(t->fobtainWriteLock());
        // A pair of rows whose numbers cancel: inserted, or one moved by a
        // grown text and the other deleted with it.
        int32_t a = insertRow(*t, {"7", "y"});
        int32_t b = insertRow(*t, {"-7", std::string(random() % 150, 'z').c_str()});
        if (round % 3 == 0) {
            setRow(*t, a, 9, std::string(190, 'w'));
            setRow(*t, b, -9, "v");
        }
        if (round % 5 == 0) {
            deleteRow(*t, a);
            deleteRow(*t, b);
        }
        t->releaseWriteLock();
        std::this_thread::yield();
    }
    done.store(true);
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(walks.load(), 0);
    qvtest::dropFromTableList(t.get());
}

// Readers of one table at once: cursors whose pins make the small buffer
// recycle pages (unbinding their record objects from the live table) while
// other readers fetch rows by key through that live table.
// A key cursor takes each run's first page pinned with its entries: over
// keys of more runs than one (ListPage::kEntries keys a run), with runs that
// start on the page already pinned and on another, every row comes once in
// key order and every pin is given back, after a whole walk and after one
// left midway.
TEST(TableCursorTest, AKeyCursorOverManyRunsGivesEveryPinBack) {
    Ref<staticTable> t = makeTable("cursorkeyruns", {{"n", 'I', 4}, {"s", 'C', 300}});
    t->getElementList()->dataPager()->setBufferLength(3);
    std::vector<int32_t> keys;
    for (int i = 0; i < 1200; ++i) keys.push_back(insertRow(*t, {std::to_string(i).c_str(), "row"}));
    // The same page twice across a run's end (keys 499 and 500 of the
    // list), then pages far apart.
    std::vector<int32_t> order(keys.begin(), keys.end());
    std::vector<int32_t> jumps;
    for (size_t i = 0; i < keys.size(); i += 7) jumps.push_back(keys[(i * 389) % keys.size()]);
    for (const std::vector<int32_t>* walk : {&order, &jumps}) {
        TableCursor cursor(t->getElementList(), *walk);
        size_t at = 0;
        while (const RowView* row = cursor.next()) {
            ASSERT_LT(at, walk->size());
            EXPECT_EQ(row->keyNumber(), (*walk)[at]);
            ++at;
        }
        EXPECT_EQ(at, walk->size());
        EXPECT_EQ(pinnedPages(*t), 0);
    }
    {
        TableCursor cursor(t->getElementList(), jumps);
        for (int i = 0; i < 100 && cursor.next(); ++i) {
        }
        EXPECT_GT(pinnedPages(*t), 0);
    }
    EXPECT_EQ(pinnedPages(*t), 0);
    qvtest::dropFromTableList(t.get());
}

TEST(TableCursorTest, CursorsAndLookupsByKeyReadTogether) {
    Ref<staticTable> t = makeTable("cursorlookups", {{"n", 'I', 4}, {"s", 'C', 200}});
    t->getElementList()->dataPager()->setBufferLength(2);
    std::vector<int32_t> keys;
    for (int i = 0; i < 300; ++i) keys.push_back(insertRow(*t, {std::to_string(i).c_str(), std::string(150, 'x').c_str()}));
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    // Table cursors, bulk cursors (pinning more pages at once than the
    // buffer holds) and lookups by key.
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 random(static_cast<unsigned>(r));
            for (int round = 0; round < 30; ++round) {
                t->fobtainReadPermission();
                if (r % 3 != 2) {
                    int rows = 0;
                    std::unique_ptr<TableCursor> cursor =
                        r % 3 == 0 ? std::make_unique<TableCursor>(t->getElementList())
                                   : std::make_unique<TableCursor>(t->getElementList(),
                                                                   TableCursor::KeyRange{0, INT32_MAX});
                    while (const RowView* row = cursor->next()) {
                        int32_t number = getLE32s(row->getField(kNumber));
                        if (number < 0 || number >= 300 || keys[static_cast<size_t>(number)] != row->keyNumber())
                            bad.fetch_add(1);
                        ++rows;
                    }
                    if (rows != 300) bad.fetch_add(1);
                } else {
                    for (int i = 0; i < 60; ++i) {
                        const size_t at = random() % keys.size();
                        staticRecord* rec = t->getElementList()->findRecord(keys[at]);
                        if (!rec || getLE32s(rec->getField(kNumber)) != static_cast<int32_t>(at)) bad.fetch_add(1);
                        if (rec) rec->unlock();
                    }
                }
                t->releaseReadPermission();
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    qvtest::dropFromTableList(t.get());
}

} // namespace
} // namespace qv
