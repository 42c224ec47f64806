// A table's record list: from each record key to the record's current
// record address (data page, slot), kept in the record list file as 4004-byte
// pages of 500 entries (docs/formats/list-file.md) and buffered in ListPage
// objects.
//
// Key k lives in list page k / 500 at entry k mod 500. A key names its
// record for the record's whole life, whatever page it moves to. The list
// hands out keys (the lowest freed key below minKey first, else maxKey),
// takes them back, counts the records, and turns a key into a locked record
// object through the table's pager. It keeps a live table of the record
// objects bound to its records, so a record in use costs no page access.
//
// Invariants: every key at or above maxKey is empty; every key below minKey
// is free; count is the number of used entries.
//
// Locks: listControlLock is held across each lookup and each key change,
// except a buffer hit's first look into the live table (KeyTable's shared
// look, confirmed after the object is locked);
// inside it the pager's mutex, the record mutex and a page's mutex may be
// taken, never the other way round. Writes of entries by moving records
// (setRecordLocation) and unbinding from the live table (disconnectRecord)
// take no list mutex: they happen inside a lookup that holds it, or in the
// work of the table's only writer.
#pragma once

#include "core/QVList.h"
#include "core/QVObject.h"
#include "storage/File.h"

#include <vector>
#include "storage/KeyTable.h"
#include "storage/ListPage.h"

#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

namespace qv {

class DataPage;
class Pager;
class staticRecord;

class StaticList : public QVObject {
public:
    static constexpr int32_t kMinBufferLength = 30;
    static constexpr size_t kMaxPathLength = 399;

    // An empty list without a file: 30 buffered pages, no keys.
    StaticList();
    ~StaticList() override;
    StaticList(const StaticList&) = delete;
    StaticList& operator=(const StaticList&) = delete;

    // A list read from its four inventory lines (path, page count, maxKey,
    // count), its file open and bound to the table's pager; nullptr when a
    // line is missing, the file cannot be opened or read, or the file is
    // missing while the inventory names pages (a message log line). The
    // lines are then reconciled with the file (reconcileWithFile) before
    // they size or drive anything.
    static Ref<StaticList> createFromInventory(FILE* stream, Pager* dataPager);
    // Makes the page count the file's, maxKey at least one above the
    // highest used key and never past the pages, and count the number of
    // used entries; each correction is a message log line. False when the
    // file cannot be read.
    bool reconcileWithFile();
    // Writes the four inventory lines; false when the stream refused them.
    bool saveInventoryToFile(FILE* stream) const;

    // Open the record list file (created when missing) through the
    // open-file pool: openReadFile for a new table, openAppendFile for one
    // read from the inventory. Page count 0. Nothing when a file is open
    // already. False ("FAILED TO OPEN FILE %s" on standard output) when it
    // cannot be opened or the path is longer than kMaxPathLength: the list
    // then reads and writes no page.
    bool openReadFile(const char* path);
    bool openAppendFile(const char* path);
    void closeFile();
    // The same, and removes the file.
    void closeFileAndDrop();

    // Binds the table's pager and reads the buffer length from the settings
    // ("<table>.ListPages", 30 when missing, never below 30).
    void setDataPager(Pager* pager);
    Pager* dataPager() const noexcept { return dataPager_; }
    void initBufferLength();
    // Sets the buffer length and stores it in the settings (the minimum of
    // 30 applies when the length is next read from there).
    void setBufferLength(int32_t pages);
    int32_t bufferLength() const noexcept { return bufferLength_; }

    // Writes the index log's held lines, every dirty list page, then the
    // data pager's pages, then syncs both files, so that an inventory
    // written after a successful save describes only pages on disk and
    // follows every index log line before it; false when any write or sync
    // failed.
    bool saveChanges();

    // The record of key k, locked, or nullptr when the key is empty.
    staticRecord* findRecord(int32_t key);
    // The first record at or after *key, locked, with *key left at its key;
    // nullptr when none is left below maxKey.
    staticRecord* findNextRecord(int32_t* key);
    // Record addresses for the page-at-a-time read path (TableCursor),
    // copied under one hold of the list's mutex. copyEntries copies the
    // used entries of keys from *key on, up to room of them and never past
    // the end of *key's list page, leaving *key at the key after the last
    // one looked at; it answers the number copied, 0 with *key at maxKey
    // when none is left. copyEntriesOf copies the entries of n given keys
    // in their order, leaving out empty ones; it answers the number copied.
    struct RowEntry {
        int32_t key;
        int32_t page;
        int32_t slot;
    };
    int32_t copyEntries(int32_t* key, RowEntry* out, int32_t room);
    int32_t copyEntriesOf(const int32_t* keys, int32_t n, RowEntry* out);
    // The same, and when the first entry copied lies on another page than
    // `held`, that page pinned into *pinned (as pinDataPage) under the same
    // hold; *pinned is nullptr when nothing was pinned. A lookup of one key
    // thus takes the list's mutex once.
    int32_t copyEntriesOf(const int32_t* keys, int32_t n, RowEntry* out, int32_t held, DataPage** pinned);
    // The bulk reader's (TableCursor's key range): the used entries of keys
    // from *key up to end (never past maxKey), up to room of them, across
    // list pages, leaving *key at the key after the last one looked at;
    // 0 when none is left.
    int32_t copyEntryRange(int32_t* key, int32_t end, RowEntry* out, int32_t room);
    // Page n of the data file pinned for a table cursor (Pager::pinPage),
    // under listControlLock: a buffer miss may recycle a page and unbind its
    // record objects from the live table, which lookups read under that
    // mutex. nullptr when the page is not there.
    DataPage* pinDataPage(int32_t n);
    // The same for n pages under one hold (Pager::pinPages): out[i] is
    // page numbers[i] pinned, or nullptr.
    void pinDataPages(const int32_t* numbers, int32_t n, DataPage** out);
    // Gives the new record object a key and writes its entry; false, with
    // the key given back and the object keyless, when the entry cannot be
    // written.
    bool addObject(staticRecord* record);
    // The bulk path of a new list no statement sees yet: the entry of the
    // next key (maxKey; no key was ever given back) becomes (page, slot),
    // with no record object and no live-table entry. The key, or -1 with
    // nothing changed when the list already gave a key back or the entry's
    // page cannot be had.
    int32_t appendEntry(int32_t dataPage, int32_t slot);
    // The same for n entries (dataPages[i], slots[i]) under one hold of the
    // list's mutex; answers how many keys were given, the first ones, from
    // *firstKey (when given) on.
    int32_t appendEntries(const int32_t* dataPages, const int32_t* slots, int32_t n, int32_t* firstKey = nullptr);
    // The list pages these append are written in runs of consecutive pages
    // (full ones once, with their entries), not each when it is made: by
    // finishAppends, a close, a save (dirty pages), or before the buffer
    // recycles a page. Until then the file may end before maxPage.
    void finishAppends();
    // Makes room in the buffer's list for the pages of about keys more
    // appended keys (Pager::expectAppendedPages).
    void expectAppendedKeys(int32_t keys);
    // Takes the record's key back: its entry becomes empty.
    void removeListObject(staticRecord* record);
    // Writes key's entry (slot, page); nothing for the key -1.
    void setRecordLocation(int32_t slot, int32_t page, int32_t key);
    // Writes key's entry (appending the list page that follows the last);
    // an emptied entry at minKey moves minKey up. False when the entry's
    // page cannot be had.
    bool setValuesOf(int32_t key, int32_t dataPage, int32_t slot);
    // Drops the object's key from the live table.
    void disconnectRecord(staticRecord* record);
    // A recycle of pages whose objects are in the live table holds the
    // table's changes open across its barrier and unbinding (a look
    // without the mutex that overlaps it does not stand). Under the list's
    // mutex or in the table's only writer, as every change of the table.
    void holdLiveTable() noexcept { recordHash.holdChanges(); }
    void releaseLiveTable() noexcept { recordHash.releaseChanges(); }

    int32_t maxKey();
    void setMaxKey(int32_t key);
    int32_t minKey();
    int32_t count();
    void setCount(int32_t count);
    int32_t maxPage();
    void setMaxPage(int32_t pages);

    // Observers for tests and diagnostics.
    const char* fileName() const noexcept { return pagerFileName_; }
    File* file() const noexcept { return fp_.get(); }
    uint32_t bufferedPageCount();
    // The buffered list page p, or nullptr; loads nothing.
    ListPage* bufferedPage(int32_t p);
    // The live object of key, or nullptr.
    staticRecord* liveRecord(int32_t key);

private:
    bool openFile(const char* path, const char* mode);
    // Under listControlLock (or the only writer). findPage serves pages
    // below maxPage only (lookups never write); appendPage makes and writes
    // page maxPage; entryPage is the writer's: either of them.
    ListPage* findPage(int32_t p);
    // copyEntriesOf's copy, under listControlLock.
    int32_t copyEntriesHeld(const int32_t* keys, int32_t n, RowEntry* out);
    // writeNow false: the page waits in unwritten_ for its run.
    ListPage* appendPage(bool writeNow = true);
    ListPage* entryPage(int32_t p);
    // Writes unwritten_ (a run of consecutive pages, the newest last) with
    // one write; the newest stays dirty, as appendPage leaves it. handOver:
    // the full pages before the newest go to the list writer instead (the
    // newest stays in unwritten_); otherwise the writer's runs are waited
    // for first.
    void writeUnwritten(bool handOver = false);
    // Waits until the list writer has written every run handed over.
    void waitForWriter();
    struct ListWriter;
    // bulk: a bulk fill's page, whose new buffers are cut from bulkBlock_.
    ListPage* getNewPage(bool bulk = false);
    staticRecord* liveObject(int32_t key);
    void enterLive(staticRecord* record, int32_t key);
    void raiseMinKey();

    Ref<File> fp_;
    char pagerFileName_[kMaxPathLength + 1] = "";
    KeyTable<ListPage> pageHash;
    KeyTable<staticRecord> recordHash;
    QVList PageList;  // owns its pages, oldest first
    int32_t bufferLength_ = kMinBufferLength;
    int32_t maxPage_ = 0;
    int32_t maxKey_ = 0;
    int32_t minKey_ = 0;
    int32_t mostRecentPageNum_ = -1;
    ListPage* mostRecentPage_ = nullptr;
    ListPage* newestPageObj_ = nullptr;
    std::vector<ListPage*> unwritten_;  // under listControlLock
    // The thread writing a bulk fill's full list pages while the fill goes
    // on (made at the first run), under listControlLock; a page handed to
    // it is not touched again until it is waited for.
    std::unique_ptr<ListWriter> listWriter_;
    // The new buffers of a bulk fill, under listControlLock: page objects
    // over a block of mapped memory (no allocator's heap), made and faulted
    // in on a helper thread while the last block fills, so the fill's
    // thread neither faults fresh memory nor allocates from a heap (which
    // a replaced table's objects may be going back to meanwhile); the next
    // one taken from the back.
    static constexpr int32_t kBulkBlockPages = 256;
    std::vector<ListPage*> bulkPages_;
    std::future<std::vector<ListPage*>> nextBulkPages_;
    // Pages the announced fill (expectAppendedKeys) still needs new
    // buffers for; blocks are made ahead only while it is positive.
    int32_t bulkPagesExpected_ = 0;
    // Lets go of the fill's page objects not taken (and of a block being
    // made ahead, on the background release).
    void dropBulkPages();
    Pager* dataPager_ = nullptr;
    int32_t count_ = 0;
    std::mutex listControlLock;
};

} // namespace qv
