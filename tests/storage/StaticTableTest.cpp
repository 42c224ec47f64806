/*
 * Exercises tables end to end: writing and reading their inventory block, checking and adding
 * rows, and rebuilding into new files. A typical test makes a table, inserts rows through the
 * fixture helpers and then reads the result back by key, through an index or from the files. The
 * file counter, the table list, the message log and the blob queue outlive a single table. Tests
 * therefore set the counter where file names matter, take tables out of the list when done, and
 * empty the queue or note the log's length before the step they measure.
 */
#include "StoredTableFixture.h"
#include "storage/IndexControl.h"
#include "storage/InventoryLines.h"
#include "storage/StoredValue.h"
#include "storage/TableCursor.h"
#include "storage/XQList.h"
#include "storage/XQEnumerator.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

using namespace qv;
using namespace qvtest;

namespace {

// A final newline adds no empty last entry, so a block whose lines all end in a newline gives
// exactly as many entries as it has lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Goes through a temporary file because the inventory is written to a FILE stream. The text comes
// back unchanged, so two blocks can be compared byte for byte.
std::string blockOf(const staticTable& t) {
    FILE* f = std::tmpfile();
    EXPECT_TRUE(t.saveInventoryToFile(f));
    std::fflush(f);
    std::rewind(f);
    std::string text;
    // The character is held in an int so that a byte of value 255 is not taken for EOF.
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(f);
    return text;
}

// A table that the tests hand to replaceWith: the rebuild releases it.
staticTable* tableInList(const char* name, std::initializer_list<ColumnDefinition> columns) {
    // The local Ref goes away on return, so the raw pointer is valid only while the table stays in
    // the list. After a rebuild the caller must look the table up again by name.
    Ref<staticTable> t = makeTable(name, columns);
    return t.get();  // the table list keeps its reference
}

staticTable* listed(const char* name) { return listedNamed(name); }

} // namespace

// The 72 lines are 5 for the table and its data file, 9 for each of 7 columns, and 4 for the
// record list. The one declared column has index 6, after six that the table adds itself, so its
// lines start at 5 + 6 * 9 = 59 and the record list's at 5 + 63 = 68.
TEST(InventoryBlock, TheExampleTableWritesItsSeventyTwoLinesAndReadsBack) {
    // The next table takes the number after this count, which fixes the names data_5.dta and
    // list_5.lst expected below.
    staticTable::setFileCount(4);
    Ref<staticTable> t = makeTable("parts", {{"name", 'C', 30, 0, 1}});
    EXPECT_EQ(t->fileNumber(), 5);
    insertRow(*t, {"bolt"});
    insertRow(*t, {"nut"});
    ASSERT_TRUE(t->getElementList()->saveChanges());
    std::string text = blockOf(*t);
    std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), 72u);
    std::vector<std::string> head = {"parts", workFile("data_5.dta"), "1", "0", "7"};
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << i;
    // The second line of a column is its type letter as a decimal character code: 81 is 'Q', and
    // 67 further down is 'C'.
    std::vector<std::string> rowid = {"_rowid", "81", "0", "1", "0", "0", "8", "2", "<<NULL>>"};
    for (size_t i = 0; i < rowid.size(); ++i) EXPECT_EQ(lines[5 + i], rowid[i]) << i;
    std::vector<std::string> name = {"name", "67", "6", "0", "1", "0", "30", "0", "<<NULL>>"};
    for (size_t i = 0; i < name.size(); ++i) EXPECT_EQ(lines[5 + 6 * 9 + i], name[i]) << i;
    // After the path come the list's page count, its next new key and its number of records: two
    // rows fill keys 0 and 1 of one page.
    std::vector<std::string> tail = {workFile("list_5.lst"), "1", "2", "2"};
    for (size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(lines[68 + i], tail[i]) << i;

    // Read back byte for byte, with its rows and its row-id index.
    FILE* f = std::tmpfile();
    std::fputs(text.c_str(), f);
    std::rewind(f);
    // The table list holds a reference of its own. Unless it is dropped here, the reset below
    // would not let the table go and its files would still be open when the copy is loaded.
    dropFromTableList(t.get());
    Ref<staticTable> copy;
    {
        // The files stay open once: let the first table go first.
        t->getElementList()->saveChanges();
        t.reset();
        copy = staticTable::createFromInventory(f);
    }
    std::fclose(f);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(blockOf(*copy), text);
    EXPECT_EQ(textOf(*copy, 1, 6), "nut");
    // Row ids start at 1 and keys at 0, so row id 2 is found at key 1.
    EXPECT_EQ(dynamic_cast<UniqueFieldIndex*>(copy->getHashTable())->valueForUniqueKey("2"), 1);

    // A block cut short is no table.
    FILE* cut = std::tmpfile();
    // The lines before the columns and those after them are nearly equal in length, so half of the
    // text ends among the column lines, before the record list is named.
    std::fputs(text.substr(0, text.size() / 2).c_str(), cut);
    std::rewind(cut);
    EXPECT_EQ(staticTable::createFromInventory(cut), nullptr);
    std::fclose(cut);
}

// The values given to rowOf fill the columns from index 6 on: need is 6, must 7, gen 8, code 9 and
// wide 10. Only the first row is stored, at key 0; the later rows are only checked against it.
TEST(CheckValues, DefaultsNotNullCutsAndUniqueness) {
    Ref<staticTable> t = makeTable("checks", {{"need", 'C', 5, 0, 1, "dflt"},
                                              {"must", 'I', 4, 0, 1},
                                              {"gen", 'I', 4, 0, 1, nullptr, 1},
                                              {"code", 'D', 12, 1},
                                              {"wide", 'C', 256}});
    Ref<ClientConn> conn = make<ClientConn>();
    auto check = [&](ValueRow* row, bool insert, const UpdatedRows* updated = nullptr) {
        // Clearing the message first ensures that the text read after a check comes from that
        // check and not from an earlier one.
        conn->setMessage("");
        return t->checkValues(row, insert, updated, conn.get());
    };
    // A nullptr leaves the column without a value: need then takes its default, and gen passes
    // although it may not be NULL.
    Ref<ValueRow> row = rowOf(*t, {nullptr, "1", nullptr, "@1998-08-06"});
    EXPECT_TRUE(check(row.get(), true));
    EXPECT_STREQ(reinterpret_cast<const char*>(row->getAdjField(6)), "dflt");
    EXPECT_NE(t->addRecord(row.get()), nullptr);

    Ref<ValueRow> noValue = rowOf(*t, {"x"});
    EXPECT_FALSE(check(noValue.get(), true));
    EXPECT_STREQ(conn->message(), "ERROR - Value can not be NULL for column 'must'");
    // The "\n" stands for an explicit NULL, unlike nullptr. For gen this is refused, where a value
    // merely left out was accepted above.
    Ref<ValueRow> explicitNull = rowOf(*t, {"x", "1", "\n"});
    EXPECT_FALSE(check(explicitNull.get(), true));
    EXPECT_STREQ(conn->message(), "ERROR - Value can not be NULL for column 'gen'");

    std::string longText(300, 'w');
    // Seven characters are cut to the five that need holds, while 300 characters in wide, declared
    // with 256, stay whole. Day 16 has another tens digit than the stored day 06, so code does not
    // clash.
    Ref<ValueRow> cut = rowOf(*t, {"abcdefg", "1", nullptr, "@1998-08-16", longText.c_str()});
    EXPECT_TRUE(check(cut.get(), true));
    EXPECT_STREQ(reinterpret_cast<const char*>(cut->getAdjField(6)), "abcde");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut->getAdjField(10))), longText);

    // Dates of one month whose days share their tens digit share a key.
    Ref<ValueRow> sameKey = rowOf(*t, {"x", "1", nullptr, "@1998-08-09"});
    EXPECT_FALSE(check(sameKey.get(), true));
    EXPECT_STREQ(conn->message(), "ERROR - Value for column 'code' is not unique.");

    // Stands in for the set of rows an update touches, with a fixed count and a fixed first key.
    struct OneRow : UpdatedRows {
        int32_t n, key;
        OneRow(int32_t n, int32_t key) : n(n), key(key) {}
        int32_t count() const override { return n; }
        int32_t firstRecordLocation() const override { return key; }
    };
    Ref<ValueRow> update = make<ValueRow>();
    update->setField(9, 'D', "@1998-08-06");
    // The new value equals the one stored at key 0. If that row is the only one updated, it
    // clashes just with itself and passes; with two rows updated, both would end up with the same
    // unique value, so it is refused.
    OneRow itself(1, 0), two(2, 0);
    EXPECT_TRUE(check(update.get(), false, &itself));
    EXPECT_FALSE(check(update.get(), false, &two));
    dropFromTableList(t.get());
}

TEST(AddRecord, ATakenRowIdIsReplacedWithAWarning) {
    Ref<staticTable> t = makeTable("dups", {{"n", 'I'}});
    Ref<ValueRow> row = rowOf(*t, {"1"});
    ASSERT_NE(t->addRecord(row.get()), nullptr);
    Ref<ValueRow> again = make<ValueRow>();
    // Column 0 is the row id. The first row was given id 1, so asking for 1 again forces the
    // clash, and the row is stored under 2 instead of being refused.
    again->setLongLong(0, 1);
    staticRecord* rec = t->addRecord(again.get());
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(messageLog().find("Tried to insert duplicate ID '1' into 'dups'."), std::string::npos);
    // Reads the row again by its key, so that the id is checked as stored in the list. A record
    // found this way must be unlocked after use.
    rec = t->getElementList()->findRecord(rec->keyNumber());
    EXPECT_EQ(getLE64s(rec->getField(0)), 2);
    rec->unlock();
    dropFromTableList(t.get());
}

TEST(Rebuild, KeepsRowsNewFilesAndTheLowestFreeRowIdComesNext) {
    ServerObject::setNormalOperation(true);
    IndexControl::forceRebuild(true);
    staticTable::setFileCount(4);
    staticTable* t = tableInList("stock", {{"n", 'I', 4, 2}, {"doc", 'O', 8}});
    // Row i gets row id i and key i - 1, which is why key 49 below holds row id 50.
    for (int i = 1; i <= 100; ++i) insertRow(*t, {std::to_string(i).c_str(), nullptr});
    staticRecord* fifty = t->getElementList()->findRecord(49);
    ASSERT_EQ(getLE64s(fifty->getField(0)), 50);
    fifty->deleteRecord(nullptr);
    t->newPermission("ann", 1, 0, 0, 0);
    t->newPermission("bob", 0, 1, 0, 0);
    // The rebuild replaces the table and removes its files, so t must not be used after this call.
    ASSERT_EQ(staticTable::rebuildTable(t), 1);
    EXPECT_FALSE(std::filesystem::exists(workFile("data_5.dta")));
    EXPECT_FALSE(std::filesystem::exists(workFile("list_5.lst")));
    // The new table is reached by name. Its file number is 6 because the old table took 5.
    staticTable* nt = listed("stock");
    ASSERT_NE(nt, nullptr);
    EXPECT_EQ(nt->fileNumber(), 6);
    EXPECT_EQ(nt->getElementList()->count(), 99);
    XQList l;
    ASSERT_NE(nt->fieldIndex(6)->findString("64", &l), nullptr);  // 100 in hexadecimal
    // The row is located through the index rather than by a fixed key, since keys can shift when
    // the gap of the deleted row closes.
    EXPECT_EQ(intOf(*nt, l.locationAt(0), 6), 100);
    // Id 50 is the gap left by the deletion. Once it is handed out, ids 1 to 100 are all taken and
    // the next one is 101.
    EXPECT_EQ(nt->uniqueRowIDForColumn(0), 50);
    EXPECT_EQ(nt->uniqueRowIDForColumn(0), 101);
    ASSERT_NE(nt->permissionStorage(), nullptr);
    ASSERT_EQ(nt->permissionStorage()->count(), 2u);
    // Each entry is the four permission flags as digits, followed directly by the user name.
    EXPECT_STREQ(static_cast<const char*>(nt->permissionStorage()->elementAt(0)), "1000ann");
    EXPECT_STREQ(static_cast<const char*>(nt->permissionStorage()->elementAt(1)), "0100bob");
    dropFromTableList(nt);
}

TEST(Rebuild, ReplaceWithConvertsChangedTypesAndQueuesBlobsOfDroppedColumns) {
    ServerObject::setNormalOperation(true);
    IndexControl::forceRebuild(true);
    staticTable* t = tableInList("alter", {{"n", 'I'}, {"doc", 'O', 8}});
    insertRow(*t, {"42", "abcdefgh"});
    // Empties the queue, so that the single entry expected later can only come from the
    // replacement.
    ServerObject::takeBlobDeleteQueue();
    Ref<staticTable> nt = make<staticTable>();
    nt->initWithName("alter");
    QVList columns;
    auto* n = new FieldDescriptor;
    n->setFieldName("n");
    n->setFieldType('C');
    n->setLength(20);
    columns.addObject(n);
    nt->createTableFromList(columns);
    // The list holds plain pointers made with new, so they are freed by hand, and only after the
    // table has been created from them.
    columns.freeObjects();
    // Detaching gives up the Ref without releasing the table: replaceWith takes over that
    // reference, and the table list then keeps the table alive.
    staticTable* fresh = nt.detach();
    EXPECT_EQ(t->replaceWith(fresh), 0);
    EXPECT_EQ(listed("alter"), fresh);
    EXPECT_EQ(textOf(*fresh, 0, 6), "42");
    Ref<QVStorage> queued = ServerObject::takeBlobDeleteQueue();
    ASSERT_TRUE(queued && queued->count() == 1);
    // The new table has no doc column, so the blob that the old row pointed to has no owner left
    // and its 8-byte id is queued for deletion.
    EXPECT_STREQ(static_cast<const char*>(queued->elementAt(0)), "abcdefgh");

    // A table that is not listed keeps its files; the new one is let go.
    Ref<staticTable> loose = makeTable("loose", {{"n", 'I'}});
    dropFromTableList(loose.get());
    Ref<staticTable> other = make<staticTable>();
    other->initWithName("loose");
    // The result is 0 here as well as for the listed table above, so it does not tell the two
    // cases apart; the surviving data file does.
    EXPECT_EQ(loose->replaceWith(other.detach()), 0);
    EXPECT_TRUE(std::filesystem::exists(loose->pager()->fileName()));
    dropFromTableList(fresh);
}

namespace {

// Every row of a table in key order: its key and each stored value's bytes.
std::vector<std::vector<std::string>> storedRows(staticTable& t) {
    // The key leads each row, so comparing two tables also catches rows that hold the same values
    // under different keys.
    std::vector<std::vector<std::string>> rows;
    TableCursor cursor(t.getElementList());
    while (const RowView* rec = cursor.next()) {
        std::vector<std::string> row{std::to_string(rec->keyNumber())};
        for (int32_t i = 0; i < t.numFields(); ++i) {
            char type = t.getType(i);
            // Types of width 0 have no bytes of their own in the record, so there is nothing to
            // compare.
            if (valueWidth(type) == 0) continue;
            const unsigned char* v = rec->getField(i);
            // The length is passed explicitly because stored values may contain zero bytes, which
            // would otherwise end the string early.
            row.emplace_back(reinterpret_cast<const char*>(v), static_cast<size_t>(valueLength(type, v)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace

// The rebuild lays its rows down in bulk: the files must be the ones that
// inserting the same rows one by one makes, and must load, read and index
// alike after a restart.
TEST(Rebuild, ABulkBuiltTableIsTheRowByRowTableByteForByteAndAfterARestart) {
    ServerObject::setNormalOperation(true);
    IndexControl::forceRebuild(true);
    std::initializer_list<ColumnDefinition> columns = {
        {"n", 'I', 4, 2}, {"name", 'C', 60}, {"price", 'F'}, {"note", 'T'}, {"doc", 'O', 8}};
    staticTable* src = tableInList("bulk", columns);
    // Enough rows for many data pages and several list pages, texts of
    // every length up to 60, NULLs, and holes where rows were deleted.
    for (int i = 0; i < 2600; ++i) {
        // Lengths run from 0 to 60, the full width of the column, and the letter changes from row
        // to row so that misplaced text shows up.
        std::string name(static_cast<size_t>(i % 61), static_cast<char>('a' + i % 26));
        std::string price = std::to_string(i) + ".25";
        insertRow(*src, {std::to_string(i).c_str(), i % 11 == 0 ? nullptr : name.c_str(),
                         i % 13 == 0 ? nullptr : price.c_str(), i % 3 == 0 ? "x" : nullptr, nullptr});
    }
    // Deletes keys 0, 7, 14 and so on up to 2597, which makes 371 + 1 = 372 rows.
    for (int32_t key = 0; key < 2600; key += 7) {
        staticRecord* rec = src->getElementList()->findRecord(key);
        ASSERT_NE(rec, nullptr);
        rec->deleteRecord(nullptr);
    }

    // The model: the surviving rows inserted one by one into a fresh table.
    Ref<staticTable> model = makeTable("bulkmodel", columns);
    {
        TableCursor cursor(src->getElementList());
        while (const RowView* rec = cursor.next()) {
            Ref<ValueRow> row = make<ValueRow>();
            // Starts at column 0, so the row ids are copied too. Fresh ids would close the gaps
            // and the data files would differ from those of the rebuild.
            for (int32_t i = 0; i < src->numFields(); ++i) {
                char type = src->getType(i);
                if (valueWidth(type) == 0) continue;
                const unsigned char* v = rec->getField(i);
                row->setCorrectTypeField(i, v, static_cast<size_t>(valueLength(type, v)));
            }
            ASSERT_NE(model->addRecord(row.get()), nullptr);
        }
    }
    // Both tables are saved before their files are compared, since changes still held in buffers
    // would not be in the files yet.
    ASSERT_TRUE(model->getElementList()->saveChanges());
    std::vector<std::vector<std::string>> expected = storedRows(*model);
    ASSERT_EQ(expected.size(), 2600u - 372u);

    ASSERT_EQ(staticTable::rebuildTable(src), 1);
    staticTable* built = listed("bulk");
    ASSERT_NE(built, nullptr);
    ASSERT_TRUE(built->getElementList()->saveChanges());
    EXPECT_EQ(fileBytes(built->pager()->fileName()), fileBytes(model->pager()->fileName()));
    EXPECT_EQ(fileBytes(built->getElementList()->fileName()), fileBytes(model->getElementList()->fileName()));
    EXPECT_EQ(built->pager()->maxPage(), model->pager()->maxPage());
    EXPECT_EQ(built->getElementList()->maxKey(), model->getElementList()->maxKey());
    EXPECT_EQ(built->getElementList()->count(), model->getElementList()->count());

    // A restart: the table comes back from its inventory block alone.
    std::string block = blockOf(*built);
    dropFromTableList(built);
    // Remembers where the log ends now, so that only messages of the load are searched.
    size_t logged = messageLog().size();
    FILE* f = std::tmpfile();
    std::fputs(block.c_str(), f);
    std::rewind(f);
    Ref<staticTable> loaded = staticTable::createFromInventory(f);
    std::fclose(f);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(storedRows(*loaded), expected);
    // The load found nothing to correct or refuse (its indexes are built
    // anew, which it logs).
    std::string log = messageLog().substr(logged);
    for (const char* fault : {"damaged", "record list file", "data file", "left out"}) {
        EXPECT_EQ(log.find(fault), std::string::npos) << fault << " in " << log;
    }
    // None of these is a multiple of 7, so their rows survived the deletions. The index keys are
    // hexadecimal: 500, for example, is looked up as "1f4".
    for (int n : {1, 500, 1234, 2599}) {
        char key[16];
        std::snprintf(key, sizeof key, "%x", n);
        XQList hits;
        ASSERT_NE(loaded->fieldIndex(6)->findString(key, &hits), nullptr) << n;
        ASSERT_EQ(hits.count(), 1u);
        EXPECT_EQ(intOf(*loaded, hits.locationAt(0), 6), n);
    }
    XQList none;
    EXPECT_EQ(loaded->fieldIndex(6)->findString("7", &none), nullptr);  // 7 was deleted
    dropFromTableList(model.get());
}
