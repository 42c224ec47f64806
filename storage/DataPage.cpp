#include "storage/DataPage.h"

#include "core/Bytes.h"
#include "core/ServerObject.h"
#include "storage/Pager.h"
#include "storage/StaticList.h"
#include "storage/StaticRecord.h"
#include "storage/StaticRecordPins.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qv {

DataPage::DataPage(Ref<File> file)
    : storage_(new unsigned char[kPageSize](), std::default_delete<unsigned char[]>()),
      data_(static_cast<unsigned char*>(storage_.get())), image_(data_), fp_(std::move(file)) {}

DataPage::DataPage(Ref<File> file, std::shared_ptr<void> zeroedBlock, unsigned char* buffer)
    : storage_(std::move(zeroedBlock)), data_(buffer), image_(data_), fp_(std::move(file)) {}

DataPage::~DataPage() = default;

int32_t DataPage::slotCount() const noexcept { return getLE32s(image_); }

int32_t DataPage::slotWord(int32_t index) const noexcept {
    if (index < 0 || index >= kSlotWords) return 0;
    return getLE32s(image_ + 4 + 4 * index);
}

void DataPage::setSlotCount(int32_t n) noexcept { putLE32s(image_, n); }

void DataPage::setSlotWord(int32_t index, int32_t value) noexcept {
    if (index < 0 || index >= kSlotWords) return;
    putLE32s(image_ + 4 + 4 * index, value);
}

void DataPage::emptyImage() noexcept {
    image_ = data_;
    mapHold_.reset();
    // A buffer nothing was written into yet is still all zeros.
    if (!zeroed_) std::memset(data_, 0, kPageSize);
    zeroed_ = false;
    setSlotWord(0, kFirstRecordOffset);
}

bool DataPage::initNewPage(int32_t n) {
    std::lock_guard guard(DPcontrolLock_);
    if (isDirty() && !saveChanges()) return false;
    emptyImage();
    damagedSlots_.reset();
    pageNumber_ = n;
    setDirty();
    referenceCount_.store(0, std::memory_order_release);
    return true;
}

bool DataPage::loadPage(int32_t n, bool checkImage) {
    std::lock_guard guard(DPcontrolLock_);
    if (isDirty() && !saveChanges()) return false;
    zeroed_ = false;  // the read or a copy of the view fills the buffer
    int64_t offset = static_cast<int64_t>(n) * kPageSize;
    // A clean page the file holds whole is served from the read-only
    // mapping without a copy; writes copy it first (makeWritable).
    // The page's own hold goes in: when it already holds the file's
    // mapping, the view costs no lock and no count of the hold.
    const unsigned char* view = viewPageBlock(fp_.get(), kPageSize, offset, mapHold_);
    bool ok = true;
    if (view) {
        image_ = const_cast<unsigned char*>(view);
    } else {
        image_ = data_;
        mapHold_.reset();
        ok = readPageBlock(fp_.get(), data_, kPageSize, offset, "read seek failed\n", "read data block failed\n");
    }
    // A page that could not be read holds nothing: never serve what the
    // buffer held before, nor a half-read image.
    if (!ok) {
        emptyImage();
        pageNumber_ = -1;
        return false;
    }
    // A page the file does not hold yet reads as zeros: an empty page.
    if (slotCount() == 0 && slotWord(0) == 0) {
        makeWritableLocked();
        setSlotWord(0, kFirstRecordOffset);
    }
    // Every later use (finding, growing, placing records) trusts the slot
    // words: a damaged image is refused here, never followed.
    damagedSlots_.reset();
    if (const char* fault = checkImage ? imageFault() : nullptr) {
        char line[200];
        std::snprintf(line, sizeof line, "data page %d of %s is damaged (%s): refused", n,
                      fp_ ? fp_->fileName().c_str() : "", fault);
        ServerObject::logMessage(line);
        emptyImage();
        pageNumber_ = -1;
        return false;
    }
    pageNumber_ = n;
    isDirty_.store(false, std::memory_order_release);
    referenceCount_.store(0, std::memory_order_release);
    return true;
}

void DataPage::setFile(Ref<File> file) {
    std::lock_guard guard(DPcontrolLock_);
    fp_ = std::move(file);
}

const char* DataPage::imageFault() const noexcept {
    int32_t n = slotCount();
    if (n < 0 || n > kMaxSlots) return "slot count";
    int32_t freeOff = slotWord(n);
    if (freeOff < kFirstRecordOffset || freeOff > kRecordEnd) return "free offset";
    // Records lie one after another in slot order, each before the free
    // offset; a deleted one's word is 0.
    int32_t previous = kFirstRecordOffset;
    for (int32_t s = 0; s < n; ++s) {
        int32_t w = slotWord(s);
        if (w == 0) continue;
        if (w < previous || w >= freeOff) return "slot word";
        previous = w;
    }
    return nullptr;
}

bool DataPage::saveChanges() {
    if (pageNumber_ < 0) {
        ServerObject::logMessage("save seek failed\n");
        return false;
    }
    bool ok = writePageBlock(fp_.get(), image_, kPageSize, static_cast<int64_t>(pageNumber_) * kPageSize,
                             "save seek failed\n");
    if (ok) isDirty_.store(false, std::memory_order_release);
    return ok;
}

void DataPage::prefetchSlot(const File* file, int32_t n, int32_t slot, int32_t bytesPerSlot) noexcept {
    if (!file || slot < 0 || slot >= kSlotWords) return;
    int64_t offset = static_cast<int64_t>(n) * kPageSize;
    file->prefetchMapped(offset);
    file->prefetchMapped(offset + 4 + 4 * slot);
    const int64_t guess = kFirstRecordOffset + static_cast<int64_t>(slot) * bytesPerSlot;
    if (bytesPerSlot > 0 && guess < kRecordEnd) {
        file->prefetchMapped(offset + guess);
        file->prefetchMapped(offset + guess + 64);
    }
}

bool DataPage::saveRun(DataPage* const* pages, int32_t n) {
    std::vector<RunPage> run(static_cast<size_t>(std::max(n, 0)));
    for (int32_t i = 0; i < n; ++i)
        run[static_cast<size_t>(i)] = {pages[i]->fp_.get(), pages[i]->pageNumber_, pages[i]->image_};
    if (!writePageRun(run.data(), n, kPageSize, "save seek failed\n")) return false;
    for (int32_t i = 0; i < n; ++i) pages[i]->isDirty_.store(false, std::memory_order_release);
    return true;
}

unsigned char* DataPage::findRecord(int32_t slot) {
    int32_t count = slotCount();
    char line[120];
    if (slot < 0 || slot >= count || slot >= kMaxSlots) {
        std::snprintf(line, sizeof line, "DataPage: findRecord: (aRec >= *maxbucket) r %d, m %d", slot, count);
        ServerObject::logMessage(line);
        return nullptr;
    }
    int32_t offset = slotWord(slot);
    // A word outside the record area can only come from a damaged file; it
    // is treated like a deleted record rather than followed.
    if (offset <= 0 || offset < kFirstRecordOffset || offset >= kRecordEnd) {
        std::snprintf(line, sizeof line, "DataPage: findRecord: (buckets[aRec]<=0) r %d maxpg %d", slot, count);
        ServerObject::logMessage(line);
        return nullptr;
    }
    return image_ + offset;
}

void DataPage::makeWritable() {
    if (!isMappedView()) return;
    std::lock_guard recordGuard(staticRecord::recordMutex());
    std::lock_guard guard(DPcontrolLock_);
    makeWritableLocked();
}

void DataPage::makeWritableLocked() {
    if (!isMappedView()) return;
    const unsigned char* old = image_;
    std::memcpy(data_, old, kPageSize);
    image_ = data_;
    if (recordList_) {
        for (uint32_t i = 0; i < recordList_->count(); ++i)
            static_cast<staticRecord*>(recordList_->objectAt(i))->pageImageMoved(old, image_);
    }
    // The mapping stays held until the buffer takes another page: a row view
    // taken before the copy still points into it.
}

int32_t DataPage::allocateRecord(int32_t size) {
    int32_t n = slotCount();
    if (size < 0 || n < 0 || n >= kMaxSlots) return -1;
    int32_t f = slotWord(n);
    if (f < kFirstRecordOffset || f > kRecordEnd) return -1;
    if (f + size + 1 > kRecordEnd) return -1;
    makeWritable();
    setSlotCount(n + 1);
    setSlotWord(n + 1, f + size);
    setDirty();
    return n;
}

bool DataPage::reallocate(int32_t r, int32_t size) {
    int32_t n = slotCount();
    if (r < 0 || r >= n || n > kMaxSlots || size < 0) return false;
    int32_t offsetR = slotWord(r);
    if (offsetR == 0) {
        std::fputs("reallocate: ERROR buckets[aRec] == 0\n", stdout);
        return false;
    }
    makeWritable();
    setDirty();
    int32_t m = r + 1;
    while (m < n && slotWord(m) == 0) ++m;
    int32_t end = m == n ? kRecordEnd : slotWord(m);
    int32_t room = end - offsetR;

    if (m == n) {
        // The last live record: it may grow into the free space (and take
        // back the space of deleted records after it) or shrink.
        if (room < size) return false;
        setSlotWord(n, offsetR + size);
        return true;
    }
    if (room >= size) return true;

    int32_t growth = size - room;
    int32_t freeOff = slotWord(n);
    if (freeOff < slotWord(m) || freeOff > kRecordEnd || kRecordEnd - freeOff < growth) return false;

    // The records from slot m on move up. A record object bound to one of
    // them that a reader holds locked must keep its bytes where they are:
    // then nothing moves and the growing record goes elsewhere.
    std::lock_guard recordGuard(staticRecord::recordMutex());
    std::lock_guard guard(DPcontrolLock_);
    if (recordList_) {
        for (uint32_t i = 0; i < recordList_->count(); ++i) {
            auto* rec = static_cast<staticRecord*>(recordList_->objectAt(i));
            if (rec->recordNumber() >= m && rec->lockCountHeld() > 0) return false;
        }
    }
    std::memmove(image_ + slotWord(m) + growth, image_ + slotWord(m),
                 static_cast<size_t>(freeOff - slotWord(m)));
    for (int32_t s = m; s <= n; ++s) {
        int32_t w = slotWord(s);
        if (w != 0) setSlotWord(s, w + growth);
    }
    if (recordList_) {
        for (uint32_t i = recordList_->count(); i-- > 0;) {
            auto* rec = static_cast<staticRecord*>(recordList_->objectAt(i));
            if (rec->recordNumber() < m) continue;
            recordList_->removeObjectAt(i);
            rec->disconnect(nullptr);
        }
    }
    return true;
}

bool DataPage::deleteRecord(int32_t slot) {
    int32_t n = slotCount();
    if (slot < 0 || slot >= n || slot >= kMaxSlots || slotWord(slot) == 0) return false;
    makeWritable();
    setSlotWord(slot, 0);
    setDirty();
    return true;
}

void DataPage::addRecord(staticRecord* record) {
    std::lock_guard guard(DPcontrolLock_);
    if (!recordList_) recordList_ = make<QVList>();
    recordList_->addObject(record);
}

void DataPage::removeRecord(staticRecord* record) {
    std::lock_guard guard(DPcontrolLock_);
    if (recordList_) recordList_->removeListObject(record);
}

uint32_t DataPage::recordObjectCount() {
    std::lock_guard guard(DPcontrolLock_);
    return recordList_ ? recordList_->count() : 0;
}

void DataPage::releaseRecordObjects() {
    std::lock_guard guard(DPcontrolLock_);
    if (recordList_) recordList_->freeObjects();
}

// Pins move by atomic steps: a cursor pins without the record mutex, and
// the recycle's final step from 0 to -1 fails if a pin came meanwhile.
DataPage* DataPage::addReference() {
    int32_t count = referenceCount_.load(std::memory_order_relaxed);
    do {
        if (count < 0) return nullptr;
    } while (!referenceCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed));
    return this;
}

DataPage* DataPage::removeReference() {
    int32_t count = referenceCount_.load(std::memory_order_relaxed);
    do {
        if (count <= 0) {
            static const char* stars = "***********************************************";
            std::printf("%s\nERROR:  removeReference = -1\n%s\n", stars, stars);
            std::fflush(stdout);
            ServerObject::logMessage("ERROR:  removeReference = -1");
            assert(!"page reference count below zero");
            return this;
        }
    } while (!referenceCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                                    std::memory_order_relaxed));
    return this;
}

int32_t DataPage::referenceCount() {
    int32_t pins = referenceCount_.load(std::memory_order_acquire);
    if (pins < 0) return pins;
    std::lock_guard guard(DPcontrolLock_);
    if (recordList_) {
        for (uint32_t i = 0; i < recordList_->count(); ++i) {
            if (static_cast<staticRecord*>(recordList_->objectAt(i))->lockCountHeld() > 0) ++pins;
        }
    }
    return pins;
}

bool DataPage::isPinned() const noexcept { return referenceCount_.load(std::memory_order_acquire) > 0; }

RecycleHold::~RecycleHold() {
    if (first_) first_->releaseLiveTable();
    for (StaticList* owner : more_) owner->releaseLiveTable();
}

void RecycleHold::hold(StaticList* owner) {
    if (!owner || owner == first_ || std::find(more_.begin(), more_.end(), owner) != more_.end()) return;
    if (!first_) first_ = owner;
    else more_.push_back(owner);
    owner->holdLiveTable();
}

bool RecycleHold::othersLook() const noexcept {
    if (first_ && pins::othersNoted(first_)) return true;
    return std::any_of(more_.begin(), more_.end(), [](const StaticList* owner) { return pins::othersNoted(owner); });
}

void RecycleHold::snapshot(std::vector<staticRecord*>& out) const {
    out.clear();
    if (first_) pins::snapshot(out, first_);
    for (const StaticList* owner : more_) pins::snapshot(out, owner);
    pins::sortSnapshot(out);
}

bool DataPage::freeRecordObjects(Pager* pager) {
    RecycleHold hold;
    if (markForRecycle(hold) < 0) return false;
    // Another thread's announcement stored before the barrier is in the
    // snapshot; one stored after it sees the marks.
    if (hold.othersLook()) pins::barrier();
    std::vector<staticRecord*> announced;
    hold.snapshot(announced);
    return unbindMarked(pager, announced) && finishRecycle();
}

int32_t DataPage::markForRecycle(RecycleHold& hold) {
    std::lock_guard recordGuard(staticRecord::recordMutex());
    std::lock_guard guard(DPcontrolLock_);
    return markLocked(hold);
}

int32_t DataPage::recycleAtOnce(Pager* pager, RecycleHold& hold, std::vector<staticRecord*>& announced, bool* empty) {
    std::lock_guard recordGuard(staticRecord::recordMutex());
    std::lock_guard guard(DPcontrolLock_);
    const int32_t marked = markLocked(hold);
    if (marked < 0) return -1;
    if (marked > 0) {
        if (hold.othersLook()) return 1;
        // No other thread may announce an object of these tables: the
        // slots read now are all there are, with no barrier.
        hold.snapshot(announced);
        unbindLocked(pager, announced);
    }
    *empty = !recordList_ || recordList_->count() == 0;
    return marked > 0 ? 2 : 0;
}

int32_t DataPage::markLocked(RecycleHold& hold) {
    if (referenceCount_.load(std::memory_order_acquire) > 0) return -1;
    int32_t marked = 0;
    if (recordList_) {
        for (uint32_t i = recordList_->count(); i-- > 0;) {
            // An object with a counted lock keeps the page (its lock is the
            // page's pin); one marked unbound can no longer be locked, also
            // by a reader that finds it in the live table without the
            // list's mutex, unless the barrier shows it announced.
            auto* rec = static_cast<staticRecord*>(recordList_->objectAt(i));
            if (!rec->markUnbound()) break;
            hold.hold(rec->ownerObject());
            ++marked;
        }
    }
    return marked;
}

bool DataPage::holdsAnnounced(const std::vector<staticRecord*>& announced) {
    if (announced.empty()) return false;
    std::lock_guard guard(DPcontrolLock_);
    if (!recordList_) return false;
    for (uint32_t i = 0; i < recordList_->count(); ++i) {
        if (pins::inSnapshot(announced, static_cast<staticRecord*>(recordList_->objectAt(i)))) return true;
    }
    return false;
}

void DataPage::keepMarked() {
    std::lock_guard recordGuard(staticRecord::recordMutex());
    std::lock_guard guard(DPcontrolLock_);
    if (!recordList_) return;
    for (uint32_t i = 0; i < recordList_->count(); ++i) static_cast<staticRecord*>(recordList_->objectAt(i))->bindAgain();
}

bool DataPage::unbindMarked(Pager* pager, const std::vector<staticRecord*>& announced) {
    std::lock_guard recordGuard(staticRecord::recordMutex());
    std::lock_guard guard(DPcontrolLock_);
    unbindLocked(pager, announced);
    return !recordList_ || recordList_->count() == 0;
}

void DataPage::unbindLocked(Pager* pager, const std::vector<staticRecord*>& announced) {
    if (!recordList_) return;
    // Last first, as they were marked: an object announced (or locked by
    // count since) keeps itself and every object before it, which are
    // bound again.
    bool keeping = false;
    for (uint32_t i = recordList_->count(); i-- > 0;) {
        auto* rec = static_cast<staticRecord*>(recordList_->objectAt(i));
        if (!keeping && rec->stillUnbound() && !pins::inSnapshot(announced, rec)) {
            recordList_->removeLastObject();
            rec->disconnect(pager);
            continue;
        }
        keeping = true;
        rec->bindAgain();
    }
}

bool DataPage::finishRecycle() {
    // A cursor's pin that came meanwhile keeps the page.
    int32_t unpinned = 0;
    return referenceCount_.compare_exchange_strong(unpinned, -1, std::memory_order_acq_rel);
}

} // namespace qv
