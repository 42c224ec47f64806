#include "storage/Pager.h"

#include "core/Files.h"
#include "core/Locks.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "core/Text.h"
#include "core/XQDefaults.h"
#include "storage/BackgroundRelease.h"
#include "storage/InventoryLines.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/StaticRecordPins.h"
#include "storage/StoredValue.h"
#include "storage/Table.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <sys/mman.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qv {

namespace {
std::string bufferedPagesKey(const Table* table) {
    return std::string(table ? table->getTableName() : "") + ".BufferedPages";
}

int32_t atLeastOne(int32_t n) { return n < 1 ? 1 : n; }

// Whether the stored record's own lengths keep it inside the page.
bool recordFitsPage(const DataPage* page, const unsigned char* bytes) {
    int32_t offset = static_cast<int32_t>(bytes - page->bytes());
    int32_t h = recordWord(bytes);
    int32_t s = recordWord(bytes + 2);
    return h >= 4 && offset + h + s <= DataPage::kRecordEnd;
}

// Why the stored record at bytes cannot be a row whose columns have the
// given widths (valueWidth), or nullptr. Texts are laid out one after
// another, each followed by zero padding up to the next column or the end of
// the value area, and an update in place never writes past the old
// terminator: so a sound record keeps inside the page, holds an offset for
// every column, and its offsets ascend with each range holding its value. A
// record from a damaged file is refused here, so no reader, index build or
// rebuild follows it past its bytes.
const char* recordFault(const DataPage* page, const unsigned char* bytes, const std::vector<int8_t>& widths) {
    if (!recordFitsPage(page, bytes)) return "record length";
    int32_t h = recordWord(bytes);
    int32_t s = recordWord(bytes + 2);
    int32_t n = static_cast<int32_t>(widths.size());
    if (n > 1 && h < 4 + 2 * (n - 1)) return "header length";
    const unsigned char* base = bytes + h;
    // Each column's value runs from its offset to the next column's (the
    // last one's to the end of the value area): a fixed value needs its
    // width there, a text at least its terminator, as that range's last
    // byte. Offsets that do not ascend fail the first test, so every range
    // lies inside the value area. Branch-free: it runs for every record of
    // every page read from the file.
    bool bad = false;
    int32_t o = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t next = i + 1 < n ? recordWord(bytes + 4 + 2 * i) : s;
        int32_t width = widths[static_cast<size_t>(i)];
        bool text = width < 0;
        int32_t least = text ? 1 : width;
        int32_t end = next < s ? next : s;
        bad |= next < o + least;
        // end - 1 >= -1: at worst the header's last byte, never outside.
        bad |= text && base[end - 1] != 0;
        o = next;
    }
    return bad ? "column offset or text terminator" : nullptr;
}
} // namespace

Pager::Pager(Table* table) : tableObject_(table) {
    staticRecord::initStaticRecordClass();
    XQDefaults* settings = ServerObject::defaultObject();
    std::string key = bufferedPagesKey(table);
    if (const char* value = settings->getDefault(key.c_str())) {
        bufferLength_ = atLeastOne(std::atoi(value));
    } else {
        bufferLength_ = kDefaultBufferLength;
        settings->setDefault(key.c_str(), "40");
    }
}

// The thread that writes a bulk fill's full pages. Runs are handed over
// under its mutex; the pages stay pinned (so the clock hand never reuses
// them, and the appender never writes into a full page again) until their
// write is done. Lock order: the pager's controlLock (the appender, while it
// waits for room), then this mutex; the thread itself takes only the record
// mutex (to unpin) and the file's own mutex (the write), never controlLock.
struct Pager::BulkWriter {
    // Pages of one positional write, at most; fewer with a short buffer, so
    // that runs in flight never hold most of it.
    static constexpr size_t kRunPages = 64;
    static constexpr size_t kRunsWaiting = 2;

    // runPages a run; up to heldPages (at least two runs) pinned in runs
    // not yet written.
    BulkWriter(size_t runPages, size_t heldPages)
        : runLength(runPages), heldLength(std::max(heldPages, kRunsWaiting * runPages)) {}
    ~BulkWriter() { finish(); }

    void hand(std::vector<DataPage*> pages) {
        std::unique_lock lock(mutex);
        // Pages waiting for their write stay in the buffer either way: the
        // copier goes on while they hold no more than their share of it.
        turn.wait(lock, [this, &pages] { return held == 0 || held + pages.size() <= heldLength; });
        held += pages.size();
        runs.push_back(std::move(pages));
        if (!thread.joinable()) thread = std::thread([this] { writeRuns(); });
        turn.notify_all();
    }
    void finish() {
        if (!gathered.empty()) hand(std::move(gathered));
        gathered.clear();
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        turn.notify_all();
        if (thread.joinable()) thread.join();
        stopping = false;
    }
    void writeRuns() {
        std::unique_lock lock(mutex);
        for (;;) {
            turn.wait(lock, [this] { return stopping || !runs.empty(); });
            if (runs.empty()) return;
            std::vector<DataPage*> pages = std::move(runs.front());
            lock.unlock();
            DataPage::saveRun(pages.data(), static_cast<int32_t>(pages.size()));
            {
                std::lock_guard recordGuard(staticRecord::recordMutex());
                for (DataPage* page : pages) page->removeReference();
            }
            lock.lock();
            held -= pages.size();
            runs.pop_front();
            turn.notify_all();
        }
    }

    const size_t runLength;
    const size_t heldLength;
    size_t held = 0;  // pages in runs, under mutex
    std::vector<DataPage*> gathered;  // the appender's, not shared
    std::mutex mutex;
    std::condition_variable turn;
    std::deque<std::vector<DataPage*>> runs;  // the front one is being written
    bool stopping = false;
    std::thread thread;
};

void Pager::queueFullPage(DataPage* page) {
    if (!bulk_) {
        size_t quarter = static_cast<size_t>(bufferLength_) / 4;
        bulk_ = std::make_unique<BulkWriter>(std::clamp<size_t>(quarter, 1, BulkWriter::kRunPages),
                                             static_cast<size_t>(bufferLength_) / 2);
    }
    std::vector<DataPage*>& run = bulk_->gathered;
    if (!run.empty() && run.back()->pageNumber() + 1 != page->pageNumber()) {
        bulk_->hand(std::move(run));
        run.clear();
    }
    {
        std::lock_guard recordGuard(staticRecord::recordMutex());
        page->addReference();
    }
    run.push_back(page);
    if (run.size() >= bulk_->runLength) {
        bulk_->hand(std::move(run));
        run.clear();
    }
}

void Pager::expectAppendedPages(int32_t pages) {
    MutexHold guard(controlLock);
    int32_t held = std::clamp(pages, 0, bufferLength_) + 1;
    PageList.setAvailableCapacity(PageList.count() + static_cast<uint32_t>(held));
    PageHash.reserve(PageHash.count() + static_cast<size_t>(held));
    // A little more than announced: a block too short only means the pages
    // past it come from blocks made on the spot.
    bulkExpected_ = maxPage_ + pages + pages / 16 + 2;
}

void Pager::finishAppends() {
    MutexHold guard(controlLock);
    if (bulk_) bulk_->finish();
    bulk_.reset();
    // Pages made after the fill take memory of their own; the block's
    // unused part is never touched. A block made ahead and not needed is
    // let go without waiting for it to be made.
    for (DataPage* unused : bulkPages_) unused->release();
    bulkPages_.clear();
    if (nextBulkBlock_.valid()) {
        BackgroundRelease::hand([unused = std::make_shared<std::future<std::vector<DataPage*>>>(
                                     std::move(nextBulkBlock_))] {
            for (DataPage* page : unused->get()) page->release();
        });
    }
    bulkBlockPages_ = 0;
    bulkExpected_ = 0;
}

Pager::~Pager() {
    closeFile();
    // Every record object this pager made is spare or bound to one buffered
    // page; all go with the pager.
    freedRecList.freeObjects();
    for (uint32_t i = 0; i < PageList.count(); ++i) {
        static_cast<DataPage*>(PageList.objectAt(i))->releaseRecordObjects();
    }
    PageList.freeObjects();
}

Ref<Pager> Pager::createFromInventory(FILE* stream, Table* table) {
    Ref<Pager> pager = make<Pager>(table);
    char path[kMaxPathLength + 1];
    int32_t pages = 0;
    int32_t records = 0;
    if (!readWordLine(stream, path, sizeof path)) return nullptr;
    // Anything at the path counts: a file that cannot be opened fails below.
    bool existed = QV_directoryExists(path);
    if (!pager->openReadFile(path)) return nullptr;
    if (!readIntLine(stream, &pages) || !readIntLine(stream, &records)) return nullptr;
    if (pages < 0) pages = 0;
    // Opening creates a missing file: an empty data file would make every
    // row the inventory counts vanish without a word.
    if (!existed && pages > 0) {
        ServerObject::logMessage(("data file " + std::string(path) + " is missing while the inventory names " +
                                  std::to_string(pages) + " pages: table not loaded")
                                     .c_str());
        pager->closeAndDropFile();
        return nullptr;
    }
    // A crash between a page save and the inventory's rewrite leaves the
    // file longer than the inventory says: those pages are real, and a new
    // page must never be placed over one of them.
    int64_t length = pager->fp_->fileLength();
    if (length < 0) return nullptr;
    int64_t held = (length + DataPage::kPageSize - 1) / DataPage::kPageSize;
    if (held > pages) {
        ServerObject::logMessage(("data file " + std::string(path) + " holds " + std::to_string(held) +
                                  " pages, its inventory " + std::to_string(pages) + ": all are kept")
                                     .c_str());
        pages = held > INT32_MAX ? INT32_MAX : static_cast<int32_t>(held);
    }
    pager->maxPage_ = pages;
    pager->numberOfRecords_ = records;
    return pager;
}

bool Pager::saveInventoryToFile(FILE* stream) const {
    if (!stream) return false;
    return std::fprintf(stream, "%s\n%d\n%d\n", pagerFileName_, maxPage_, numberOfRecords_) > 0;
}

bool Pager::openReadFile(const char* path) {
    MutexHold guard(controlLock);
    if (fp_) return true;
    // A path that does not fit is refused, never cut to another file's name.
    if (!path || std::strlen(path) > kMaxPathLength) {
        ServerObject::logMessage(("Open file " + std::string(path ? path : "") + " failed!").c_str());
        return false;
    }
    copyLimited(pagerFileName_, sizeof pagerFileName_, path);
    fp_ = File::newFile(pagerFileName_, "a+");
    if (!fp_) return false;
    maxPage_ = 0;
    newestPage_ = 0;
    newestPageObj_ = nullptr;
    for (uint32_t i = 0; i < PageList.count(); ++i) static_cast<DataPage*>(PageList.objectAt(i))->setFile(fp_);
    return true;
}

void Pager::closeFile() {
    finishAppends();  // the bulk writer's pages write through the file
    MutexHold guard(controlLock);
    for (uint32_t i = 0; i < PageList.count(); ++i) static_cast<DataPage*>(PageList.objectAt(i))->setFile(nullptr);
    fp_.reset();
}

void Pager::closeAndDropFile() {
    closeFile();
    QV_removeFile(pagerFileName_);
}

bool Pager::saveChanges() {
    if (!fp_) return false;
    fp_->lock();
    bool ok = true;
    for (uint32_t i = 0; i < PageList.count(); ++i) {
        auto* page = static_cast<DataPage*>(PageList.objectAt(i));
        if (page->isDirty() && !page->saveChanges()) ok = false;
    }
    int fd = fp_->file();
    if (fd < 0 || !QV_rflush(fd)) ok = false;
    fp_->unlock();
    return ok;
}

bool Pager::syncFile() { return fp_ && fp_->syncFile(); }

void Pager::setBufferLength(int32_t pages) {
    MutexHold guard(controlLock);
    bufferLength_ = atLeastOne(pages);
    char text[16];
    std::snprintf(text, sizeof text, "%d", bufferLength_);
    ServerObject::defaultObject()->setDefault(bufferedPagesKey(tableObject_).c_str(), text);
}

int32_t Pager::maxPage() {
    MutexHold guard(controlLock);
    return maxPage_;
}

int32_t Pager::newestPage() {
    MutexHold guard(controlLock);
    return newestPage_;
}

uint32_t Pager::bufferedPageCount() {
    MutexHold guard(controlLock);
    return PageList.count();
}

DataPage* Pager::bufferedPage(int32_t n) {
    MutexHold guard(controlLock);
    return n < 0 ? nullptr : PageHash.find(n);
}

uint32_t Pager::spareRecordCount() {
    MutexHold guard(controlLock);
    return freedRecList.count();
}

// The buffer -----------------------------------------------------------------

std::shared_ptr<void> Pager::zeroedBlock(size_t length, bool populate) {
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
#ifdef MADV_POPULATE_WRITE
    if (populate) {
        // The system clears every fresh page it faults in, at about the
        // speed a fill writes them: one thread faulting a fill's blocks in
        // ahead of it was the fill's limit. A large block is faulted in by
        // a few threads at once, a part each.
        constexpr size_t kPart = size_t{4} << 20;
        const size_t parts = std::clamp<size_t>(length / kPart, 1, kPopulateThreads);
        const size_t part = (length / parts + 4095) & ~size_t{4095};
        auto* bytes = static_cast<unsigned char*>(block);
        auto populatePart = [bytes, length, part](size_t p) {
            const size_t from = p * part;
            if (from < length) ::madvise(bytes + from, std::min(part, length - from), MADV_POPULATE_WRITE);
        };
        std::vector<std::thread> helpers;
        for (size_t p = 1; p < parts; ++p) {
            try {
                helpers.emplace_back(populatePart, p);
            } catch (const std::system_error&) {
                populatePart(p);  // no thread to be had: faulted in here
            }
        }
        populatePart(0);
        for (std::thread& helper : helpers) helper.join();
    }
#endif
    return std::shared_ptr<void>(block, [length](void* held) { ::munmap(held, length); });
}

DataPage* Pager::newBufferPage(bool bulk) {
    DataPage* page = nullptr;
    if (bulk && bulkPages_.empty()) {
        // Blocks grow with the fill, up to what the buffer may still take.
        int32_t room = bufferLength_ - static_cast<int32_t>(PageList.count());
        // A fill whose size was announced (expectAppendedPages) takes no
        // block it will not use; past its announced size, or without one,
        // the buffer's room is the limit.
        const int32_t expected = bulkExpected_ > maxPage_ + 1 ? bulkExpected_ - maxPage_ : 0;
        auto nextCount = [this](int32_t left) {
            return std::min(left, std::clamp(bulkBlockPages_ * 2, kBulkBlockPages, 8 * kBulkBlockPages));
        };
        if (nextBulkBlock_.valid()) {
            // Made ahead while the last block filled; unused when the buffer
            // was made shorter meanwhile.
            std::vector<DataPage*> made = nextBulkBlock_.get();
            if (static_cast<int32_t>(made.size()) <= room) {
                bulkPages_ = std::move(made);
            } else {
                for (DataPage* unused : made) unused->release();
            }
        }
        if (bulkPages_.empty()) {
            int32_t count = nextCount(expected > 0 ? std::min(room, expected) : room);
            if (count > 1) bulkPages_ = pagesOverBlock<DataPage>(fp_, count, false);
        }
        const int32_t count = static_cast<int32_t>(bulkPages_.size());
        bulkBlockPages_ = count;
        // The next block is made and faulted in on a helper thread while
        // this one fills: the faults of fresh memory (most of a copier's
        // time otherwise) are then not the copier's.
        int32_t next = count == 0      ? 0
                       : expected > 0 ? nextCount(std::min(room, expected) - count)
                                      : nextCount(room - count);
        if (next > 1) {
            nextBulkBlockPages_ = next;
            try {
                nextBulkBlock_ = std::async(std::launch::async,
                                            [file = fp_, next] { return pagesOverBlock<DataPage>(file, next, true); });
            } catch (const std::system_error&) {
                // No thread to be had: the next block is made when needed.
            }
        }
    }
    if (bulk && !bulkPages_.empty()) {
        page = bulkPages_.back();
        bulkPages_.pop_back();
    } else {
        page = new DataPage(fp_);
    }
    PageList.addObject(page);
    return page;
}

void Pager::forgetPage(DataPage* page) {
    int32_t n = page->pageNumber();
    if (n >= 0 && PageHash.find(n) == page) PageHash.erase(n);
}

DataPage* Pager::getNewPage(bool bulk) {
    uint32_t count = PageList.count();
    if (count < static_cast<uint32_t>(bufferLength_)) return newBufferPage(bulk);
    uint32_t h0 = oldestListLocation;
    for (;;) {
        oldestListLocation = (oldestListLocation + 1) % count;
        if (oldestListLocation == h0) return newBufferPage(bulk);
        auto* page = static_cast<DataPage*>(PageList.objectAt(oldestListLocation));
        // A page whose objects are locked is kept by its recycle
        // (freeRecordObjects gives up at a locked one).
        if (page == newestPageObj_ || page->isPinned()) continue;
        // A changed page is written before its buffer is reused; one that
        // cannot be written keeps its buffer, so its changes stay.
        if (page->isDirty() && !page->saveChanges()) continue;
        if (recyclePage(page)) {
            forgetPage(page);
            return page;
        }
    }
}

bool Pager::recyclePage(DataPage* page) {
    // Held (and marked) before othersLook reads the other threads' notes:
    // a thread whose note it misses sees the hold and the marks.
    RecycleHold hold;
    bool empty = false;
    const int32_t state = page->recycleAtOnce(this, hold, announced_, &empty);
    if (state < 0) return false;
    if (state != 1) return empty && page->finishRecycle();
    announced_.clear();
    std::vector<DataPage*> ahead;
    // Seen without the barrier, only to pass over the pages that
    // announced pins keep, which would cost a barrier each for nothing.
    hold.snapshot(announced_);
    if (page->holdsAnnounced(announced_)) {
        page->keepMarked();
        return false;
    }
    // The barrier costs a fence on every processor running a thread of
    // ours: the next pages the hand would reuse (neither the newest nor
    // pinned) let their objects go under it too. The hand looks a few
    // times that far at most.
    const uint32_t count = PageList.count();
    const int32_t room = recycleAheadCount();
    const uint32_t reach = std::min(count, 4 * static_cast<uint32_t>(room) + 1);
    for (uint32_t i = 1; i < reach && static_cast<int32_t>(ahead.size()) < room; ++i) {
        auto* next = static_cast<DataPage*>(PageList.objectAt((oldestListLocation + i) % count));
        if (next == newestPageObj_ || next == page || next->isPinned() || next->holdsAnnounced(announced_)) continue;
        if (next->markForRecycle(hold) > 0) ahead.push_back(next);
    }
    pins::barrier();
    hold.snapshot(announced_);
    // The pages ahead stay buffered, without objects.
    for (DataPage* next : ahead) next->unbindMarked(this, announced_);
    return page->unbindMarked(this, announced_) && page->finishRecycle();
}

DataPage* Pager::appendPage(bool writeNewest) {
    if (!fp_) return nullptr;
    int32_t n = maxPage_;
    if (writeNewest && newestPageObj_ && newestPageObj_->isDirty()) newestPageObj_->saveChanges();
    DataPage* page = getNewPage(!writeNewest);
    if (!page->initNewPage(n)) return nullptr;
    ++maxPage_;
    PageHash.insert(n, page);
    markSound(n);  // made here, never read from the file
    newestPage_ = n;
    newestPageObj_ = page;
    return page;
}

DataPage* Pager::findPage(int32_t n) {
    if (!fp_) return nullptr;
    // Only the writer appends (appendPage): a lookup of a page the file
    // does not hold is damage, and must not put a blank page where the next
    // save would write it.
    if (n < 0 || n >= maxPage_) {
        ServerObject::logMessage("Pager (pgnum >= maxPage)\n");
        return nullptr;
    }
    if (auto* page = PageHash.find(n)) return page;
    DataPage* page = getNewPage();
    // A page is checked the first time it comes from the file. Later loads
    // read back what this pager checked or wrote itself (it alone writes
    // the file), so the check costs each page once, not every buffer miss.
    bool sound = static_cast<size_t>(n) < soundPages_.size() && soundPages_[static_cast<size_t>(n)];
    // A page that could not be read serves nothing; its buffer holds no page.
    if (!page->loadPage(n, !sound)) return nullptr;
    PageHash.insert(n, page);
    if (!sound && checkRecords(page)) markSound(n);
    return page;
}

void Pager::markSound(int32_t n) {
    if (static_cast<size_t>(n) >= soundPages_.size()) soundPages_.resize(static_cast<size_t>(n) + 1, false);
    soundPages_[static_cast<size_t>(n)] = true;
}

bool Pager::checkRecords(DataPage* page) {
    const std::vector<int8_t>& widths = columnWidths();
    bool sound = true;
    for (int32_t slot = 0; slot < page->slotCount(); ++slot) {
        int32_t offset = page->slotWord(slot);
        if (offset == 0) continue;
        if (const char* fault = recordFault(page, page->bytes() + offset, widths)) {
            char line[kMaxPathLength + 120];
            std::snprintf(line, sizeof line, "record %d of data page %d of %s is damaged (%s): refused", slot,
                          page->pageNumber(), pagerFileName_, fault);
            ServerObject::logMessage(line);
            page->markDamaged(slot);
            sound = false;
        }
    }
    return sound;
}

// Records ----------------------------------------------------------------

const std::vector<int8_t>& Pager::columnWidths() {
    // A table's columns are fixed once it holds rows (a schema change is a
    // rebuild into a new table), so the count tells when to take them anew.
    int32_t n = tableObject_ ? tableObject_->numFields() : 0;
    if (static_cast<int32_t>(columnWidths_.size()) != n) {
        columnWidths_.resize(static_cast<size_t>(n));
        const char* types = tableObject_->fieldTypes();
        for (int32_t i = 0; i < n; ++i) columnWidths_[static_cast<size_t>(i)] = static_cast<int8_t>(valueWidth(types[i]));
    }
    return columnWidths_;
}

DataPage* Pager::placeOnNewestPage(int32_t size, int32_t* slot) {
    DataPage* page = newestPage_ < maxPage_ ? findPage(newestPage_) : appendPage();
    *slot = page ? page->allocateRecord(size) : -1;
    if (*slot >= 0) return page;
    if (page) page->saveChanges();
    page = appendPage();
    *slot = page ? page->allocateRecord(size) : -1;
    return *slot >= 0 ? page : nullptr;
}

DataPage* Pager::resizeData(int32_t* slot, int32_t* page, int32_t size) {
    // Refused before anything is placed or given up: no page could hold it.
    if (size < 0 || size > DataPage::kLargestRecord) return nullptr;
    int32_t oldSlot = *slot;
    int32_t oldPage = *page;
    if (oldSlot >= 0 && oldPage >= 0) {
        DataPage* current = findPage(oldPage);
        if (current && current->reallocate(oldSlot, size)) return current;
    }
    int32_t newSlot = -1;
    DataPage* target = placeOnNewestPage(size, &newSlot);
    if (!target) return nullptr;
    // The old place is given up only once the new one exists.
    if (oldSlot >= 0 && oldPage >= 0) {
        if (DataPage* old = findPage(oldPage)) old->deleteRecord(oldSlot);
    }
    *slot = newSlot;
    *page = target->pageNumber();
    return target;
}

bool Pager::allocateRecord(staticRecord* record, int32_t size) {
    if (!record) return false;
    MutexHold guard(controlLock);
    int32_t slot = -1;
    int32_t page = -1;
    DataPage* target = resizeData(&slot, &page, size);
    if (!target) return false;
    record->focusOnData(target->bytes() + target->slotWord(slot), slot, target, record->ownerObject(), tableObject_);
    return true;
}

bool Pager::reallocateRecord(staticRecord* record, int32_t size) {
    if (!record || !record->dataPage()) return false;
    MutexHold guard(controlLock);
    int32_t slot = record->recordNumber();
    int32_t page = record->pageNumber();
    DataPage* target = resizeData(&slot, &page, size);
    if (!target) return false;
    // Bound again whenever the address changed, also to another slot of
    // the same page.
    if (slot != record->recordNumber() || page != record->pageNumber()) {
        record->focusOnData(target->bytes() + target->slotWord(slot), slot, target, record->ownerObject(),
                            tableObject_);
    }
    return true;
}

bool Pager::appendRowImage(const unsigned char* image, int32_t size, int32_t* page, int32_t* slot) {
    return appendRowImages(image, &size, 1, page, slot) == 1;
}

int32_t Pager::appendRowImages(const unsigned char* images, const int32_t* sizes, int32_t n, int32_t* pages,
                               int32_t* slots) {
    if (!images || !sizes || !pages || !slots) return 0;
    MutexHold guard(controlLock);
    int32_t placed = 0;
    for (; placed < n; ++placed) {
        if (!appendOneImage(images, sizes[placed], &pages[placed], &slots[placed])) break;
        images += sizes[placed];
    }
    return placed;
}

bool Pager::appendOneImage(const unsigned char* image, int32_t size, int32_t* page, int32_t* slot) {
    if (size < 0 || size > DataPage::kLargestRecord) return false;
    // The newest page is the one being filled; when it is full the next one
    // is appended (and the full one written) as for any new record.
    bool filling = newestPageObj_ && newestPageObj_->pageNumber() == newestPage_;
    int32_t s = filling ? newestPageObj_->allocateRecord(size) : -1;
    DataPage* target = s >= 0 ? newestPageObj_ : nullptr;
    if (!target && filling && newestPage_ == maxPage_ - 1 && newestPageObj_->isDirty()) {
        // The full page goes to the bulk writer; the next one is appended.
        DataPage* full = newestPageObj_;
        target = appendPage(false);
        s = target ? target->allocateRecord(size) : -1;
        if (s < 0) target = nullptr;
        // Handed over only once the next page exists: a full page left
        // newest (no page could be had) stays the appender's and dirty.
        if (target) queueFullPage(full);
    }
    if (!target) target = placeOnNewestPage(size, &s);
    if (!target) return false;
    int32_t p = target->pageNumber();
    std::memcpy(target->bytes() + target->slotWord(s), image, static_cast<size_t>(size));
    target->setDirty();
    *page = p;
    *slot = s;
    return true;
}

staticRecord* Pager::staticRecordFrom(int32_t slot, int32_t page, StaticList* owner) {
    MutexHold guard(controlLock);
    // The page's first line, the slot's word and the record's likely
    // place load while the buffer finds or recycles a page for it.
    DataPage::prefetchSlot(fp_.get(), page, slot, bytesPerSlot_);
    DataPage* dataPage = findPage(page);
    if (!dataPage) {
        ServerObject::logMessage("Pager - staticRecordFrom: - page == NULL");
        return nullptr;
    }
    unsigned char* bytes = rowBytes(dataPage, slot);
    if (!bytes) return nullptr;
    // Where this record starts tells where the next lookup's record likely
    // does: rows of a table tend to take alike room.
    if (slot > 0) {
        bytesPerSlot_ = static_cast<int32_t>(bytes - dataPage->bytes() - DataPage::kFirstRecordOffset) / slot;
    }
    staticRecord* record = getFreeStaticRecord();
    record->focusOnData(bytes, slot, dataPage, owner, tableObject_);
    // Locked before controlLock goes, so the page cannot be reused before
    // the caller holds the record. The page was found under controlLock and
    // so is not being recycled; the lock cannot fail.
    record->lock();
    return record;
}

unsigned char* Pager::rowBytes(DataPage* dataPage, int32_t slot) {
    unsigned char* bytes = dataPage->isDamaged(slot) ? nullptr : dataPage->findRecord(slot);
    // The lengths cost two words and are checked at every bind; the columns
    // were checked when the page came from the file.
    if (bytes && !recordFitsPage(dataPage, bytes)) bytes = nullptr;
    if (!bytes) {
        char line[120];
        std::snprintf(line, sizeof line, "Pager - staticRecordFrom: - data == NULL (pg %d, rc %d, mxpg %d)",
                      dataPage->pageNumber(), slot, maxPage_);
        ServerObject::logMessage(line);
    }
    return bytes;
}

DataPage* Pager::pinPage(int32_t n) {
    MutexHold guard(controlLock);
    DataPage* dataPage = findPage(n);
    if (!dataPage) {
        ServerObject::logMessage("Pager - pinPage: - page == NULL");
        return nullptr;
    }
    // Pinned before controlLock goes, as staticRecordFrom locks its record:
    // the clock hand cannot take the page in between.
    return dataPage->addReference();
}

void Pager::pinPages(const int32_t* numbers, int32_t n, DataPage** out) {
    MutexHold guard(controlLock);
    for (int32_t i = 0; i < n; ++i) {
        // A page pinned here is passed over by the clock hand of the loads
        // that follow it.
        DataPage* dataPage = findPage(numbers[i]);
        if (!dataPage) ServerObject::logMessage("Pager - pinPage: - page == NULL");
        out[i] = dataPage ? dataPage->addReference() : nullptr;
    }
}

void Pager::unpinPage(DataPage* page) {
    if (page) page->removeReference();
}

staticRecord* Pager::newRecordUsing(int32_t n, ValueList* list, StaticList* owner) {
    staticRecord* record = getFreeStaticRecord();
    record->setOwner(owner);
    record->setKeyNumber(-1);
    if (record->addInformation(n, list)) return record;
    record->setOwner(nullptr);
    freeStaticRecord(record);
    return nullptr;
}

staticRecord* Pager::getFreeStaticRecord() {
    staticRecord* record = freedRecList.count() > 0 ? static_cast<staticRecord*>(freedRecList.removeLastObject())
                                                    : new staticRecord;
    record->setPager(this);
    return record;
}

void Pager::freeStaticRecord(staticRecord* record) {
    if (record) freedRecList.addObject(record);
}

} // namespace qv
