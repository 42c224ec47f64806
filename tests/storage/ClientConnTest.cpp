// A client connection: identity fields, the row-lock policies, and the end
// of a connection while its statement still runs.
#include "StoredTableFixture.h"

#include "core/ClientConn.h"
#include "core/ServerObject.h"
#include "storage/InterTransaction.h"
#include "storage/RecordLock.h"
#include "storage/XQList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using qvtest::insertRow;
using qvtest::makeTable;

// Text longer than its field is cut, not refused: 200 characters leave 149 in the message, 60
// leave 49 in the login and 49 leave 29 in the host name.
TEST(ClientConnIdentity, FieldsKeepWhatFitsAndTheBufferLimitReadsUnlimited) {
    ClientConn c;
    EXPECT_EQ(c.maxBufferSize(), 2147483647u);
    c.setMaxBufferSize(8192);
    EXPECT_EQ(c.maxBufferSize(), 8192u);
    c.setMaxBufferSize(0);
    EXPECT_EQ(c.maxBufferSize(), 2147483647u);
    c.setMessage(std::string(200, 'm').c_str());
    EXPECT_EQ(std::string(c.message()), std::string(149, 'm'));
    c.setLogin(std::string(60, 'l').c_str());
    EXPECT_EQ(std::string(c.login()).size(), 49u);
    c.setHost(std::string(49, 'h').c_str());
    EXPECT_EQ(std::string(c.hostname()).size(), 29u);
    c.setProcessID("4711");
    c.setGroup("staff");
    c.setUnixLogin("ann");
    c.setPassword(nullptr);
    EXPECT_STREQ(c.processID(), "4711");
    EXPECT_STREQ(c.group(), "staff");
    EXPECT_STREQ(c.unixLogin(), "ann");
    EXPECT_STREQ(c.password(), "");
    EXPECT_FALSE(c.isActive());
    EXPECT_EQ(c.interTransaction(), nullptr);
    EXPECT_EQ(c.executorObj(), nullptr);
}

// Gives each test its own table of four rows, whose keys are in keys, and two clients who compete
// for them. The logins matter because a refusal names the holder by login.
class RowLocks : public ::testing::Test {
protected:
    void SetUp() override {
        ServerObject::setNormalOperation(true);
        // A new fixture object is built for each test, so the counter is static: it lives on
        // between tests and gives every table a different name.
        t = makeTable(("locks" + std::to_string(++made)).c_str(), {{"n", 'I'}});
        for (int i = 0; i < 4; ++i) keys.push_back(insertRow(*t, {std::to_string(i).c_str()}));
        ann->setLogin("ann");
        bob->setLogin("bob");
    }
    void TearDown() override {
        ann->removeAllLocks();
        bob->removeAllLocks();
        qvtest::dropFromTableList(t.get());
    }
    static inline int made = 0;
    Ref<staticTable> t;
    std::vector<int32_t> keys;
    Ref<ClientConn> ann = make<ClientConn>();
    Ref<ClientConn> bob = make<ClientConn>();
    char message[ClientConn::kLockMessageSize] = "";
};

// Locks do not nest: ann's second try is refused like bob's, with her own login in the message,
// and her count stays at 1.
TEST_F(RowLocks, ALockedRowIsRefusedToEveryoneWithTheHoldersLogin) {
    ASSERT_TRUE(ann->tryToLockRecord(keys[0], t.get(), message));
    EXPECT_STREQ(message, "Successfully locked record.");
    EXPECT_FALSE(ann->tryToLockRecord(keys[0], t.get(), message));
    EXPECT_STREQ(message, "Record already locked by ann");
    EXPECT_FALSE(bob->tryToLockRecord(keys[0], t.get(), message));
    EXPECT_STREQ(message, "Record already locked by ann");
    EXPECT_EQ(ann->lockCount(), 1u);
}

TEST_F(RowLocks, UnlockRemovesOnlyTheClientsOwnLock) {
    ASSERT_TRUE(ann->tryToLockRecord(keys[0], t.get(), message));
    EXPECT_FALSE(bob->unlockRecord(keys[0], t.get()));
    EXPECT_NE(t->findLock(keys[0]), nullptr);
    EXPECT_EQ(ann->lockCount(), 1u);
    EXPECT_FALSE(bob->unlockRecord(keys[1], t.get()));  // not locked
    EXPECT_TRUE(ann->unlockRecord(keys[0], t.get()));
    EXPECT_EQ(t->findLock(keys[0]), nullptr);
    EXPECT_EQ(ann->lockCount(), 0u);
}

// A joined result held in memory: the outer index is the row, the inner one the slot, and the cell
// is a record key. Indexes are not checked, so each row needs a cell for the slot that is asked
// for.
struct Rows final : JoinedRowKeys {
    std::vector<std::vector<int32_t>> rows;
    int32_t count() const override { return static_cast<int32_t>(rows.size()); }
    int32_t recordLocation(int32_t row, int32_t slot) const override {
        return rows[static_cast<size_t>(row)][static_cast<size_t>(slot)];
    }
};

TEST_F(RowLocks, LockingJoinedRowsIsAllOrNothing) {
    ASSERT_TRUE(bob->tryToLockRecord(keys[1], t.get(), message));
    Rows rows;
    // Slot 1 is the one being locked, so the 9s in slot 0 play no part. keys[0] and keys[2] are
    // free but keys[1] is bob's, and that one row makes the whole call fail with nothing left
    // locked.
    rows.rows = {{9, keys[0]}, {9, keys[1]}, {9, keys[2]}};
    EXPECT_FALSE(ann->tryToLockTempRecords(rows, 1, t.get()));
    EXPECT_EQ(ann->lockCount(), 0u);
    EXPECT_EQ(t->findLock(keys[0]), nullptr);
    rows.rows[1][1] = -1;  // an empty slot
    EXPECT_FALSE(ann->tryToLockTempRecords(rows, 1, t.get()));
    EXPECT_EQ(ann->lockCount(), 0u);
    rows.rows[1][1] = keys[3];
    EXPECT_TRUE(ann->tryToLockTempRecords(rows, 1, t.get()));
    EXPECT_EQ(ann->lockCount(), 3u);
    XQList list;
    list.addLocation(keys[1]);
    list.addLocation(keys[0]);
    EXPECT_FALSE(bob->tryToLockRecords(&list, t.get()));
    EXPECT_EQ(bob->lockCount(), 1u);
}

// How a lock was taken decides whether it goes: the two from tryToLockTempRecords are update locks
// and are removed, while the two from tryToLockRecord stay, one taken before them and one after,
// so 4 becomes 2.
TEST_F(RowLocks, UpdateLocksGoAndRecordLocksStay) {
    ASSERT_TRUE(ann->tryToLockRecord(keys[0], t.get(), message));
    Rows rows;
    rows.rows = {{keys[1]}, {keys[2]}};
    ASSERT_TRUE(ann->tryToLockTempRecords(rows, 0, t.get()));
    ASSERT_TRUE(ann->tryToLockRecord(keys[3], t.get(), message));
    EXPECT_EQ(ann->lockCount(), 4u);
    ann->removeUpdateLocks();
    EXPECT_EQ(ann->lockCount(), 2u);
    EXPECT_NE(t->findLock(keys[0]), nullptr);
    EXPECT_EQ(t->findLock(keys[1]), nullptr);
    EXPECT_EQ(t->findLock(keys[2]), nullptr);
    EXPECT_NE(t->findLock(keys[3]), nullptr);
}

TEST_F(RowLocks, ADeletedRowTakesItsLocksWithIt) {
    ASSERT_TRUE(ann->tryToLockRecord(keys[2], t.get(), message));
    staticRecord* row = t->getElementList()->findRecord(keys[2]);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->deleteRecord(nullptr), nullptr);
    EXPECT_EQ(t->findLock(keys[2]), nullptr);
    EXPECT_EQ(ann->lockCount(), 0u);
    // The key handed out again is not born locked.
    int32_t again = insertRow(*t, {"7"});
    EXPECT_EQ(t->findLock(again), nullptr);
    EXPECT_TRUE(bob->tryToLockRecord(again, t.get(), message));
}

TEST_F(RowLocks, ATableThatGoesTakesItsLocksOutOfTheirHoldersLists) {
    Ref<staticTable> other = makeTable("lockgone", {{"n", 'I'}});
    int32_t key = insertRow(*other, {"1"});
    ASSERT_TRUE(ann->tryToLockRecord(key, other.get(), message));
    ASSERT_TRUE(ann->tryToLockRecord(keys[0], t.get(), message));
    // The table comes off the table list first, then the test drops its own reference, so that the
    // table is gone before the count is read. Its lock leaves ann's list and the one on t remains.
    qvtest::dropFromTableList(other.get());
    other.reset();
    EXPECT_EQ(ann->lockCount(), 1u);
}

// The executor return hook is a plain function and carries no state of its own, so it records into
// this shared vector, which a test must clear before use.
std::vector<QVObject*> givenBack;
void recordGivenBack(QVObject* executor) { givenBack.push_back(executor); }

// While the client is active, dealloc only marks it for a delayed end; setActive(false) then drops
// the locks, the transaction and the write intent and hands the executor back once. The test's own
// reference keeps the object readable throughout.
TEST_F(RowLocks, AClientThatGoesWhileItsStatementRunsKeepsEverythingUntilTheEnd) {
    ServerObject::setExecutorReturn(&recordGivenBack);
    givenBack.clear();
    int before = InterTransaction::transactionCount();
    auto executor = make<QVObject>();
    Ref<ClientConn> c = make<ClientConn>();
    c->setLogin("carl");
    c->setActive(true);
    c->createTransaction();
    c->setExecutorObj(executor.get());
    ASSERT_TRUE(c->wantsToWriteLockFor(t.get()));
    ASSERT_TRUE(c->tryToLockRecord(keys[0], t.get(), message));

    c->dealloc();  // the network connection ended
    EXPECT_TRUE(c->isDelayedFree());
    EXPECT_EQ(c->lockCount(), 1u);
    EXPECT_NE(c->interTransaction(), nullptr);
    EXPECT_EQ(c->executorObj(), executor.get());
    EXPECT_TRUE(givenBack.empty());
    EXPECT_FALSE(t->modifySchemaCanWrite());

    c->setActive(false);  // the statement ends
    EXPECT_EQ(c->lockCount(), 0u);
    EXPECT_EQ(t->findLock(keys[0]), nullptr);
    EXPECT_EQ(c->interTransaction(), nullptr);
    EXPECT_EQ(c->executorObj(), nullptr);
    EXPECT_EQ(givenBack, (std::vector<QVObject*>{executor.get()}));
    EXPECT_TRUE(t->modifySchemaCanWrite());
    EXPECT_EQ(InterTransaction::transactionCount(), before);
    c->dealloc();  // a second end changes nothing
    EXPECT_EQ(givenBack.size(), 1u);
    // The hook is global, so it is taken out again before other tests run.
    ServerObject::setExecutorReturn(nullptr);
}

// The client was never made active, so there is no statement to wait for and dealloc does the
// whole cleanup itself. The count is taken before createTransaction, so reading the same value at
// the end shows that the transaction is gone.
TEST_F(RowLocks, AnIdleClientThatGoesRollsBackAtOnce) {
    Ref<ClientConn> c = make<ClientConn>();
    int before = InterTransaction::transactionCount();
    c->createTransaction();
    EXPECT_TRUE(InterTransaction::activeTransaction());
    ASSERT_TRUE(c->wantsToWriteLockFor(t.get()));
    ASSERT_TRUE(c->tryToLockRecord(keys[1], t.get(), message));
    c->dealloc();
    EXPECT_FALSE(c->isDelayedFree());
    EXPECT_EQ(c->interTransaction(), nullptr);
    EXPECT_EQ(t->findLock(keys[1]), nullptr);
    EXPECT_TRUE(t->modifySchemaCanWrite());
    EXPECT_EQ(InterTransaction::transactionCount(), before);
}

} // namespace
} // namespace qv

namespace qv {
namespace {

TEST(RebuildIntent, ARebuildWaitsInLineForAnotherClientsIntent) {
    ServerObject::setNormalOperation(true);
    Ref<staticTable> t = makeTable("rebuildwait", {{"n", 'I'}});
    insertRow(*t, {"1"});
    Ref<ClientConn> writer = make<ClientConn>();
    Ref<ClientConn> changer = make<ClientConn>();
    ASSERT_TRUE(writer->wantsToWriteLockFor(t.get()));
    std::atomic<int32_t> answer{-1};
    // The rebuild waits until the writer's intent is gone, so it needs its own thread while this
    // one holds the intent and cancels it later. An answer of -1 means that the call has not
    // returned yet.
    std::thread rebuild([&] {
        ServerObject::wantsToChangeSchema(changer.get());
        answer.store(staticTable::rebuildTable(t.get(), changer.get()));
    });
    // Polls in steps of a millisecond, 5000 times at most, so the wait ends even if the rebuild
    // never queues.
    for (int i = 0; i < 5000 && t->queuedWriters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(t->queuedWriters(), 1);
    EXPECT_EQ(answer.load(), -1);
    EXPECT_FALSE(ServerObject::isSchemaChangeWanted());  // given back while waiting
    writer->cancelWantsToWriteFor(t.get());
    rebuild.join();
    EXPECT_EQ(answer.load(), 1);
    EXPECT_FALSE(changer->isChangingSchema());
    ServerObject::lockTableList();
    QVList* tables = ServerObject::tableList();
    for (uint32_t i = 0; i < tables->count(); ++i) {
        auto* listed = static_cast<staticTable*>(tables->objectAt(i));
        // The table is looked up by name, so the row check does not depend on whether the rebuild
        // kept the object t points to.
        if (std::string(listed->getTableName()) == "rebuildwait") {
            EXPECT_EQ(listed->getElementList()->count(), 1);
            // Removal changes the list being walked and release gives up a reference to the table,
            // so the loop ends at once and listed is not used again.
            tables->removeObjectAt(i);
            listed->release();
            break;
        }
    }
    ServerObject::unlockTableList();
}

} // namespace
} // namespace qv
