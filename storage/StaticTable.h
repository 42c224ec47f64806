// A stored table: a Table whose rows live in a data file (Pager) and a
// record list file (StaticList) under "<root>/work/<database>", named by the
// table's file number n: "data_<n>.dta" and "list_<n>.lst". File numbers
// only rise, so a rebuilt table gets new files and the old ones go.
//
// The table describes itself in its inventory block (docs/formats/
// inventory.md), checks new values before a statement writes them
// (checkValues), adds rows (addRecord), is rebuilt by copying every row into
// a fresh table (the only compaction, also used for schema changes), and is
// dropped with its files and indexes.
//
// Locks: row checks and writes run under the table's write lock; rebuilds
// run while no statement runs, or for a statement holding the exclusive
// schema lock. The lock table is read and changed under the table's mutex
// and freed under the row-lock mutex (RowLock::lockControl), which comes
// first.
#pragma once

#include "storage/Pager.h"
#include "storage/RowLock.h"
#include "storage/Table.h"

#include <cstdio>
#include <memory>
#include <unordered_map>

namespace qv {

class ClientConn;
class UpdatedRows;
class ValueList;

class staticTable : public Table {
public:
    staticTable();
    ~staticTable() override;

    // The last table file number handed out (kept in the inventory file).
    static void setFileCount(int32_t count);
    static int32_t fileCount();

    // A table read from its inventory block, its files open and its indexes
    // made; nullptr when the block is incomplete or a file cannot be opened.
    static Ref<staticTable> createFromInventory(FILE* stream);
    // Writes the block; false when the stream refused a line.
    bool saveInventoryToFile(FILE* stream) const;

    // A new empty table with new files (the next file number). The columns
    // come from createTableFromList. false when a file cannot be made.
    bool initWithName(const char* name);
    void initWith() override;

    Pager* pager() const noexcept { return pagerObject_.get(); }
    bool isPager() const override { return true; }
    void setBufferLength(int32_t pages);
    void setListLength(int32_t pages);
    int32_t fileNumber() const noexcept { return fileNumber_; }

    // Checks the values of a row to be written, column by column, stopping
    // at the first fault: on insert a column with a default and no value
    // gets the default; NOT NULL; C texts cut to the column length (below
    // 256); unique keys (on an update of one joined row that row may hold
    // the key). A fault is a typed "ERROR" message to conn and false.
    bool checkValues(ValueList* list, bool forInsert, const UpdatedRows* updated, ClientConn* conn);
    // Adds the row: a row id the "_rowid" index holds already is replaced by
    // a new one (a "WARNING" message says so). The new record, or nullptr
    // when it was refused.
    staticRecord* addRecord(ValueList* list);

    // Copies the table's columns into a new table with new files, puts it in
    // the table's place and frees the table. Answers 1. Fail-safe: when the
    // new files cannot be made or not every row was copied, the table stays
    // as it was with its files, the new files go, a message log line says
    // why, and it answers 0.
    static int32_t rebuildTable(staticTable* table);
    // The same for a statement holding the exclusive schema lock: when
    // another connection holds the table's write intent, the schema lock is
    // given back while conn waits for the intent (ClientConn::
    // wantsToWriteLockFor, or an installed waiter) and taken again. Answers
    // 1; 0, with nothing changed and the schema lock given back, when the
    // intent cannot be awaited (no connection, or a wait that would be a
    // deadlock), or when the rebuild failed.
    using IntentWaiter = void (*)(ClientConn* conn, Table* table);
    static void setIntentWaiter(IntentWaiter waiter);
    static int32_t rebuildTable(staticTable* table, ClientConn* conn);
    // Copies every row into nt by column name and puts nt in this table's
    // place in the server's table list; this table's files and indexes go
    // and this object is released. nt is as initWithName and
    // createTableFromList make it: empty, its indexes not made yet (the
    // rows are laid down in bulk and its indexes built from them at the
    // end). When this table is not in the list, nt
    // is released and nothing changes. Answers 0; -1 when not every row
    // could be copied: this table is put back in the list unchanged, and
    // nt's files go with nt.
    int32_t replaceWith(staticTable* nt);
    // Drops every index with its file and removes both files.
    void dropTable();

    // The lock table (record key to row lock), under the table's mutex.
    RowLock* findLock(int32_t recordKey);
    void addLock(RowLock* lock);
    void removeLock(RowLock* lock);

private:
    std::string workPath(const char* kind, int32_t n) const;
    static void rebuildFailed(staticTable* t, const char* why);

    Ref<Pager> pagerObject_;
    std::unique_ptr<std::unordered_map<int32_t, Ref<RowLock>>> recordLockHash_;
    int32_t fileNumber_ = 0;
};

} // namespace qv
