// The change hooks of stored rows: the change notification each insert,
// update and delete sends, the records of the distribution journal, the
// queueing of a deleted row's blobs and the delete count, and the silence
// of all of them while a rebuild copies a table or the command log replays.
#include "StoredTableFixture.h"
#include "core/ConvertTypes.h"
#include "core/Message.h"
#include "core/NotificationComm.h"
#include "core/ServerObject.h"
#include "storage/StaticTable.h"
#include "storage/XQDistribute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// A console that keeps every message it is sent.
class RecordingPort : public NotificationPort {
public:
    std::optional<Dictionary> sendData(std::string_view bytes, const char*, std::chrono::milliseconds) override {
        // The view need not end in a NUL, so its bytes are copied into a string before c_str()
        // passes them on.
        Message batch(std::string(bytes).c_str());
        std::string text;
        // Shared with takeUntil, which reads and clears the same vector on the test's thread.
        std::lock_guard lock(m_);
        while (batch.nextString(text)) messages_.push_back(text);
        arrived_.notify_all();
        return Dictionary{{"result", "succeed"}};
    }
    // The messages up to and including the marker text, which the test
    // sends last so that everything before it has been delivered; then
    // forgets them.
    std::vector<std::string> takeUntil(const std::string& marker) {
        // Each pass wakes the sender and waits up to five seconds for the marker. On a timeout the
        // loop ends and whatever has arrived is returned, so a lost message fails the caller's
        // comparison instead of hanging the test.
        std::unique_lock lock(m_);
        auto has = [&] {
            for (const std::string& m : messages_)
                if (m == marker) return true;
            return false;
        };
        while (!has()) {
            // sendData needs this mutex to deliver, so it is not held across the wake-up; has() is
            // checked again under the lock once it is retaken.
            lock.unlock();
            ServerObject::wakeMessageSender();
            lock.lock();
            if (!arrived_.wait_for(lock, std::chrono::seconds(5), has)) break;
        }
        std::vector<std::string> got;
        for (const std::string& m : messages_) {
            if (m == marker) break;
            got.push_back(m);
        }
        // Clears the marker too, and anything behind it, so the next call starts from an empty
        // list.
        messages_.clear();
        return got;
    }

private:
    std::mutex m_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
};

// Gives each test an open journal and a registered client. The three readers below consume what
// they return: a test calls them after each change to see that change's effect alone, or calls
// them bare to discard the effects of its preparation.
class ChangeHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::storageRoot();
        // Must come before setFileName, which returns false for a path in a missing directory.
        std::filesystem::create_directories(qvtest::storageRoot() + "/Export");
        journalPath_ = qvtest::storageRoot() + "/Export/store.export";
        ASSERT_TRUE(XQDistribute::setFileName(journalPath_.c_str()));
        // A process-wide flag that the replay test turns off; setting it here means no test
        // depends on how an earlier one ended.
        ServerObject::setNormalOperation(true);
        port_ = make<RecordingPort>();
        // Without a registered client a row change queues no notification, so this has to precede
        // the first change of any test.
        ASSERT_TRUE(ServerObject::call_notificationPort(port_.get(), "admin"));
        ServerObject::startMessageThread();
        // Taking the queue empties it: keys left by earlier deletes cannot show up in this test's
        // queuedBlobs().
        ServerObject::takeBlobDeleteQueue();
    }
    // The journal is process-wide as well; closing it keeps later tests from writing to it.
    void TearDown() override { XQDistribute::setFileName(nullptr); }

    // The journal's text added since the last call.
    std::string journalAdded() {
        // Reads the whole file and cuts off the first seen_ bytes. The file may only grow during a
        // test, as substr throws when seen_ lies beyond the end.
        std::string all = qvtest::readFile(journalPath_);
        std::string added = all.substr(seen_);
        seen_ = all.size();
        return added;
    }
    std::vector<std::string> notifications() {
        // The marker is queued behind the notifications of the changes made so far, so once it
        // arrives they have arrived too. An empty result therefore means that nothing was sent,
        // not that it is still on its way.
        ServerObject::outgoingMessage("marker");
        return port_->takeUntil("marker");
    }
    // Takes the queue over rather than looking at it, so a second call returns only keys queued
    // since. No queue at all reads as an empty list.
    static std::vector<std::string> queuedBlobs() {
        std::vector<std::string> keys;
        Ref<QVStorage> queue = ServerObject::takeBlobDeleteQueue();
        for (uint32_t i = 0; queue && i < queue->count(); ++i) keys.emplace_back(static_cast<const char*>(queue->elementAt(i)));
        return keys;
    }
    // The expected notification: action, table, server identifier and row id separated by tabs,
    // then two more tabs.
    static std::string line(const char* action, const char* table, const char* id) {
        return std::string(action) + "\t" + table + "\t" + ServerObject::serverIdentifier() + "\t" + id + "\t\t";
    }

    std::string journalPath_;
    // Length of the journal text already returned by journalAdded().
    size_t seen_ = 0;
    Ref<RecordingPort> port_;
};

// Columns 6 on of the orders table.
enum : int32_t { kName = 6, kQty, kPrice, kBig, kWhen, kRatio, kLong, kDoc };

// One column of each type the journal formats differently, in the order of the enum above: name
// has to land on column 6, behind the hidden ones. The blob column holds eight-character keys such
// as "abcdefgh".
Ref<staticTable> ordersTable() {
    return qvtest::makeTable("orders", {{"name", 'C', 40}, {"qty", 'I'}, {"price", 'M'}, {"big", 'Q'}, {"when", '!'},
                                        {"ratio", 'F'}, {"l", 'L'}, {"doc", 'O', 8}});
}

TEST_F(ChangeHooksTest, InsertUpdateAndDeleteNotifyJournalAndQueueBlobs) {
    Ref<staticTable> t = ordersTable();
    Ref<ValueRow> row = make<ValueRow>();
    // Column 0 is the row's id, which the journal and the notifications name the row by: '17'
    // below.
    row->setLongLong(0, 17);
    // Holds a quote, a backslash and a line break, the three characters the journal must escape; a
    // raw line break would split the value over two lines.
    row->setText(kName, "O'Brien \\ said\nhello");
    row->setInt(kQty, 3);
    row->setLongLong(kPrice, 123456);
    // This is 2^53 + 1; a detour through a double would journal it as 9007199254740992.
    row->setLongLong(kBig, 9007199254740993LL);  // not a double
    row->setDouble(kWhen, 12345.5);
    row->setDouble(kRatio, -0.25);
    // A lone line break as the text of a value stands for NULL, as the journal's line for this
    // column shows.
    row->setField(kLong, 'L', "\n");
    row->setText(kDoc, "abcdefgh");
    staticRecord* added = t->addRecord(row.get());
    ASSERT_NE(added, nullptr);
    int32_t key = added->keyNumber();

    char money[100];
    // The expected amount comes from the converter itself, so the test checks that the journal
    // uses it, not how money is written.
    ConvertTypes::LongLongToMoney(123456, money, sizeof money);
    // A record is the action, the table and the quoted id, then a name line and a value line for
    // each column set, closed by .end. on its own line. Texts are quoted, numbers and NULL are
    // not, and doubles carry ten decimals.
    EXPECT_EQ(journalAdded(), std::string("INSERT\norders\n'17'\n") +
                                  "name\n'O\\'Brien \\\\ said\\nhello'\n"
                                  "qty\n3\n"
                                  "price\n" + money + "\n"
                                  "big\n9007199254740993\n"
                                  "when\n12345.5000000000\n"
                                  "ratio\n-0.2500000000\n"
                                  "l\nNULL\n"
                                  "doc\n'abcdefgh'\n"
                                  ".end.\n");
    EXPECT_EQ(notifications(), std::vector<std::string>{line("(insert)", "orders", "17")});

    Ref<ValueRow> change = make<ValueRow>();
    change->setTableHook(t.get());
    // Set before name on purpose or not, qty still comes after it in the journal: the lines follow
    // the table's column order, not the order of these calls.
    change->setField(kQty, 'I', "\n");
    change->setField(kName, 'C', "\n");
    staticRecord* rec = t->getElementList()->findRecord(key);
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->updateUsing(change.get()), nullptr);
    rec->unlock();
    EXPECT_EQ(journalAdded(), "UPDATE\norders\n'17'\nname\nNULL\nqty\nNULL\n.end.\n");
    EXPECT_EQ(notifications(), std::vector<std::string>{line("(update)", "orders", "17")});
    // The update left the doc column alone, so its blob stays in use.
    EXPECT_TRUE(queuedBlobs().empty());

    EXPECT_EQ(t->deleteCount(), 0);
    rec = t->getElementList()->findRecord(key);
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->deleteRecord(nullptr), nullptr);
    EXPECT_EQ(t->deleteCount(), 1);
    // A delete journals the id without any values; the blob key goes to the delete queue instead.
    EXPECT_EQ(journalAdded(), "DELETE\norders\n'17'\n.end.\n");
    EXPECT_EQ(notifications(), std::vector<std::string>{line("(delete)", "orders", "17")});
    EXPECT_EQ(queuedBlobs(), std::vector<std::string>{"abcdefgh"});
    qvtest::dropFromTableList(t.get());
}

TEST_F(ChangeHooksTest, AnUpdateWithoutValuesWritesNoRecordAndNoJournalWritesNothing) {
    Ref<staticTable> t = ordersTable();
    Ref<ValueRow> row = qvtest::rowOf(*t, {"x", "1"});
    staticRecord* added = t->addRecord(row.get());
    ASSERT_NE(added, nullptr);
    // These two calls discard what the insert produced, so the checks below see the update alone.
    journalAdded();
    notifications();
    Ref<ValueRow> none = make<ValueRow>();
    none->setTableHook(t.get());
    staticRecord* rec = t->getElementList()->findRecord(added->keyNumber());
    ASSERT_NE(rec->updateUsing(none.get()), nullptr);
    rec->unlock();
    EXPECT_EQ(journalAdded(), "");
    EXPECT_EQ(notifications().size(), 1u);  // the notification goes all the same

    // With the journal closed, rows change and notify but nothing is written.
    XQDistribute::setFileName(nullptr);
    EXPECT_FALSE(XQDistribute::isDistributed());
    ASSERT_NE(t->addRecord(qvtest::rowOf(*t, {"y", "2"}).get()), nullptr);
    EXPECT_EQ(notifications().size(), 1u);
    EXPECT_EQ(journalAdded(), "");
    // A journal that cannot be opened stays off.
    EXPECT_FALSE(XQDistribute::setFileName((qvtest::storageRoot() + "/no/such/dir/x.export").c_str()));
    EXPECT_FALSE(XQDistribute::isDistributed());
    qvtest::dropFromTableList(t.get());
}

TEST_F(ChangeHooksTest, ValueLinesOfEveryTypeAndNull) {
    unsigned char b[8];
    // Text types. The explicit lengths keep the terminator in the stored bytes. A lone line break
    // is NULL, while an empty text is a value and gives a pair of quotes.
    struct Case {
        char type;
        std::string stored;
        std::string line;
    } cases[] = {
        {'C', std::string("it's\0", 5), "'it\\'s'"},
        {'D', std::string("@2024-01-02\0", 12), "'@2024-01-02'"},
        {'T', std::string("a\\b\nc\0", 6), "'a\\\\b\\nc'"},
        {'O', std::string("\n\0", 2), "NULL"},
        {'C', std::string("\0", 1), "''"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XQDistribute::storeValue(reinterpret_cast<const unsigned char*>(c.stored.data()), c.type), c.line)
            << c.type;
    }
    // Number types, written little-endian as they are stored. NULL is one reserved bit pattern per
    // type: the lowest integer for I, L, Q and M, and 0x36A0000000000000 for F and !. The
    // neighbours of the reserved integers, such as -9223372036854775807 for Q, must still print as
    // numbers.
    struct Number {
        char type;
        void (*put)(unsigned char*);
        const char* line;
    } numbers[] = {
        {'I', [](unsigned char* p) { putLE32s(p, -42); }, "-42"},
        {'I', [](unsigned char* p) { putLE32(p, 0x80000000u); }, "NULL"},
        {'L', [](unsigned char* p) { putLE32s(p, 2147483647); }, "2147483647"},
        {'L', [](unsigned char* p) { putLE32(p, 0x80000000u); }, "NULL"},
        {'F', [](unsigned char* p) { putLEDouble(p, 1.0 / 3.0); }, "0.3333333333"},
        {'F', [](unsigned char* p) { putLE64(p, 0x36A0000000000000ull); }, "NULL"},
        {'!', [](unsigned char* p) { putLEDouble(p, 86400.0); }, "86400.0000000000"},
        {'!', [](unsigned char* p) { putLE64(p, 0x36A0000000000000ull); }, "NULL"},
        {'Q', [](unsigned char* p) { putLE64s(p, -9223372036854775807LL); }, "-9223372036854775807"},
        {'Q', [](unsigned char* p) { putLE64(p, 0x8000000000000000ull); }, "NULL"},
        {'M', [](unsigned char* p) { putLE64(p, 0x8000000000000000ull); }, "NULL"},
    };
    for (const Number& n : numbers) {
        n.put(b);
        EXPECT_EQ(XQDistribute::storeValue(b, n.type), n.line) << n.type << " " << n.line;
    }
    EXPECT_EQ(XQDistribute::fixString(nullptr), "NULL");
    char money[100];
    EXPECT_EQ(XQDistribute::fixMoney(-150), ConvertTypes::LongLongToMoney(-150, money, sizeof money));
}

TEST_F(ChangeHooksTest, TheWritersOwnRecordsForBlobs) {
    std::string bytes;
    // 43 bytes, one more than a hex line takes: 0xAB and 1 to 41 fill the first line, and 42 goes
    // alone on the second as 2A. The leading 0xAB is negative where char is signed, and must still
    // give two digits.
    for (int i = 0; i < 43; ++i) bytes += static_cast<char>(i == 0 ? 0xAB : i);
    XQDistribute::storeBlob(bytes.data(), "picture", bytes.size(), "id1");
    XQDistribute::removeBlob("abcdefgh");
    std::string hexLine = "AB";
    char hex[4];
    for (int i = 1; i < 42; ++i) {
        // Small bytes are padded with a blank, not a zero: 1 gives " 1" and 16 gives "10".
        std::snprintf(hex, sizeof hex, "%2X", i);
        hexLine += hex;
    }
    EXPECT_EQ(journalAdded(), "OBJECT\nid1\npicture\n" + hexLine + "\n2A\n.end.\nDELOBJECT\nabcdefgh\n.end.\n");
}

TEST_F(ChangeHooksTest, ARebuildCopyNotifiesJournalsAndQueuesNothing) {
    Ref<staticTable> t = ordersTable();
    for (const char* doc : {"docaaaaa", "docbaaaa", "doccaaaa"}) {
        // The five nulls hold the places of price to l, so that the eighth value lands in doc.
        Ref<ValueRow> row = qvtest::rowOf(*t, {"n", "1", nullptr, nullptr, nullptr, nullptr, nullptr, doc});
        ASSERT_NE(t->addRecord(row.get()), nullptr);
    }
    journalAdded();
    EXPECT_EQ(notifications().size(), 3u);

    // Copies all three rows into a new table. Neither the copied inserts nor the old table's
    // departure may look like a change, or the blobs still in use would be queued for deletion.
    staticTable::rebuildTable(t.get());
    EXPECT_EQ(journalAdded(), "");
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(queuedBlobs().empty());

    // The rebuilt table is back in normal operation; a table that is not
    // (a copy in progress) answers nil and queues nothing.
    auto* fresh = static_cast<staticTable*>(ServerObject::tableList()->objectAt(ServerObject::tableList()->count() - 1));
    // The cast above takes the last table in the list; this confirms that it is the rebuilt one,
    // as t still refers to the old table.
    ASSERT_STREQ(fresh->getTableName(), "orders");
    EXPECT_EQ(fresh->deleteCount(), 0);
    // The table's own flag, separate from the process-wide one in ServerObject, which stays on
    // here.
    fresh->setNormalOperation(0);
    EXPECT_EQ(fresh->deleteAssociatedBlobs(), nullptr);
    EXPECT_TRUE(queuedBlobs().empty());
    staticRecord* rec = fresh->getElementList()->findRecord(0);
    ASSERT_NE(rec, nullptr);
    // The hooks are called directly, so the row itself stays and its blob is still there for the
    // drop below.
    EXPECT_EQ(fresh->runPostUpdate(rec, nullptr), nullptr);
    EXPECT_EQ(fresh->runPreDelete(rec, nullptr), nullptr);
    EXPECT_EQ(fresh->deleteCount(), 1);  // counted even so
    rec->unlock();
    EXPECT_TRUE(notifications().empty());
    fresh->setNormalOperation(1);

    // DROP TABLE: every blob of the table is queued.
    EXPECT_EQ(fresh->deleteAssociatedBlobs(), fresh);
    EXPECT_EQ(queuedBlobs(), (std::vector<std::string>{"docaaaaa", "docbaaaa", "doccaaaa"}));
    qvtest::dropFromTableList(fresh);
}

TEST_F(ChangeHooksTest, DuringReplayDeletesAreCountedAndNothingElseHappens) {
    Ref<staticTable> t = ordersTable();
    // Switched off only after the table exists, so that just the insert and the delete run as a
    // replay does.
    ServerObject::setNormalOperation(false);
    Ref<ValueRow> row = qvtest::rowOf(*t, {"n", "1", nullptr, nullptr, nullptr, nullptr, nullptr, "docaaaaa"});
    staticRecord* added = t->addRecord(row.get());
    ASSERT_NE(added, nullptr);
    staticRecord* rec = t->getElementList()->findRecord(added->keyNumber());
    ASSERT_NE(rec->deleteRecord(nullptr), nullptr);
    EXPECT_EQ(t->deleteCount(), 1);
    EXPECT_EQ(journalAdded(), "");
    EXPECT_TRUE(queuedBlobs().empty());
    ServerObject::setNormalOperation(true);
    // Any line queued during the replay would arrive ahead of the marker and show up here.
    EXPECT_TRUE(notifications().empty());
    qvtest::dropFromTableList(t.get());
}

// Without a notification client or a journal a row change queues nothing
// (the sender is not running here, so whatever is queued stays); the first
// change after a client registered is queued for it.
TEST(ChangeHooksUnheard, AChangeNobodyHearsQueuesNothingUntilAClientRegisters) {
    qvtest::storageRoot();
    ServerObject::setNormalOperation(true);
    // A plain TEST, because the fixture would register a client and start the sender, which would
    // empty the batches counted here.
    ASSERT_EQ(NotificationComm::clientCount(), 0);
    Ref<staticTable> t = ordersTable();
    const auto change = [&](const char* name) {
        // Fill the current batch so that a queued line must start a new one.
        ServerObject::outgoingMessage(std::string(2980, 'f').c_str());
        // Read after the filler, so the filler's own batch is not counted and the result is the
        // number of batches the row changes started.
        const int before = ServerObject::queuedMessageBatches();
        Ref<ValueRow> row = qvtest::rowOf(*t, {name, "1"});
        staticRecord* added = t->addRecord(row.get());
        EXPECT_NE(added, nullptr);
        // ASSERT_ macros need a void function and this lambda returns a count, so a failed insert
        // is guarded against by hand.
        staticRecord* rec = added ? t->getElementList()->findRecord(added->keyNumber()) : nullptr;
        if (rec) {
            Ref<ValueRow> update = make<ValueRow>();
            update->setTableHook(t.get());
            update->setField(kQty, 'I', "2");
            EXPECT_NE(rec->updateUsing(update.get()), nullptr);
            rec->unlock();
        }
        return ServerObject::queuedMessageBatches() - before;
    };
    EXPECT_EQ(change("unheard"), 0);
    Ref<RecordingPort> port = make<RecordingPort>();
    ASSERT_TRUE(ServerObject::call_notificationPort(port.get(), "admin"));
    // The insert's line no longer fits behind the filler and opens a batch, and the update's line
    // joins it: one new batch for two changes.
    EXPECT_EQ(change("heard"), 1) << "the insert and the update lines in one new batch";
    qvtest::dropFromTableList(t.get());
}

} // namespace
} // namespace qv
