// A client's transaction: between START TRANSACTION and COMMIT its UPDATE,
// DELETE and INSERT statements queue their changes here instead of changing
// the tables, and the tables they write stay claimed by their write intents
// until the transaction ends. COMMIT writes the run to the command log as one
// block ("START TRANSACTION " ... "COMMIT "), then takes the write locks of
// every claimed table in claim order, applies the changes in order, releases
// everything and ends the transaction. Releasing a transaction that did not
// commit (ROLLBACK, the end of its client) drops the queue and gives the
// intents back.
//
// Every check that can refuse a change when it is applied (NOT NULL, unique
// keys, the record size) is made when it is queued, against the table and
// against the changes this transaction already queued, so a logged block
// always applies as logged.
//
// Locks: a transaction is used by one statement at a time of its one client;
// its lists have no lock of their own. The commit holds the command log
// (ServerObject::doCmdLogLock) from its first line to its flush, before it
// takes any table's write lock. The transaction count has its own mutex.
#pragma once

#include "core/QVList.h"
#include "core/QVObject.h"
#include "storage/ValueList.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class ClientConn;
class InterTransaction;
class Table;
class staticTable;

// One queued change: the rows of the statement's table it updates or
// deletes (their record keys, in search order), or the values of the row it
// inserts, with the statement's SQL text.
class InterTransChange : public QVObject {
public:
    enum ChangeType : int32_t { kUpdate = 1, kDelete = 2, kInsert = 3 };

    // Makes the change and queues it with the transaction
    // (InterTransaction::addCommitObject). nullptr when the transaction
    // refused it (a check failed; the client has the error).
    static InterTransChange* newWithRecords(std::vector<int32_t> records, InterTransaction* transaction,
                                            int32_t changeType, std::unique_ptr<ValueList> info, const char* sql,
                                            staticTable* table, const char* rowidString);

    InterTransChange(std::vector<int32_t> records, int32_t changeType, std::unique_ptr<ValueList> info,
                     const char* sql, staticTable* table, const char* rowidString);

    staticTable* operationtable() const noexcept { return insertTable_; }
    int32_t changeType() const noexcept { return changeType_; }
    const std::vector<int32_t>& recordList() const noexcept { return recordList_; }
    int32_t rowsChanged() const noexcept { return static_cast<int32_t>(recordList_.size()); }
    ValueList* changeInfo() const noexcept { return changeInfo_.get(); }
    // The statement text as the command log records it (with the row-id
    // text appended), and the two parts apart.
    std::string sqlstatement() const { return sql_ + rowId_; }
    const std::string& sql() const noexcept { return sql_; }
    const std::string& rowId() const noexcept { return rowId_; }

    // Writes the statement into the held command-log block.
    bool commitToLog() const;
    // Applies the change under the table's write lock; false when a row
    // could not be changed.
    bool commitChanges();

private:
    friend class InterTransaction;
    // Drops the rows a queued delete removes before this change runs.
    void dropRows(const std::vector<int32_t>& deleted);

    std::vector<int32_t> recordList_;
    std::unique_ptr<ValueList> changeInfo_;
    staticTable* insertTable_;
    int32_t changeType_;
    std::string sql_;
    std::string rowId_;
};

class InterTransaction : public QVObject {
public:
    // Nested levels that can be open at once.
    static constexpr int32_t kMaxLevels = 46;

    // The number of live transactions, under its own mutex.
    static void incrementTransaction();
    static void decrementTransaction();
    static bool activeTransaction();
    static int32_t transactionCount();

    // Counts itself among the live transactions.
    InterTransaction();
    // The rollback: the owner forgets the transaction, claimed intents are
    // given back, queued changes dropped, the count goes down.
    ~InterTransaction() override;

    void setClientConn(ClientConn* conn) noexcept { clientConn_ = conn; }
    ClientConn* clientConn() const noexcept { return clientConn_; }

    // Checks and queues a change (taking the caller's reference). An update
    // or delete loses the rows that an earlier queued delete on its table
    // removes. false, nothing queued, when a check refused it: the error went
    // to the client and the transaction is as it was.
    bool addCommitObject(InterTransChange* change);
    uint32_t changeCount() const noexcept { return commitList_.count(); }
    InterTransChange* changeAt(uint32_t i) const;

    // Records a table whose intent the caller is about to claim: true when
    // the transaction did not hold it yet (it becomes lastTableLocked),
    // false when it holds it already.
    bool addWantsToWriteTable(Table* table);
    // The intent of the table claimed last, with no change queued since,
    // goes back: true and the table leaves the list (the caller gives the
    // intent back); else false and the transaction keeps it.
    bool cancelWriteLock(Table* table);
    // Takes a table just recorded out again (its claim failed).
    void forgetWantsToWriteTable(Table* table);
    bool holdsTable(Table* table) const;
    uint32_t tableCount() const noexcept { return wantsToWriteLocks_.count(); }

    // Opens a nested level; false with a statement error to the client when
    // kMaxLevels are open.
    bool addLevelMarker();
    // Closes the innermost level, keeping / dropping its changes; false when
    // no level is open.
    bool commitLevelMarker();
    bool rollbackLevelMarker();
    int32_t levelCount() const noexcept { return currentLevelMarker_; }

    // The write lock of every claimed table in claim order.
    void obtainWriteLocks();
    // Releases the write locks and intents (or only the intents when the
    // locks were not taken); the table list is emptied.
    void releaseWriteLocks();

    // Logs the run as one block, applies it and ends the transaction (the
    // owner's reference is released: the caller must not use it again).
    // false when the block could not be logged: nothing was applied and the
    // transaction ended as a rollback.
    bool commit();

private:
    bool checkChange(InterTransChange* change);

    QVList commitList_;          // InterTransChange, owned
    ClientConn* clientConn_ = nullptr;
    QVList wantsToWriteLocks_;   // Table, claim order, not retained
    Table* lastTableLocked_ = nullptr;
    bool locksObtained_ = false;
    int32_t levelMarkers_[50] = {};
    int32_t currentLevelMarker_ = 0;
};

} // namespace qv
