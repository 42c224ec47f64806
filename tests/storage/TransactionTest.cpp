// Transactions over stored tables: queued changes and their pruning, the
// checks made when a change is queued, nested levels, the command-log block
// and its place among other statements, the rollback, and the committed run
// sent to a replication peer.
#include "StoredTableFixture.h"

#include "core/ClientConn.h"
#include "core/Files.h"
#include "core/ReplicationChannel.h"
#include "core/Scrambler.h"
#include "core/ServerObject.h"
#include "storage/InterTransaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using qvtest::insertRow;
using qvtest::intOf;
using qvtest::makeTable;

// Each test gets its own table, command log and connection. Tests open a transaction on conn,
// queue changes with queue(), then commit or release, and compare three things: the rows in t, the
// log as replay() reads it, and the connection's message. The table holds five rows, n = 1 to 5
// and code = "c1" to "c5"; keys[i] is the row with n = i + 1. In the calls below, column 6 is n
// and column 7 is code.
class Transactions : public ::testing::Test {
protected:
    void SetUp() override {
        ServerObject::setNormalOperation(true);
        // The counter goes into both the log path and the table name, so no test reads lines or
        // rows left by an earlier one in the same process.
        logPath = qvtest::storageRoot() + "/txlog." + std::to_string(++made);
        ASSERT_TRUE(ServerObject::openCommandLog(logPath.c_str(), true));
        // The last number is the index type; this index is what makes code unique in the key
        // tests.
        t = makeTable(("tx" + std::to_string(made)).c_str(), {{"n", 'I'}, {"code", 'C', 20, 1}});
        // These direct inserts write no log line, so replay() is empty until a transaction
        // commits.
        for (int i = 1; i <= 5; ++i) keys.push_back(insertRow(*t, {std::to_string(i).c_str(), ("c" + std::to_string(i)).c_str()}));
        conn->setLogin("ann");
        // Taken before a test opens its transaction; TearDown expects the same count again, which
        // catches a transaction that was never ended.
        before = InterTransaction::transactionCount();
    }
    void TearDown() override {
        // A test that ends with its transaction open, or stops at a failed ASSERT, still holds the
        // write intent on t. It is released here, while the log and the table are still in place.
        if (conn->interTransaction()) conn->interTransaction()->release();
        ServerObject::closeCommandLog();
        qvtest::dropFromTableList(t.get());
        EXPECT_EQ(InterTransaction::transactionCount(), before);
    }

    // Gives the logged statements in file order as plain text. It reads the file while the server
    // still has the log open, so it sees only what has already been written out. A log that cannot
    // be opened gives an empty list, the same as an empty log.
    std::vector<std::string> replay() const {
        std::vector<std::string> out;
        FILE* in = QV_fopen(logPath.c_str(), "r");
        if (!in) return out;
        char buffer[25000];
        while (QV_fgets(buffer, sizeof buffer, in)) {
            std::string line(buffer);
            // The newline is not part of the scrambled text and has to go before the line is
            // unscrambled.
            if (!line.empty() && line.back() == '\n') line.pop_back();
            out.push_back(scrambler::unscrambleLine(line));
        }
        QV_fclose(in);
        return out;
    }

    // Builds the new column values of an insert or update; each text is stored under the type the
    // table gives for that column.
    std::unique_ptr<ValueRow> values(std::initializer_list<std::pair<int32_t, const char*>> columns) {
        auto row = std::make_unique<ValueRow>();
        for (auto& [column, text] : columns) row->setField(column, t->getType(column), text);
        row->setClientConnection(conn.get());
        return row;
    }
    // Queues one change and returns it, or null when the change is refused. The transaction must
    // already be open, because the change is attached to conn->interTransaction(). The write
    // intent is claimed first; claiming it again for a later change of the same transaction
    // succeeds at once.
    InterTransChange* queue(std::vector<int32_t> rows, int32_t type, std::unique_ptr<ValueRow> info, const char* sql,
                            const char* rowId = nullptr) {
        EXPECT_TRUE(conn->wantsToWriteLockFor(t.get()));
        return InterTransChange::newWithRecords(std::move(rows), conn->interTransaction(), type, std::move(info), sql,
                                                t.get(), rowId);
    }

    static inline int made = 0;
    std::string logPath;
    Ref<staticTable> t;
    std::vector<int32_t> keys;
    Ref<ClientConn> conn = make<ClientConn>();
    int before = 0;
};

TEST_F(Transactions, AnUpdateSkipsRowsAnEarlierDeleteRemovesAndTheBlockIsLoggedFirst) {
    conn->createTransaction();
    ASSERT_NE(queue({keys[0], keys[1], keys[2]}, InterTransChange::kDelete, nullptr, "DELETE FROM tx WHERE n < 4"),
              nullptr);
    InterTransChange* update =
        queue({keys[1], keys[2], keys[3], keys[4]}, InterTransChange::kUpdate, values({{6, "99"}}), "UPDATE tx SET n = 99");
    ASSERT_NE(update, nullptr);
    // The delete already covers keys[0] to keys[2], so of the four rows asked for, keys[1] and
    // keys[2] are dropped and two remain.
    EXPECT_EQ(update->recordList(), (std::vector<int32_t>{keys[3], keys[4]}));
    // Nothing changed or logged before COMMIT.
    EXPECT_EQ(t->getElementList()->count(), 5);
    EXPECT_TRUE(replay().empty());
    EXPECT_FALSE(t->modifySchemaCanWrite());
    ASSERT_TRUE(conn->interTransaction()->commit());
    EXPECT_EQ(conn->interTransaction(), nullptr);
    EXPECT_EQ(replay(), (std::vector<std::string>{"START TRANSACTION ", "DELETE FROM tx WHERE n < 4",
                                                  "UPDATE tx SET n = 99", "COMMIT "}));
    // Five rows less the three deleted.
    EXPECT_EQ(t->getElementList()->count(), 2);
    EXPECT_EQ(intOf(*t, keys[3], 6), 99);
    EXPECT_EQ(intOf(*t, keys[4], 6), 99);
    EXPECT_TRUE(t->modifySchemaCanWrite());
}

TEST_F(Transactions, AnInsertsRowIdTextFollowsItsStatementInTheLog) {
    conn->createTransaction();
    // The row id text is appended exactly as given, so its leading space is what separates it from
    // the statement in the log.
    ASSERT_NE(queue({}, InterTransChange::kInsert, values({{6, "7"}, {7, "new"}}), "INSERT INTO tx VALUES (7)", " 42"),
              nullptr);
    ASSERT_TRUE(conn->interTransaction()->commit());
    EXPECT_EQ(replay(), (std::vector<std::string>{"START TRANSACTION ", "INSERT INTO tx VALUES (7) 42", "COMMIT "}));
    EXPECT_EQ(t->getElementList()->count(), 6);
}

// A refused change returns null but leaves the transaction usable: the changes queued before and
// after it still commit.
TEST_F(Transactions, AUniqueKeyIsCheckedAgainstTheKeysAlreadyQueued) {
    conn->createTransaction();
    ASSERT_NE(queue({}, InterTransChange::kInsert, values({{6, "1"}, {7, "fresh"}}), "INSERT 1"), nullptr);
    EXPECT_EQ(queue({}, InterTransChange::kInsert, values({{6, "2"}, {7, "fresh"}}), "INSERT 2"), nullptr);
    EXPECT_NE(std::string(conn->message()).find("Value for column 'code' is not unique."), std::string::npos);
    // The index's own keys count as well, NOT NULL too.
    EXPECT_EQ(queue({}, InterTransChange::kInsert, values({{6, "3"}, {7, "c2"}}), "INSERT 3"), nullptr);
    EXPECT_EQ(queue({keys[0]}, InterTransChange::kUpdate, values({{7, "fresh"}}), "UPDATE 4"), nullptr);
    // One row set twice keeps its own key.
    ASSERT_NE(queue({keys[1]}, InterTransChange::kUpdate, values({{7, "again"}}), "UPDATE 5"), nullptr);
    ASSERT_NE(queue({keys[1]}, InterTransChange::kUpdate, values({{7, "again"}}), "UPDATE 6"), nullptr);
    // INSERT 1, UPDATE 5 and UPDATE 6; the three refused changes are not counted.
    EXPECT_EQ(conn->interTransaction()->changeCount(), 3u);
    ASSERT_TRUE(conn->interTransaction()->commit());
    EXPECT_EQ(t->getElementList()->count(), 6);
    // Three statements between START TRANSACTION and COMMIT.
    EXPECT_EQ(replay().size(), 5u);
}

TEST_F(Transactions, FortySixLevelsOpenAndTheFortySeventhIsRefused) {
    InterTransaction* tx = conn->createTransaction();
    // Creating the transaction opens no nested level, so there is nothing yet to commit or roll
    // back.
    EXPECT_FALSE(tx->commitLevelMarker());
    EXPECT_FALSE(tx->rollbackLevelMarker());
    for (int i = 0; i < InterTransaction::kMaxLevels; ++i) ASSERT_TRUE(tx->addLevelMarker()) << i;
    EXPECT_FALSE(tx->addLevelMarker());
    EXPECT_NE(std::string(conn->message()).find("SQL ERROR - Too many nested transactions"), std::string::npos);
    // The refused call did not raise the count, so exactly kMaxLevels rollbacks succeed below and
    // the next one fails.
    EXPECT_EQ(tx->levelCount(), 46);
    for (int i = 0; i < InterTransaction::kMaxLevels; ++i) ASSERT_TRUE(tx->rollbackLevelMarker()) << i;
    EXPECT_FALSE(tx->rollbackLevelMarker());
}

TEST_F(Transactions, ANestedRollbackDropsOnlyTheChangesOfItsLevel) {
    InterTransaction* tx = conn->createTransaction();
    ASSERT_NE(queue({keys[0]}, InterTransChange::kUpdate, values({{6, "10"}}), "UPDATE a"), nullptr);
    ASSERT_TRUE(tx->addLevelMarker());
    ASSERT_NE(queue({keys[1]}, InterTransChange::kUpdate, values({{6, "20"}}), "UPDATE b"), nullptr);
    ASSERT_NE(queue({keys[2]}, InterTransChange::kUpdate, values({{6, "30"}}), "UPDATE c"), nullptr);
    ASSERT_TRUE(tx->rollbackLevelMarker());
    EXPECT_EQ(tx->changeCount(), 1u);
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(intOf(*t, keys[0], 6), 10);
    // The row keeps its first value, since the queued 20 was dropped before it reached the table.
    EXPECT_EQ(intOf(*t, keys[1], 6), 2);
    EXPECT_EQ(replay(), (std::vector<std::string>{"START TRANSACTION ", "UPDATE a", "COMMIT "}));
}

TEST_F(Transactions, ARollbackChangesNothingLogsNothingAndFreesTheTable) {
    conn->createTransaction();
    ASSERT_NE(queue({keys[0]}, InterTransChange::kDelete, nullptr, "DELETE a"), nullptr);
    EXPECT_TRUE(InterTransaction::activeTransaction());
    conn->interTransaction()->release();
    EXPECT_EQ(conn->interTransaction(), nullptr);
    EXPECT_EQ(t->getElementList()->count(), 5);
    EXPECT_TRUE(replay().empty());
    EXPECT_TRUE(t->modifySchemaCanWrite());
    // An empty commit writes nothing and still ends the transaction.
    conn->createTransaction();
    ASSERT_TRUE(conn->interTransaction()->commit());
    EXPECT_EQ(conn->interTransaction(), nullptr);
    EXPECT_TRUE(replay().empty());
}

// Only the commit writes to the log, as one block, so single statements may stand before or after
// a block but not inside it.
TEST_F(Transactions, TheBlockStaysWholeWhileAnotherThreadLogsSingleStatements) {
    std::atomic<bool> stop{false};
    std::thread single([&] {
        for (int i = 0; !stop.load(); ++i) ServerObject::doCmdLog(("single " + std::to_string(i)).c_str());
    });
    for (int round = 0; round < 20; ++round) {
        conn->createTransaction();
        for (int c = 0; c < 3; ++c) {
            std::string sql = "UPDATE " + std::to_string(round) + "." + std::to_string(c);
            ASSERT_NE(queue({keys[static_cast<size_t>(c)]}, InterTransChange::kUpdate, values({{6, "5"}}), sql.c_str()),
                      nullptr);
        }
        ASSERT_TRUE(conn->interTransaction()->commit());
    }
    stop.store(true);
    // The other thread must have finished before the log is read, or it could still be adding
    // lines.
    single.join();
    std::vector<std::string> lines = replay();
    int blocks = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "START TRANSACTION ") {
            // Outside a block, only the other thread's lines may appear.
            EXPECT_EQ(lines[i].rfind("single ", 0), 0u) << i << ": " << lines[i];
            continue;
        }
        ASSERT_LT(i + 4, lines.size() + 1);
        for (int c = 0; c < 3; ++c) {
            // Rounds commit one after another, so the number of blocks seen so far is also the
            // round expected here: the first block holds UPDATE 0.0, 0.1 and 0.2.
            EXPECT_EQ(lines[i + 1 + static_cast<size_t>(c)], "UPDATE " + std::to_string(blocks) + "." + std::to_string(c));
        }
        EXPECT_EQ(lines[i + 4], "COMMIT ");
        // A block takes five lines, i to i + 4; the loop's own increment steps past the COMMIT.
        i += 4;
        ++blocks;
    }
    EXPECT_EQ(blocks, 20);
}

// A peer that keeps what it is sent.
class RecordingPeer : public ReplicationChannel::Connection {
public:
    std::vector<std::string> sql;
    bool isConnected() override { return true; }
    // Keeps the statement and its extra text joined by a bar, so a test can see that they arrive
    // as separate fields. Requests with another action are answered but not kept.
    std::optional<Dictionary> sendDictionary(const Dictionary& request) override {
        if (request.textOr("action") == "executeSQL") {
            sql.push_back(request.textOr("sqlString") + "|" + request.textOr("sqlExt"));
        }
        // An empty dictionary is still an answer, unlike an empty optional.
        return Dictionary{};
    }
};

TEST_F(Transactions, TheCommittedRunGoesToThePeerInLogOrder) {
    Ref<RecordingPeer> peer = make<RecordingPeer>();
    ReplicationChannel::replicator()->setReplicationConnection(peer);
    conn->createTransaction();
    ASSERT_NE(queue({keys[0]}, InterTransChange::kUpdate, values({{6, "11"}}), "UPDATE one"), nullptr);
    ASSERT_NE(queue({}, InterTransChange::kInsert, values({{6, "12"}, {7, "x"}}), "INSERT two", " 9"), nullptr);
    // Queued changes stay local until the commit.
    EXPECT_TRUE(peer->sql.empty());
    ASSERT_TRUE(conn->interTransaction()->commit());
    // The replicator is shared by the whole process, so the peer is taken off again; the local
    // reference keeps its list readable.
    ReplicationChannel::replicator()->setReplicationConnection(nullptr);
    // The update has no row id text, so nothing follows its bar; the insert's " 9" travels beside
    // the statement, whereas the log joins the two.
    EXPECT_EQ(peer->sql, (std::vector<std::string>{"UPDATE one|", "INSERT two| 9"}));
}

} // namespace
} // namespace qv
