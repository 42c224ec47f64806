// The page buffer of one table's data file: a buffer of DataPage objects,
// the page table from page number to buffered page, the page that receives
// new records, and the pool of spare record objects.
//
// The record list asks the pager for the record at a record address (data
// page, slot) and gets a locked staticRecord bound to the record's bytes in
// the buffered page. Writers ask it for room: new records always go to the
// newest page's free offset (space of deleted records stays empty until the
// table is rebuilt by copying).
//
// Buffer: bufferLength pages ("<table>.BufferedPages" in the database
// settings, 40 when missing, at least 1). When it is full, a clock hand
// looks for a page to reuse: never the newest page, never one pinned by a
// locked record, never a dirty page whose save failed. When every page is
// excluded the buffer grows instead of waiting.
//
// Locks (docs/DESIGN.md): the record list's mutex, then controlLock (buffer,
// page table, page count, newest page, record pool), the record mutex, a
// page's mutex, the data file's mutex, the open-file pool's mutex. Readers
// of a table run at once; a writer holds its table alone, so writes and
// moves of records never meet a reader. saveChanges takes no pager mutex: it
// runs while no statement runs.
//
// File layout: docs/formats/data-file.md.
#pragma once

#include "storage/KeyTable.h"
#include "core/QVList.h"
#include "core/QVObject.h"
#include "storage/DataPage.h"
#include "storage/File.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

class StaticList;
class Table;
class ValueList;
class staticRecord;

class Pager : public QVObject {
public:
    static constexpr int32_t kDefaultBufferLength = 40;
    static constexpr size_t kMaxPathLength = 199;

    // An empty pager of table (not retained; the table owns the pager),
    // without a file yet; its buffer length comes from the settings. The
    // pager owns every record object it hands out: the record list bound to
    // it must go first.
    explicit Pager(Table* table);
    ~Pager() override;
    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;

    // A pager read from its three inventory lines (path, page count, record
    // count) with its file open; nullptr when a line is missing, the file
    // cannot be opened, or the file is missing while the inventory names
    // pages (a message log line; the file is not left behind). The page
    // count is at least what the file holds: pages saved after the
    // inventory was written stay the table's.
    static Ref<Pager> createFromInventory(FILE* stream, Table* table);
    // Writes the three inventory lines; false when the stream refused them.
    bool saveInventoryToFile(FILE* stream) const;

    // Opens the data file (created when missing) through the open-file
    // pool; page count 0, newest page 0. Nothing when a file is open
    // already. False when it cannot be opened or the path is longer than
    // kMaxPathLength: a pager without a file reads and writes no page.
    bool openReadFile(const char* path);
    // Lets the file go; buffered pages can no longer be read or written.
    void closeFile();
    // The same, and removes the data file.
    void closeAndDropFile();
    // Writes every dirty buffered page, in buffer order; false when any
    // write failed (those pages stay dirty for the next save).
    bool saveChanges();

    // Makes every page written so far durable; false when the file cannot
    // be synced. The inventory is written only after this succeeded.
    bool syncFile();

    // Sets the buffer length (below 1 taken as 1) and stores it in the
    // database settings.
    void setBufferLength(int32_t pages);
    int32_t bufferLength() const noexcept { return bufferLength_; }
    // How many pages the clock hand meets next give up their record objects
    // with a recycle that needs the announcements' barrier.
    int32_t recycleAheadCount() const noexcept { return std::clamp(bufferLength_ / 2, 1, 64); }
    // The record count kept for the inventory (the dump loader sets it).
    void setNumberOfRecords(int32_t count) noexcept { numberOfRecords_ = count; }
    int32_t numberOfRecords() const noexcept { return numberOfRecords_; }
    Table* tableObject() const noexcept { return tableObject_; }

    // The record at (slot, page), bound for owner and locked before the
    // pager lets go of its mutex; nullptr (with a message log line) when the
    // page or the record is not there, or the record is damaged (a length,
    // a column offset or a text terminator outside its bytes: every record
    // of a page is checked when the page first comes from the file). Never
    // appends or blanks a page.
    staticRecord* staticRecordFrom(int32_t slot, int32_t page, StaticList* owner);

    // The page-at-a-time read path (TableCursor). pinPage answers page n
    // pinned (one reference, as a locked record holds), loading it when it
    // is not buffered, or nullptr when the page is not there (never
    // appended) or being recycled; unpinPage gives the reference back.
    // rowBytes answers the first byte of the record in slot of a pinned
    // page, checked as a bind checks it (not damaged, its lengths inside the
    // page), or nullptr with a message log line.
    DataPage* pinPage(int32_t n);
    void unpinPage(DataPage* page);
    // The bulk reader's: n pages pinned under one hold of controlLock, as
    // pinPage pins each (out[i]: page numbers[i], or nullptr).
    void pinPages(const int32_t* numbers, int32_t n, DataPage** out);
    unsigned char* rowBytes(DataPage* page, int32_t slot);

    // Places a new record of size bytes on the newest page (appending a page
    // when it is full) and binds the object to it, with its own owner.
    // False, with nothing placed, when the record is larger than a page
    // holds (DataPage::kLargestRecord) or no page can be had.
    bool allocateRecord(staticRecord* record, int32_t size);
    // Makes the object's record size bytes long: in place when its page
    // allows, else in a new place on the newest page, to which the object is
    // bound again (its key stays, the record list learns the new address,
    // the old slot reads as deleted). The caller holds the object locked and
    // copies the values afterwards. False, with the record untouched, when
    // it cannot be placed.
    bool reallocateRecord(staticRecord* record, int32_t size);

    // The bulk path of a table no statement sees yet (a rebuild's new
    // table, filled in key order): places a stored record image of size
    // bytes on the newest page, appending a page when it is full (the full
    // page is written then, once, and stays clean), with no record object.
    // *page and *slot are its address for the record list. False, with
    // nothing placed, when no page holds it or no page can be had.
    //
    // A full page is not written by the appending thread: it is pinned and
    // handed to the pager's bulk writer, a thread that writes runs of
    // consecutive full pages with one positional write each and then lets
    // them go (clean, or dirty for the next save when the write failed).
    // The appender waits only when the pages waiting for their write would
    // hold more than half the buffer (two runs, at least).
    bool appendRowImage(const unsigned char* image, int32_t size, int32_t* page, int32_t* slot);
    // The same for n images laid one after another in images (sizes[i]
    // bytes each), under one hold of the pager's mutex: pages[i] and
    // slots[i] receive each one's address. Answers how many were placed,
    // the first ones; fewer than n when the next could not be.
    int32_t appendRowImages(const unsigned char* images, const int32_t* sizes, int32_t n, int32_t* pages,
                            int32_t* slots);
    // Makes room in the buffer's lists for a bulk fill of about pages pages
    // (no more than the buffer holds), so the fill does not grow them as it
    // goes (a large allocation of the fill's thread would wait for the
    // heap's whole clean-up of what others freed meanwhile), and sizes the
    // fill's last blocks of page buffers by it (none made ahead unused).
    void expectAppendedPages(int32_t pages);
    // Fresh anonymous memory of length bytes for the buffers of a bulk fill
    // (its pages and its list's), zeros as the kernel gives it and taken
    // from no allocator's heap; nullptr when it cannot be had. populate:
    // its memory is faulted in now (still zeros) by the thread that asks,
    // so that the fill writing into it later takes no fault per 4 KiB (a
    // kernel that cannot leaves that to the first touch). Unmapped with its
    // last holder.
    static std::shared_ptr<void> zeroedBlock(size_t length, bool populate = false);
    // count page buffers of type P (a data or a list page) on file over
    // one such block, each holding it, the last one's first (taken from
    // the back, the buffers come in the block's order); none when the
    // block cannot be had.
    template <class P>
    static std::vector<P*> pagesOverBlock(const Ref<File>& file, int32_t count, bool populate) {
        std::vector<P*> pages;
        if (count < 1) return pages;
        std::shared_ptr<void> block = zeroedBlock(static_cast<size_t>(count) * P::kPageSize, populate);
        if (!block) return pages;
        pages.reserve(static_cast<size_t>(count));
        auto* at = static_cast<unsigned char*>(block.get());
        for (int32_t i = count; i-- > 0;)
            pages.push_back(new P(file, block, at + static_cast<size_t>(i) * P::kPageSize));
        return pages;
    }
    // Threads that fault one large block in together.
    static constexpr size_t kPopulateThreads = 4;
    // Ends a bulk fill: hands over the run being gathered and waits until
    // the bulk writer has let every page go. The newest page stays dirty in
    // the buffer, as after ordinary inserts. Closing the file does it first.
    void finishAppends();

    // A new record of the first n columns of the list's table, owned by
    // owner (staticRecord::addInformation); nullptr when refused.
    staticRecord* newRecordUsing(int32_t n, ValueList* list, StaticList* owner);

    // A spare record object of this pager (the last of the pool, else a new
    // one). It goes back with freeStaticRecord unless it gets bound.
    staticRecord* getFreeStaticRecord();
    // Puts an unbound object back into the pool (last in, first out).
    void freeStaticRecord(staticRecord* record);

    // A pager is no record: it answers NO where a record would answer its
    // binding.
    bool isConnected() const noexcept { return false; }
    bool isConnectedAndLock() const noexcept { return false; }

    // Observers for the inventory, tests and diagnostics.
    int32_t maxPage();
    int32_t newestPage();
    const char* fileName() const noexcept { return pagerFileName_; }
    File* file() const noexcept { return fp_.get(); }
    uint32_t bufferedPageCount();
    // The buffered page holding page n, or nullptr; loads nothing.
    DataPage* bufferedPage(int32_t n);
    uint32_t spareRecordCount();

private:
    // Under controlLock. findPage serves pages below maxPage only;
    // appendPage (the writer's alone) makes page maxPage the newest page.
    DataPage* findPage(int32_t n);
    // writeNewest false: the full newest page is the bulk writer's to write.
    DataPage* appendPage(bool writeNewest = true);
    // The bulk writer's side of appendRowImage (under controlLock).
    struct BulkWriter;
    void queueFullPage(DataPage* page);
    bool appendOneImage(const unsigned char* image, int32_t size, int32_t* page, int32_t* slot);
    // bulk: a bulk fill's page, whose new buffers come from bulkBlock_.
    DataPage* getNewPage(bool bulk = false);
    DataPage* newBufferPage(bool bulk = false);
    // The clock hand's recycle of page (under controlLock): when another
    // thread may announce pins, the pages the hand meets next give up their
    // objects under the same barrier (recycleAhead of them), so misses
    // that follow find them without objects and need no barrier.
    bool recyclePage(DataPage* page);
    // Places a record of size bytes; *slot and *page are its address (-1
    // and -1 for a new record) and become the new one. The page holding it,
    // or nullptr when nothing was placed.
    DataPage* resizeData(int32_t* slot, int32_t* page, int32_t size);
    DataPage* placeOnNewestPage(int32_t size, int32_t* slot);
    void forgetPage(DataPage* page);
    // valueWidth of each column of the table, for checking records.
    const std::vector<int8_t>& columnWidths();
    // Checks every record of a page just read from the file, marking and
    // logging the damaged ones; true when none is.
    bool checkRecords(DataPage* page);
    // Page n holds only what this pager checked or wrote.
    void markSound(int32_t n);

    QVList PageList;   // owns its pages
    // The announcements at the last look of the clock hand (under
    // controlLock): a page that holds one is passed over without a mark.
    std::vector<staticRecord*> announced_;
    KeyTable<DataPage> PageHash;
    int32_t maxPage_ = 0;
    Ref<File> fp_;
    char pagerFileName_[kMaxPathLength + 1] = "";
    int32_t newestPage_ = 0;
    DataPage* newestPageObj_ = nullptr;
    QVList freedRecList;  // owns its record objects
    Table* tableObject_;
    std::mutex controlLock;
    int32_t numberOfRecords_ = 0;
    int32_t bufferLength_ = kDefaultBufferLength;
    uint32_t oldestListLocation = 0;  // the clock hand
    std::vector<int8_t> columnWidths_;
    std::vector<bool> soundPages_;  // by page number, under controlLock
    // The room per slot before the record last fetched (its offset past the
    // slot words over its slot), for prefetching the next one; under
    // controlLock.
    int32_t bytesPerSlot_ = 0;
    std::unique_ptr<BulkWriter> bulk_;  // while a bulk fill writes pages
    // The new buffers of a bulk fill not yet taken (the next one last):
    // page objects over one block of zeroed memory (held by each page made
    // in it) of bulkBlockPages_ buffers. Under controlLock.
    static constexpr int32_t kBulkBlockPages = 105;  // about 2 MiB, the first block
    std::vector<DataPage*> bulkPages_;
    int32_t bulkBlockPages_ = 0;
    // The block after it with its page objects, made and faulted in on a
    // helper thread meanwhile (nextBulkBlockPages_ buffers), so the filling
    // thread neither faults fresh memory nor waits for the heap (where a
    // replaced table's objects may be going back at the same time). Under
    // controlLock.
    std::future<std::vector<DataPage*>> nextBulkBlock_;
    int32_t nextBulkBlockPages_ = 0;
    // The page count the fill is expected to end at (expectAppendedPages,
    // with a margin; 0: not said). Under controlLock.
    int32_t bulkExpected_ = 0;
};

} // namespace qv
