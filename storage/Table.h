// The base class of tables: the schema side (columns in order, hidden ones
// first; the type string; access to columns by number and by name; unique
// row ids; the row-id index) and the fields that the table locks, rights
// and change hooks build on.
//
// Every table starts with six hidden columns the server keeps for itself:
// 0 "_rowid" Q 8, 1 "_lock" C 3, 2 "_owner" C 30, 3 "_created" ! 8,
// 4 "_timestamp" L 4, 5 "_version" L 4. Older names that mean them ("rowid",
// "id"; "wlock"; "wowner"; "wcreated"; "wgroup"; "_updated", "wupdated")
// are refused as names of further columns. Names compare exactly.
//
// The schema changes only under the exclusive schema lock or before the
// table is published. The table's mutex (controlLock) also guards the row
// seeds.
#pragma once

#include "core/QVList.h"
#include "core/QVObject.h"
#include "core/QVStorage.h"
#include "storage/FieldDescriptor.h"
#include "storage/FieldIndex.h"
#include "storage/StaticList.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace qv {

class Table;
class ValueList;
class staticRecord;

class Table : public QVObject {
public:
    static constexpr int32_t kHiddenColumns = 6;
    // The type string holds one code per column and its terminator in 200
    // bytes.
    static constexpr int32_t kMaxColumns = 199;
    static constexpr size_t kNameSize = 50;  // at most 49 characters
    // How often a replication peer may answer a row id that is already
    // taken before the table stops asking it for this id.
    static constexpr int kPeerKeyAttempts = 10;

    Table();
    ~Table() override;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Sets the table's state back to a fresh table's: no readers, no write
    // intent or lock, change hooks on, no deletes counted. Subclasses add
    // their own; createTableFromList calls it first.
    virtual void initWith();
    // 1 normally; 0 while the table is filled by a rebuild (no change hooks).
    void setNormalOperation(int32_t on) noexcept { normalOperation_ = on; }
    int32_t normalOperation() const noexcept { return normalOperation_; }
    int32_t deleteCount() const noexcept { return deleteCount_; }

    // The change hooks (storage/TableHooks.cpp), run by the stored record
    // after an insert, after an update and before a delete, the record
    // bound. Each tells the consoles (change notification) and, on a
    // distributed server, the distribution journal; the delete hook counts
    // the delete first, in every case, and queues the row's blobs for
    // removal. While the table is not in normal operation (a rebuild copies
    // its rows) they do nothing else and answer nullptr, else this. What
    // reaches the world waits for the server's normal operation.
    Table* runPostInsert(staticRecord* record, ValueList* values);
    Table* runPostUpdate(staticRecord* record, ValueList* values);
    Table* runPreDelete(staticRecord* record, ValueList* values);
    // Queues the blob key of every object column of the record for removal
    // (ServerObject::markBlobForDelete), the record locked meanwhile; for
    // every record of the table (DROP TABLE) with deleteAssociatedBlobs.
    // nullptr and nothing queued outside normal operation.
    Table* deleteBlobsFor(staticRecord* record);
    Table* deleteAssociatedBlobs();
    // Rights entries: 50-byte texts of four flags "0"/"1" (select, insert,
    // update, delete) and a user or group name ("*": everyone). A table
    // without entries is open to all.
    static constexpr size_t kRightsEntrySize = 50;
    // Entries are read and replaced under the rights lock; a published list
    // is never changed (copy on write), so a check walks a snapshot while a
    // GRANT goes on.
    // The current entries (a snapshot; nullptr: open to everyone).
    Ref<QVStorage> permissionStorage() const;
    // Replaces the entries whole (the permissions file loader, a rebuild).
    void setPermissionStorage(Ref<QVStorage> rights);
    // Flags 1 give, 0 take away, -1 keep. "*" with no flag 0 removes every
    // entry. An entry left without any right goes, unless it is the table's
    // last (it then stays as "0000name", so the table stays closed); a new
    // name is appended (-1 written as 0), also without rights. false, and
    // nothing changed, for a NULL or empty name or one of more than 45
    // characters (it would not fit its entry).
    bool newPermission(const char* name, int select, int insert, int update, int del);
    // Drops every entry: the table is open to everyone.
    void clearPermissions();
    // The flags of the entry of exactly name: all 1 without entries or for
    // "admin", all 0 when the name has no entry.
    void getPermission(const char* name, int* select, int* insert, int* update, int* del) const;
    // This table when the access asked for is allowed: no entries, "admin"
    // as user or group, or one entry of the user, the group or "*" that
    // grants every right asked for (rights of different entries do not add
    // up); else nullptr.
    Table* checkPermission(const char* login, const char* group, int select, int insert, int update, int del);

    // --- The table monitor (TableMonitor.cpp) -------------------------
    // Any number of readers, or one writer. A writer first takes the write
    // intent (a FIFO queue of waiters, one holder), then the write lock,
    // which waits for the readers to leave and keeps new ones out. Readers
    // are admitted while only the intent is held. All of it lives under
    // controlLock; a released intent passes to the first queued writer and
    // wakes it alone, every release wakes the readers and the writer that
    // wait on controlSignal. The k_ forms are the tests, called with
    // controlLock held.
    //
    // Waiter identities are the client connections, or the server object
    // for its own work; a waiter holds at most one intent wait at a time.

    // Waits while the write lock is held, then counts one reader.
    void fobtainReadPermission();
    // One reader less; false (the count reset to 0) when none was counted.
    bool releaseReadPermission();
    // Takes the write intent for waiter, in arrival order. false at once,
    // with nothing queued, when waiting would close a cycle of waiters that
    // hold intents another of them waits for (a deadlock).
    bool fwantsToWrite(const QVObject* waiter);
    // Gives the intent back (a writer that found nothing to change, the end
    // of a transaction).
    void cancelWantsToWrite();
    // Whether nobody holds the write intent.
    bool modifySchemaCanWrite();
    // Waits until no reader is counted, then sets the write lock. The caller
    // holds the intent; without it, false at once and a message-log line.
    bool fobtainWriteLock();
    // Clears the write lock and the intent together.
    void releaseWriteLock();
    // Clears the write lock and keeps the intent (an open transaction that
    // holds the intent to its end wrote at once, as CREATE INDEX does).
    void releaseWriteLockKeepIntent();
    bool k_wantsToWrite(const QVObject* waiter);
    bool k_obtainReadPermission() const noexcept { return (readState_.load() & kWriteFlag) == 0; }
    bool k_obtainWriteLock() const noexcept { return wantsToWrite_ && readState_.load() == 0; }
    // The holder of the intent (nullptr: free), and the number of queued
    // writers; for tests and diagnostics.
    const QVObject* intentHolder();
    int32_t queuedWriters();
    int32_t threadsReading();
    // Drops the intent without waking anyone (a table that goes).
    void forgetIntent();

    // Sets the columns up: the six hidden columns, then each description
    // of list (objects answering the FieldDescriptor readers) in order,
    // copying name, type code, length, NOT NULL, index type, default and
    // generate-values flag. A description is left out when its name repeats
    // a column already set up or names a hidden column. Makes no index.
    // False when descriptions were left out because the table would pass
    // kMaxColumns columns.
    bool createTableFromList(const QVList& list);

    // The hidden column (0-5) that name or an older name of it means; -1.
    static int32_t isRequiredField(const char* name);
    // Name, type code and length of hidden column n; "", 'C', 0 outside 0-5.
    static const char* getRequiredField(int32_t n);
    static char getRequiredType(int32_t n);
    static int32_t getRequiredLength(int32_t n);

    // Makes the index of every column whose index type is not 0.
    void createIndexes();
    // The next unique value of column n (0 when there is no such column):
    // the column's seed advanced by one under the table's mutex, offered to
    // the replication channel, and taken again while the column's unique
    // index already holds it. A peer that keeps answering taken values is
    // asked kPeerKeyAttempts times at most; the local seeds go on from there.
    int64_t uniqueRowIDForColumn(int32_t n);
    // Whether the unique index (column 0's when nullptr) holds value.
    bool isRowidUsed(int64_t value, UniqueFieldIndex* index);
    // The index of column 0.
    FieldIndex* getHashTable() const;

    // The record list (nullptr until a stored table sets it).
    StaticList* getElementList() const noexcept { return elementList_.get(); }
    StaticList* elementList() const noexcept { return elementList_.get(); }

    // Copies at most 49 characters.
    void setTableName(const char* name);
    const char* getTableName() const noexcept { return tableName_; }
    int32_t numFields() const noexcept { return static_cast<int32_t>(fieldNames_.count()); }
    // The type string.
    const char* fieldTypes() const noexcept { return fieldtypes_; }
    // The column's type code; the caller passes a valid column number.
    char getType(int32_t n) const noexcept { return fieldtypes_[n]; }
    // The column, or nullptr past the last one.
    FieldDescriptor* getFieldObject(int32_t n) const;
    FieldIndex* fieldIndex(int32_t n) const;
    const QVList& fieldNames() const noexcept { return fieldNames_; }
    // The first column whose name is exactly name, or nullptr.
    FieldDescriptor* getFieldObjectNamed(const char* name) const;
    // The column's name, or nullptr past the last one.
    const char* getFldName(int32_t n) const;
    // Whether this is a stored table with its own data file.
    virtual bool isPager() const { return false; }

    std::mutex& controlLock() noexcept { return controlLock_; }
    std::condition_variable& controlSignal() noexcept { return controlSignal_; }

protected:
    // Under controlLock, the intent just cleared: passes it to the first
    // queued writer (TableMonitor.cpp).
    void passIntent();
    // Drops every column.
    void removeColumns();
    // Appends a column, owned by this table, as column number numFields()
    // with its type code in the type string; false (the column not taken)
    // beyond kMaxColumns.
    bool appendColumn(Ref<FieldDescriptor> column);

    Ref<StaticList> elementList_;
    Ref<QVStorage> permissionStorage_;  // rights entries, under rightsLock_
    mutable std::mutex rightsLock_;     // taken alone, for a pointer copy
    QVList fieldNames_;                 // owns its columns
    char fieldtypes_[kMaxColumns + 1] = "";
    char tableName_[kNameSize] = "";
    std::mutex controlLock_;
    std::condition_variable controlSignal_;
    QVList writeList_;                  // waiters for the write intent, in arrival order
    // Each intent waiter's turn (TableMonitor.cpp), in writeList_'s order:
    // a cleared intent passes to the head of the queue (the only one that
    // may take it) and wakes it alone. Touched under controlLock_, as the
    // turn lives on its waiter's stack.
    struct IntentTurn;
    std::deque<IntentTurn*> intentTurns_;
    const QVObject* intentHolder_ = nullptr;
    // The reader count and the write lock in one word, so that a reader
    // enters and leaves without controlLock while no writer is about: the
    // write lock is set only by changing 0 (no reader) to kWriteFlag, and a
    // reader counts itself only while the flag is clear.
    static constexpr uint32_t kWriteFlag = 0x80000000u;
    std::atomic<uint32_t> readState_{0};
    // Writers waiting for the last reader; a leaving reader wakes them.
    std::atomic<int32_t> readerWaiters_{0};
    char wantsToWrite_ = 0;
    int32_t normalOperation_ = 1;
    int32_t deleteCount_ = 0;
};

} // namespace qv
