#include "storage/StaticList.h"

#include <algorithm>

#include "core/Files.h"
#include "core/Locks.h"
#include "core/Paths.h"
#include "core/ServerObject.h"
#include "core/Text.h"
#include "core/XQDefaults.h"
#include "storage/BackgroundRelease.h"
#include "storage/IndexControl.h"
#include "storage/InventoryLines.h"
#include "storage/Pager.h"
#include "storage/StaticRecord.h"
#include "storage/StaticRecordPins.h"
#include "storage/Table.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

namespace qv {

namespace {
// List pages of one bulk write, at most (about 256 KiB).
constexpr size_t kUnwrittenRun = 64;

std::string listPagesKey(const Pager* pager) {
    const Table* table = pager ? pager->tableObject() : nullptr;
    return std::string(table ? table->getTableName() : "") + ".ListPages";
}
} // namespace

StaticList::StaticList() { staticRecord::initStaticRecordClass(); }

// The thread that writes a bulk fill's full list pages, in runs of
// consecutive pages with one write each, so the fill does not wait for the
// system taking them in (nor for its throttling of a writer of many dirty
// pages). The list hands a run over under listControlLock and touches none
// of its pages again until it has waited for the writer (a recycle of the
// buffer, a close, a save, the fill's end): the fill writes only its newest
// page, which is never handed over. The thread takes only this mutex and
// the file's own (the write), never listControlLock.
struct StaticList::ListWriter {
    ~ListWriter() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        turn.notify_all();
        if (thread.joinable()) thread.join();
    }
    // False, with nothing handed over, when the thread cannot be started.
    bool hand(std::vector<ListPage*> run) {
        std::lock_guard lock(mutex);
        if (!thread.joinable()) {
            try {
                thread = std::thread([this] { writeRuns(); });
            } catch (const std::system_error&) {
                return false;
            }
        }
        runs.push_back(std::move(run));
        turn.notify_all();
        return true;
    }
    void waitIdle() {
        std::unique_lock lock(mutex);
        turn.wait(lock, [this] { return runs.empty(); });
    }
    void writeRuns() {
        std::unique_lock lock(mutex);
        for (;;) {
            turn.wait(lock, [this] { return stopping || !runs.empty(); });
            if (runs.empty()) return;
            std::vector<ListPage*>& run = runs.front();
            lock.unlock();
            // A page whose write failed stays dirty for the next save to
            // report.
            ListPage::saveRun(run.data(), static_cast<int32_t>(run.size()));
            lock.lock();
            runs.pop_front();
            turn.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable turn;
    std::deque<std::vector<ListPage*>> runs;  // the front one is being written
    bool stopping = false;
    std::thread thread;
};

StaticList::~StaticList() {
    listWriter_.reset();  // its pages are the buffer's
    dropBulkPages();
    PageList.freeObjects();
}

Ref<StaticList> StaticList::createFromInventory(FILE* stream, Pager* dataPager) {
    Ref<StaticList> list = make<StaticList>();
    char path[kMaxPathLength + 1];
    int32_t pages = 0;
    int32_t maxKey = 0;
    int32_t count = 0;
    if (!readWordLine(stream, path, sizeof path)) return nullptr;
    // Anything at the path counts: a file that cannot be opened fails below.
    bool existed = QV_directoryExists(path);
    if (!list->openAppendFile(path)) return nullptr;
    if (!readIntLine(stream, &pages) || !readIntLine(stream, &maxKey) || !readIntLine(stream, &count)) return nullptr;
    list->maxPage_ = pages < 0 ? 0 : pages;
    list->maxKey_ = maxKey < 0 ? 0 : maxKey;
    list->count_ = count < 0 ? 0 : count;
    // Opening creates a missing file: an empty list would lose every key.
    if (!existed && list->maxPage_ > 0) {
        ServerObject::logMessage(("record list file " + std::string(path) + " is missing while the inventory names " +
                                  std::to_string(list->maxPage_) + " pages: table not loaded")
                                     .c_str());
        list->closeFileAndDrop();
        return nullptr;
    }
    list->setDataPager(dataPager);
    if (!list->reconcileWithFile()) return nullptr;
    return list;
}

bool StaticList::reconcileWithFile() {
    auto note = [this](const std::string& what) {
        ServerObject::logMessage(("record list file " + std::string(pagerFileName_) + ": " + what).c_str());
    };
    int64_t length = fp_ ? fp_->fileLength() : -1;
    if (length < 0) {
        note("its length cannot be read: table not loaded");
        return false;
    }
    // Every page below maxPage is written when it is made, so the file holds
    // them all: pages past its end are lost, and a page count above the
    // file must not drive scans or reservations.
    int64_t held = (length + ListPage::kPageSize - 1) / ListPage::kPageSize;
    if (held > INT32_MAX / ListPage::kEntries) {
        note("longer than any record list: table not loaded");
        return false;
    }
    if (held != maxPage_) {
        note("holds " + std::to_string(held) + " pages, the inventory names " + std::to_string(maxPage_) +
             ": the file's count holds");
        maxPage_ = static_cast<int32_t>(held);
    }
    // Keys and the row count are what the entries say.
    ListPage scratch(fp_);
    int32_t used = 0;
    int32_t highest = -1;
    for (int32_t p = 0; p < maxPage_; ++p) {
        if (!scratch.loadPage(p)) {
            note("page " + std::to_string(p) + " cannot be read: table not loaded");
            return false;
        }
        for (int32_t i = 0; i < ListPage::kEntries; ++i) {
            if (scratch.isEmptyEntry(i)) continue;
            ++used;
            highest = p * ListPage::kEntries + i;
        }
    }
    if (highest >= maxKey_) {
        note("key " + std::to_string(highest) + " is used, the inventory's maxKey is " + std::to_string(maxKey_) +
             ": raised");
        maxKey_ = highest + 1;
    }
    if (maxKey_ > maxPage_ * ListPage::kEntries) {
        note("maxKey " + std::to_string(maxKey_) + " lies past its pages: lowered");
        maxKey_ = highest + 1;
    }
    if (used != count_) {
        note(std::to_string(used) + " keys are used, the inventory counts " + std::to_string(count_) + ": corrected");
        count_ = used;
    }
    return true;
}

bool StaticList::saveInventoryToFile(FILE* stream) const {
    if (!stream) return false;
    return std::fprintf(stream, "%s\n%d\n%d\n%d\n", pagerFileName_, maxPage_, maxKey_, count_) > 0;
}

bool StaticList::openFile(const char* path, const char* mode) {
    MutexHold guard(listControlLock);
    if (fp_) return true;
    // A path that does not fit is refused, never cut to another file's name.
    bool fits = path && std::strlen(path) <= kMaxPathLength;
    copyLimited(pagerFileName_, sizeof pagerFileName_, path ? path : "");
    if (fits) fp_ = File::newFile(pagerFileName_, mode);
    if (!fp_) {
        std::printf("FAILED TO OPEN FILE %s\n", pagerFileName_);
        std::fflush(stdout);
        return false;
    }
    maxPage_ = 0;
    newestPageObj_ = nullptr;
    for (uint32_t i = 0; i < PageList.count(); ++i) static_cast<ListPage*>(PageList.objectAt(i))->setFile(fp_);
    return true;
}

bool StaticList::openReadFile(const char* path) { return openFile(path, "w+"); }
bool StaticList::openAppendFile(const char* path) { return openFile(path, "a+"); }

void StaticList::closeFile() {
    MutexHold guard(listControlLock);
    writeUnwritten();
    listWriter_.reset();
    for (uint32_t i = 0; i < PageList.count(); ++i) static_cast<ListPage*>(PageList.objectAt(i))->setFile(nullptr);
    fp_.reset();
}

void StaticList::closeFileAndDrop() {
    closeFile();
    QV_removeFile(pagerFileName_);
}

void StaticList::setDataPager(Pager* pager) {
    dataPager_ = pager;
    initBufferLength();
}

void StaticList::initBufferLength() {
    XQDefaults* settings = ServerObject::defaultObject();
    std::string key = listPagesKey(dataPager_);
    int32_t length = kMinBufferLength;
    if (const char* value = settings->getDefault(key.c_str())) {
        length = std::atoi(value);
    } else {
        settings->setDefault(key.c_str(), "30");
    }
    MutexHold guard(listControlLock);
    bufferLength_ = length < kMinBufferLength ? kMinBufferLength : length;
}

void StaticList::setBufferLength(int32_t pages) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", pages);
    ServerObject::defaultObject()->setDefault(listPagesKey(dataPager_).c_str(), text);
    MutexHold guard(listControlLock);
    // No minimum of 30 until the next read from the settings, but never an
    // empty buffer.
    bufferLength_ = pages < 1 ? 1 : pages;
}

bool StaticList::saveChanges() {
    // The index log's held lines reach the file before the inventory that
    // this save leads to, so a start from that inventory replays them all.
    bool ok = IndexControl::writeHeldLines();
    // Before the file's mutex, which the list writer's writes take.
    waitForWriter();
    if (fp_) {
        fp_->lock();
        for (uint32_t i = 0; i < PageList.count(); ++i) {
            auto* page = static_cast<ListPage*>(PageList.objectAt(i));
            if (page->isDirty() && !page->cleanup()) ok = false;
        }
        int fd = fp_->file();
        if (fd < 0 || !QV_rflush(fd)) ok = false;
        fp_->unlock();
    } else {
        ok = false;
    }
    if (dataPager_ && !dataPager_->saveChanges()) ok = false;
    // The inventory written after this save must describe only pages that
    // are on disk.
    if (ok && !fp_->syncFile()) ok = false;
    if (ok && dataPager_ && !dataPager_->syncFile()) ok = false;
    return ok;
}

// The buffer -----------------------------------------------------------------

ListPage* StaticList::getNewPage(bool bulk) {
    // Pages waiting for their run are dirty: written together before one
    // of them could be recycled alone (and its pointer left behind).
    // Pages with the list writer are not recycled before their write.
    if (PageList.count() >= static_cast<uint32_t>(bufferLength_)) {
        if (!unwritten_.empty()) writeUnwritten();
        waitForWriter();
    }
    if (PageList.count() < static_cast<uint32_t>(bufferLength_)) {
        if (bulk && bulkPages_.empty()) {
            int32_t room = bufferLength_ - static_cast<int32_t>(PageList.count());
            if (nextBulkPages_.valid()) bulkPages_ = nextBulkPages_.get();
            // Made ahead before the buffer was made shorter: the pages past
            // its room are let go.
            while (static_cast<int32_t>(bulkPages_.size()) > room) {
                bulkPages_.front()->release();
                bulkPages_.erase(bulkPages_.begin());
            }
            if (bulkPages_.empty())
                bulkPages_ = Pager::pagesOverBlock<ListPage>(fp_, std::min(room, kBulkBlockPages), false);
            bulkPagesExpected_ -= static_cast<int32_t>(bulkPages_.size());
            int32_t next =
                std::min({room - static_cast<int32_t>(bulkPages_.size()), kBulkBlockPages, bulkPagesExpected_});
            if (next > 1) {
                try {
                    nextBulkPages_ = std::async(std::launch::async, [file = fp_, next] {
                        return Pager::pagesOverBlock<ListPage>(file, next, true);
                    });
                } catch (const std::system_error&) {
                    // No thread to be had: the next block is made when needed.
                }
            }
        }
        if (bulk && !bulkPages_.empty()) {
            ListPage* page = bulkPages_.back();
            bulkPages_.pop_back();
            return page;
        }
        return new ListPage(fp_);
    }
    for (uint32_t i = 0; i < PageList.count(); ++i) {
        auto* page = static_cast<ListPage*>(PageList.objectAt(i));
        if (page->isDirty()) page->cleanup();
        if (page == newestPageObj_) continue;
        // A page that could not be written keeps its buffer, so its
        // changes stay.
        if (page->isDirty()) continue;
        PageList.removeObjectAt(i);
        int32_t p = page->pageNumber();
        if (p >= 0 && pageHash.find(p) == page) pageHash.erase(p);
        if (mostRecentPage_ == page) {
            mostRecentPage_ = nullptr;
            mostRecentPageNum_ = -1;
        }
        return page;
    }
    return new ListPage(fp_);
}

void StaticList::waitForWriter() {
    if (listWriter_) listWriter_->waitIdle();
}

void StaticList::writeUnwritten(bool handOver) {
    if (unwritten_.empty()) return;
    if (handOver && unwritten_.size() > 1 && unwritten_.back() == newestPageObj_) {
        if (!listWriter_) listWriter_ = std::make_unique<ListWriter>();
        if (listWriter_->hand(std::vector<ListPage*>(unwritten_.begin(), unwritten_.end() - 1))) {
            unwritten_.erase(unwritten_.begin(), unwritten_.end() - 1);
            return;
        }
        // No thread to be had: written here, as without a writer.
    }
    waitForWriter();
    // A page whose write failed stays dirty for the next save to report.
    ListPage::saveRun(unwritten_.data(), static_cast<int32_t>(unwritten_.size()));
    if (newestPageObj_) newestPageObj_->setDirty();
    unwritten_.clear();
}

void StaticList::expectAppendedKeys(int32_t keys) {
    MutexHold guard(listControlLock);
    int32_t pages = std::clamp(keys / ListPage::kEntries + 1, 1, bufferLength_) + 1;
    PageList.setAvailableCapacity(PageList.count() + static_cast<uint32_t>(pages));
    pageHash.reserve(pageHash.count() + static_cast<size_t>(pages));
    bulkPagesExpected_ = pages;
}

void StaticList::finishAppends() {
    MutexHold guard(listControlLock);
    writeUnwritten();
    listWriter_.reset();
    // Pages made after the fill take buffers of their own.
    dropBulkPages();
}

void StaticList::dropBulkPages() {
    for (ListPage* page : bulkPages_) page->release();
    bulkPages_.clear();
    bulkPagesExpected_ = 0;
    if (nextBulkPages_.valid()) {
        BackgroundRelease::hand(
            [unused = std::make_shared<std::future<std::vector<ListPage*>>>(std::move(nextBulkPages_))] {
                for (ListPage* page : unused->get()) page->release();
            });
    }
}

ListPage* StaticList::appendPage(bool writeNow) {
    if (!fp_) return nullptr;
    int32_t p = maxPage_;
    newestPageObj_ = nullptr;
    ListPage* page = getNewPage(!writeNow);
    page->initNewPage(p);
    PageList.addObject(page);
    pageHash.insert(p, page);
    newestPageObj_ = page;
    ++maxPage_;
    if (!writeNow) {
        unwritten_.push_back(page);
        if (unwritten_.size() >= kUnwrittenRun) writeUnwritten(true);
        return page;
    }
    // Written at once, so the file always covers every page below maxPage;
    // dirty again, so the next save writes it as it is then. A page whose
    // write failed keeps its buffer (a dirty page is never given away), and
    // the next save reports the failure.
    page->saveChanges();
    page->setDirty();
    return page;
}

ListPage* StaticList::entryPage(int32_t p) { return p == maxPage_ ? appendPage() : findPage(p); }

ListPage* StaticList::findPage(int32_t p) {
    if (!fp_) return nullptr;
    if (p >= 0 && p == mostRecentPageNum_ && mostRecentPage_) return mostRecentPage_;
    if (p < 0 || p >= maxPage_) {
        ServerObject::logMessage("findPageForRecord: page out of range");
        return nullptr;
    }
    if (auto* page = pageHash.find(p)) return page;
    ListPage* page = getNewPage();
    PageList.addObject(page);
    // A page that could not be read serves no entries.
    if (!page->loadPage(p)) return nullptr;
    pageHash.insert(p, page);
    mostRecentPageNum_ = p;
    mostRecentPage_ = page;
    return page;
}

// Keys -------------------------------------------------------------------

staticRecord* StaticList::liveObject(int32_t key) {
    return recordHash.find(key);
}

void StaticList::enterLive(staticRecord* record, int32_t key) {
    record->setKeyNumber(key);
    recordHash.insert(key, record);
}

staticRecord* StaticList::findRecord(int32_t key) {
    if (key < 0) return nullptr;
    // A buffer hit without the list's mutex: the live table's object of
    // key, announced in the thread's slots, stands when no change of the
    // table overlapped the look. A recycle holds the table's changes open
    // from before its barrier to after its unbinding, so either it sees
    // the announcement or this look sees its change; the object itself is
    // not read. When the slots cannot announce it, it is locked by count
    // (which fails on an unbound object) and confirmed the same way.
    // Otherwise the look under the mutex decides. The table is noted in the
    // thread's slots first: a recycle fences other threads only when one
    // of them noted its table.
    pins::noteTable(this);
    uint32_t seen = 0;
    if (recordHash.readBegin(&seen)) {
        if (staticRecord* live = recordHash.findShared(key)) {
            if (live->announce() || live->lock()) {
                if (recordHash.unchangedSince(seen)) return live;
                live->unlock();
            }
        }
    }
    MutexHold guard(listControlLock);
    if (staticRecord* live = liveObject(key)) {
        if (live->lock()) return live;
        recordHash.erase(key);
    }
    int32_t p = key / ListPage::kEntries;
    if (key > 0 && p >= maxPage_) return nullptr;
    int32_t index = key % ListPage::kEntries;
    // The entry's lines load while the buffer finds or recycles a page.
    ListPage::prefetchEntry(fp_.get(), p, index);
    ListPage* page = findPage(p);
    if (!page) return nullptr;
    staticRecord* record = page->getRecordFromSlot(index, this);
    if (!record) {
        // Only an empty entry proves the key free; a record that could not
        // be read keeps its key.
        if (page->isEmptyEntry(index) && key == minKey_ && maxKey_ > minKey_) ++minKey_;
        return nullptr;
    }
    enterLive(record, key);
    return record;
}

staticRecord* StaticList::findNextRecord(int32_t* key) {
    if (!key) return nullptr;
    MutexHold guard(listControlLock);
    int32_t k = *key < 0 ? 0 : *key;
    if (k > 0 && k / ListPage::kEntries >= maxPage_) return nullptr;
    while (k < maxKey_) {
        ListPage* page = findPage(k / ListPage::kEntries);
        if (!page) break;
        int32_t index = k % ListPage::kEntries;
        if (page->isEmptyEntry(index)) {
            if (k == minKey_) ++minKey_;
            *key = ++k;
            continue;
        }
        *key = k;
        if (staticRecord* live = liveObject(k)) {
            if (live->lock()) return live;
            recordHash.erase(k);
        }
        staticRecord* record = page->getRecordFromSlot(index, this);
        // A record that cannot be read (logged) keeps its key; the scan goes
        // on past it rather than ending short.
        if (!record) {
            *key = ++k;
            continue;
        }
        enterLive(record, k);
        return record;
    }
    *key = k;
    return nullptr;
}

DataPage* StaticList::pinDataPage(int32_t n) {
    MutexHold guard(listControlLock);
    return dataPager_ ? dataPager_->pinPage(n) : nullptr;
}

int32_t StaticList::copyEntries(int32_t* key, RowEntry* out, int32_t room) {
    if (!key || !out || room <= 0) return 0;
    MutexHold guard(listControlLock);
    int32_t k = *key < 0 ? 0 : *key;
    int32_t copied = 0;
    while (copied == 0 && k < maxKey_) {
        ListPage* page = findPage(k / ListPage::kEntries);
        if (!page) {
            // A list page that cannot be read serves no entries: the walk
            // goes on with the next page, as a scan goes on past a record.
            k = (k / ListPage::kEntries + 1) * ListPage::kEntries;
            continue;
        }
        int32_t end = (k / ListPage::kEntries + 1) * ListPage::kEntries;
        if (end > maxKey_) end = maxKey_;
        for (; k < end && copied < room; ++k) {
            int32_t index = k % ListPage::kEntries;
            if (page->isEmptyEntry(index)) continue;
            out[copied++] = RowEntry{k, page->dataPageOf(index), page->offsetOf(index)};
        }
    }
    *key = k < maxKey_ ? k : maxKey_;
    return copied;
}

void StaticList::pinDataPages(const int32_t* numbers, int32_t n, DataPage** out) {
    MutexHold guard(listControlLock);
    if (dataPager_) {
        dataPager_->pinPages(numbers, n, out);
        return;
    }
    for (int32_t i = 0; i < n; ++i) out[i] = nullptr;
}

int32_t StaticList::copyEntryRange(int32_t* key, int32_t end, RowEntry* out, int32_t room) {
    if (!key || !out || room <= 0) return 0;
    MutexHold guard(listControlLock);
    int32_t k = *key < 0 ? 0 : *key;
    if (end > maxKey_) end = maxKey_;
    int32_t copied = 0;
    while (copied < room && k < end) {
        int32_t p = k / ListPage::kEntries;
        int32_t pageEnd = std::min(end, (p + 1) * ListPage::kEntries);
        ListPage* page = findPage(p);
        if (!page) {
            // As copyEntries: an unreadable list page serves no entries.
            k = pageEnd;
            continue;
        }
        for (; k < pageEnd && copied < room; ++k) {
            int32_t index = k % ListPage::kEntries;
            if (page->isEmptyEntry(index)) continue;
            out[copied++] = RowEntry{k, page->dataPageOf(index), page->offsetOf(index)};
        }
    }
    *key = k;
    return copied;
}

int32_t StaticList::copyEntriesOf(const int32_t* keys, int32_t n, RowEntry* out) {
    if (!keys || !out) return 0;
    MutexHold guard(listControlLock);
    return copyEntriesHeld(keys, n, out);
}

int32_t StaticList::copyEntriesOf(const int32_t* keys, int32_t n, RowEntry* out, int32_t held, DataPage** pinned) {
    *pinned = nullptr;
    if (!keys || !out) return 0;
    MutexHold guard(listControlLock);
    int32_t copied = copyEntriesHeld(keys, n, out);
    if (copied > 0 && out[0].page != held && dataPager_) *pinned = dataPager_->pinPage(out[0].page);
    return copied;
}

int32_t StaticList::copyEntriesHeld(const int32_t* keys, int32_t n, RowEntry* out) {
    int32_t copied = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t k = keys[i];
        if (k < 0 || k >= maxKey_) continue;
        ListPage* page = findPage(k / ListPage::kEntries);
        if (!page) continue;
        int32_t index = k % ListPage::kEntries;
        if (page->isEmptyEntry(index)) continue;
        out[copied++] = RowEntry{k, page->dataPageOf(index), page->offsetOf(index)};
    }
    return copied;
}

bool StaticList::addObject(staticRecord* record) {
    if (!record) return false;
    MutexHold guard(listControlLock);
    bool reused = minKey_ > 0;
    int32_t key = reused ? --minKey_ : maxKey_++;
    if (!setValuesOf(key, record->pageNumber(), record->recordNumber())) {
        // The key goes back where it came from.
        if (reused) ++minKey_;
        else --maxKey_;
        record->setKeyNumber(-1);
        return false;
    }
    record->setKeyNumber(key);
    ++count_;
    return true;
}

int32_t StaticList::appendEntry(int32_t dataPage, int32_t slot) {
    int32_t key = -1;
    return appendEntries(&dataPage, &slot, 1, &key) == 1 ? key : -1;
}

int32_t StaticList::appendEntries(const int32_t* dataPages, const int32_t* slots, int32_t n, int32_t* firstKey) {
    MutexHold guard(listControlLock);
    if (firstKey) *firstKey = maxKey_;
    // A freed key below minKey would be handed out before maxKey: keys
    // given in order are the ordinary insert's only on a list without one.
    if (minKey_ > 0) return 0;
    int32_t given = 0;
    for (; given < n; ++given) {
        int32_t key = maxKey_;
        int32_t p = key / ListPage::kEntries;
        // Keys come in order: the page being filled is the newest one, made
        // by the first key of its page.
        ListPage* page = newestPageObj_ && newestPageObj_->pageNumber() == p ? newestPageObj_
                         : p == maxPage_                                   ? appendPage(false)
                                                                           : findPage(p);
        if (!page) break;
        page->setValuesOf(key % ListPage::kEntries, dataPages[given], slots[given]);
        ++maxKey_;
        ++count_;
    }
    return given;
}

void StaticList::removeListObject(staticRecord* record) {
    if (!record) return;
    MutexHold guard(listControlLock);
    int32_t key = record->keyNumber();
    if (key < 0) return;
    if (liveObject(key) == record) recordHash.erase(key);
    setValuesOf(key, -1, -1);
    --count_;
}

void StaticList::setRecordLocation(int32_t slot, int32_t page, int32_t key) {
    if (key == -1) return;
    setValuesOf(key, page, slot);
}

bool StaticList::setValuesOf(int32_t key, int32_t dataPage, int32_t slot) {
    if (key < 0) return false;
    ListPage* page = entryPage(key / ListPage::kEntries);
    if (!page) return false;
    page->setValuesOf(key % ListPage::kEntries, dataPage, slot);
    if ((dataPage == -1 || slot == -1) && key == minKey_) raiseMinKey();
    return true;
}

void StaticList::raiseMinKey() {
    while (minKey_ < maxKey_) {
        ListPage* page = findPage(minKey_ / ListPage::kEntries);
        if (!page || !page->isEmptyEntry(minKey_ % ListPage::kEntries)) break;
        ++minKey_;
    }
}

void StaticList::disconnectRecord(staticRecord* record) {
    if (!record) return;
    int32_t key = record->keyNumber();
    if (key >= 0 && liveObject(key) == record) recordHash.erase(key);
}

// Accessors --------------------------------------------------------------

int32_t StaticList::maxKey() {
    MutexHold guard(listControlLock);
    return maxKey_;
}
void StaticList::setMaxKey(int32_t key) {
    MutexHold guard(listControlLock);
    maxKey_ = key;
}
int32_t StaticList::minKey() {
    MutexHold guard(listControlLock);
    return minKey_;
}
int32_t StaticList::count() {
    MutexHold guard(listControlLock);
    return count_;
}
void StaticList::setCount(int32_t count) {
    MutexHold guard(listControlLock);
    count_ = count;
}
int32_t StaticList::maxPage() {
    MutexHold guard(listControlLock);
    return maxPage_;
}
void StaticList::setMaxPage(int32_t pages) {
    MutexHold guard(listControlLock);
    maxPage_ = pages;
}

uint32_t StaticList::bufferedPageCount() {
    MutexHold guard(listControlLock);
    return PageList.count();
}

ListPage* StaticList::bufferedPage(int32_t p) {
    MutexHold guard(listControlLock);
    return p < 0 ? nullptr : pageHash.find(p);
}

staticRecord* StaticList::liveRecord(int32_t key) {
    MutexHold guard(listControlLock);
    return key < 0 ? nullptr : liveObject(key);
}

} // namespace qv
