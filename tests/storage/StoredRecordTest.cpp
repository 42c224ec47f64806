/*
 * Checks the bytes of stored records and what insert, update and delete do to a record, its
 * table's indexes and the queue of deleted blob keys. Each test makes a table of its own, adds
 * rows through the table, gets a record back by key and reads its values in place on the page.
 * Columns 0 to 5 are the hidden ones, so a test's own columns start at 6. The table leaves the
 * server's table list at the end of each test.
 */
#include "StoredTableFixture.h"
#include "storage/StoredValue.h"
#include "storage/XQList.h"

#include <cmath>
#include <cstring>

using namespace qv;
using namespace qvtest;

namespace {


// The record comes back locked, so a caller must unlock it or delete it when done. A key without a
// record gives nullptr.
staticRecord* fetch(staticTable& t, int32_t key) { return t.getElementList()->findRecord(key); }

// Counts from the value of column 0, not from the page, so offsets taken before and after a record
// moves can be compared.
int32_t offsetOf(staticRecord* rec, int32_t column) {
    return static_cast<int32_t>(rec->getField(column) - rec->getField(0));
}

} // namespace

TEST(StoredRecord, TheSixHiddenColumnsAndOneTextTake52Bytes) {
    Ref<staticTable> t = makeTable("layout", {{"name", 'C', 30}});
    Ref<ValueRow> row = make<ValueRow>();
    row->setLongLong(0, 1);
    row->setText(1, "");
    row->setText(2, "");
    row->setDouble(3, 12.5);
    row->setText(6, "ab");
    staticRecord* rec = t->addRecord(row.get());
    ASSERT_NE(rec, nullptr);
    // Fetched again by key so that the record is locked while its bytes are read.
    rec = fetch(*t, rec->keyNumber());
    ASSERT_NE(rec, nullptr);
    const unsigned char* bytes = rec->data();
    EXPECT_EQ(recordWord(bytes), 20);      // 2 x 7 + 4, rounded up
    EXPECT_EQ(recordWord(bytes + 2), 32);  // 31 rounded up
    // The row id fills 0 to 7 and each empty text takes one byte for its terminator, at 8 and 9.
    // The double then starts at 12, the next multiple of 4, and ends at 20. Two 4-byte values
    // follow, and "ab" with its terminator takes 28 to 30, which makes 31 bytes.
    int32_t expected[] = {0, 8, 9, 12, 20, 24, 28};
    for (int32_t c = 0; c < 7; ++c) EXPECT_EQ(offsetOf(rec, c), expected[c]) << c;
    for (int32_t i = 16; i < 20; ++i) EXPECT_EQ(bytes[i], 0) << "header padding " << i;
    EXPECT_EQ(bytes[20 + 31], 0) << "value padding";
    EXPECT_STREQ(reinterpret_cast<const char*>(rec->getField(6)), "ab");
    // _timestamp not given and no statement stamp: NULL; _version 1.
    EXPECT_EQ(getLE32(rec->getField(4)), 0x80000000u);
    EXPECT_EQ(getLE32s(rec->getField(5)), 1);
    // The next record follows 52 bytes later on the page.
    int32_t first = static_cast<int32_t>(rec->data() - rec->dataPage()->bytes());
    rec->unlock();
    int32_t second = insertRow(*t, {"x"});
    staticRecord* next = fetch(*t, second);
    EXPECT_EQ(static_cast<int32_t>(next->data() - next->dataPage()->bytes()) - first, 52);
    next->unlock();
    dropFromTableList(t.get());
}

TEST(StoredRecord, MissingValuesAreNullSentinelsAndANullDoubleReadsBackBitForBit) {
    Ref<staticTable> t = makeTable("nulls", {{"i", 'I'}, {"f", 'F'}, {"m", 'M'}, {"c", 'C', 10}, {"d", '!'}});
    Ref<ValueRow> row = make<ValueRow>();
    row->setLongLong(0, 1);
    row->setTimeStamp(0x100000007LL);
    staticRecord* rec = fetch(*t, t->addRecord(row.get())->keyNumber());
    EXPECT_EQ(getLE32(rec->getField(6)), 0x80000000u);
    EXPECT_EQ(getLEDouble(rec->getField(7)), std::ldexp(1.0, -149));
    // The top bits 0x36A are 874, and 874 - 1023 = -149 with a zero fraction, so this is exactly
    // 2^-149. Comparing as an integer catches a change in any bit.
    EXPECT_EQ(getLE64(rec->getField(7)), 0x36A0000000000000ull);
    EXPECT_EQ(getLE64(rec->getField(8)), 0x8000000000000000ull);
    // A null text is stored as a lone newline, which keeps it apart from an empty text.
    EXPECT_STREQ(reinterpret_cast<const char*>(rec->getField(9)), "\n");
    EXPECT_TRUE(isNullValue('!', rec->getField(10)));
    // The statement's stamp: its low 32 bits.
    EXPECT_EQ(getLE32s(rec->getField(4)), 7);
    rec->unlock();
    dropFromTableList(t.get());
}

TEST(StoredRecord, UpdatesWriteInPlaceUnlessATextGrowsAndKeepTheKey) {
    Ref<staticTable> t = makeTable("upd", {{"a", 'C', 256}, {"n", 'I'}});
    int32_t key = insertRow(*t, {"hello", "5"});
    staticRecord* rec = fetch(*t, key);
    const unsigned char* before = rec->data();
    uint16_t size = rec->getSize();
    int32_t nOffset = offsetOf(rec, 7);
    Ref<ValueRow> shorter = make<ValueRow>();
    shorter->setText(6, "hi");
    ASSERT_NE(rec->updateUsing(shorter.get()), nullptr);
    // "hi" fits in the room of "hello", so the record keeps its place and size, and the column
    // behind the text does not shift.
    EXPECT_EQ(rec->data(), before);
    EXPECT_EQ(rec->getSize(), size);
    EXPECT_EQ(offsetOf(rec, 7), nOffset);
    EXPECT_EQ(getLE32s(rec->getField(5)), 2);
    rec->unlock();
    EXPECT_EQ(textOf(*t, key, 6), "hi");

    // Fill the page behind it, so that growing must move the record.
    std::string filler(150, 'f');
    for (int i = 0; i < 150; ++i) insertRow(*t, {filler.c_str(), "1"});
    rec = fetch(*t, key);
    int32_t page = rec->pageNumber();
    Ref<ValueRow> longer = make<ValueRow>();
    std::string big(300, 'z');
    // The text is longer than the column's declared 256 and is still expected back whole.
    longer->setText(6, big.c_str());
    longer->setInt(7, 9);
    ASSERT_NE(rec->updateUsing(longer.get()), nullptr);
    EXPECT_NE(rec->pageNumber(), page);
    EXPECT_GT(offsetOf(rec, 7), nOffset);
    rec->unlock();
    EXPECT_EQ(textOf(*t, key, 6), big);
    EXPECT_EQ(intOf(*t, key, 7), 9);
    // The insert gave version 1 and each of the two updates added one.
    EXPECT_EQ(intOf(*t, key, 5), 3);
    dropFromTableList(t.get());
}

TEST(StoredRecord, ANullVersionBecomesOneOnUpdate) {
    Ref<staticTable> t = makeTable("ver", {{"n", 'I'}});
    int32_t key = insertRow(*t, {"1"});
    staticRecord* rec = fetch(*t, key);
    // An insert sets the version to 1, so the null has to be written straight into the page.
    // Merely adding one to it would give 0x80000001.
    putLE32(rec->getField(5), 0x80000000u);
    Ref<ValueRow> change = make<ValueRow>();
    change->setInt(6, 2);
    rec->updateUsing(change.get());
    EXPECT_EQ(getLE32s(rec->getField(5)), 1);
    rec->unlock();
    dropFromTableList(t.get());
}

TEST(StoredRecord, AnUpdateToATakenUniqueValueIsRefusedBeforeAnyIndexChanges) {
    Ref<staticTable> t = makeTable("uniq", {{"code", 'I', 4, 1}, {"tag", 'C', 20, 2}});
    int32_t a = insertRow(*t, {"10", "red"});
    int32_t b = insertRow(*t, {"20", "blue"});
    Ref<ClientConn> conn = make<ClientConn>();
    staticRecord* rec = fetch(*t, b);
    Ref<ValueRow> change = make<ValueRow>();
    // One change holds both a taken code and a new tag, so a refusal must leave the index of the
    // tag untouched as well.
    change->setInt(6, 10);
    change->setText(7, "green");
    change->setClientConnection(conn.get());
    EXPECT_EQ(rec->updateUsing(change.get()), nullptr);
    rec->unlock();
    EXPECT_STREQ(conn->message(), "ERROR - Value for column 'code' is not unique.");
    auto* code = dynamic_cast<UniqueFieldIndex*>(t->fieldIndex(6));
    // The unique index is keyed by hexadecimal text: 10 is "A" and 20 is "14".
    EXPECT_EQ(code->valueForUniqueKey("A"), a);
    EXPECT_EQ(code->valueForUniqueKey("14"), b);
    XQList found;
    EXPECT_EQ(t->fieldIndex(7)->findString("green", &found), nullptr);
    EXPECT_NE(t->fieldIndex(7)->findString("blue", &found), nullptr);
    EXPECT_EQ(textOf(*t, b, 7), "blue");
    // Its own value passes.
    rec = fetch(*t, b);
    // The change still carries "green" for the tag, so this update succeeds as a whole where the
    // first was refused.
    change->setInt(6, 20);
    EXPECT_NE(rec->updateUsing(change.get()), nullptr);
    rec->unlock();
    EXPECT_EQ(textOf(*t, b, 7), "green");
    found.empty();
    EXPECT_NE(t->fieldIndex(7)->findString("green", &found), nullptr);
    dropFromTableList(t.get());
}

TEST(StoredRecord, AnInsertWhoseUniqueKeyIsTakenIsTheStatementsError) {
    Ref<staticTable> t = makeTable("uins", {{"code", 'C', 20, 1}});
    insertRow(*t, {"abcdefghij-1"});
    Ref<ClientConn> conn = make<ClientConn>();
    // The two texts differ only in their twelfth character and still collide, so uniqueness is
    // judged on less than the whole text.
    Ref<ValueRow> row = rowOf(*t, {"abcdefghij-2"});
    row->setClientConnection(conn.get());
    EXPECT_EQ(t->addRecord(row.get()), nullptr);
    EXPECT_STREQ(conn->message(), "ERROR - Value for column 'code' is not unique.");
    // The refused row must leave no entry in the record list.
    EXPECT_EQ(t->getElementList()->count(), 1);
    dropFromTableList(t.get());
}

TEST(StoredRecord, ABlobKeyIsQueuedOnlyWhenItChanges) {
    ServerObject::setNormalOperation(true);
    Ref<staticTable> t = makeTable("blobs", {{"doc", 'O', 8}});
    int32_t key = insertRow(*t, {"abcdefgh"});
    // The queue is shared by the whole process, so it is emptied first and later holds only what
    // the updates below put there.
    ServerObject::takeBlobDeleteQueue();
    Ref<ValueRow> same = make<ValueRow>();
    same->setText(6, "abcdefgh");
    staticRecord* rec = fetch(*t, key);
    rec->updateUsing(same.get());
    Ref<QVStorage> queued = ServerObject::takeBlobDeleteQueue();
    // No list and an empty list both mean that nothing was queued.
    EXPECT_TRUE(!queued || queued->count() == 0);
    Ref<ValueRow> other = make<ValueRow>();
    other->setText(6, "zyxwvuts");
    rec->updateUsing(other.get());
    rec->unlock();
    queued = ServerObject::takeBlobDeleteQueue();
    ASSERT_TRUE(queued && queued->count() == 1);
    // The queued key is the replaced one, since the row now refers to the new one.
    EXPECT_STREQ(static_cast<const char*>(queued->elementAt(0)), "abcdefgh");
    dropFromTableList(t.get());
}

TEST(StoredRecord, DeletingALockedRecordFreesItsPinItsKeyAndItsIndexEntries) {
    Ref<staticTable> t = makeTable("del", {{"tag", 'C', 20, 2}});
    int32_t key = insertRow(*t, {"x"});
    staticRecord* rec = fetch(*t, key);
    ASSERT_TRUE(rec->lock());  // locked twice
    DataPage* page = rec->dataPage();
    uint32_t spare = t->pager()->spareRecordCount();
    // The delete gives up both locks itself and hands the record object back to the pager's
    // spares, so rec must not be unlocked or used afterwards.
    EXPECT_NE(rec->deleteRecord(nullptr), nullptr);
    EXPECT_EQ(page->referenceCount(), 0);
    EXPECT_EQ(t->pager()->spareRecordCount(), spare + 1);
    EXPECT_EQ(t->getElementList()->findRecord(key), nullptr);
    XQList found;
    EXPECT_EQ(t->fieldIndex(6)->findString("x", &found), nullptr);
    // The answer for a key the index does not hold is -1.
    EXPECT_EQ(dynamic_cast<UniqueFieldIndex*>(t->getHashTable())->valueForUniqueKey("1"), -1);
    dropFromTableList(t.get());
}
