#include "storage/StaticRecord.h"

#include "storage/DataPage.h"
#include "storage/Pager.h"
#include "storage/StaticList.h"

namespace qv {

std::mutex& staticRecord::recordMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

staticRecord::staticRecord() { initStaticRecordClass(); }

staticRecord::~staticRecord() {
    // No slot may name an object that goes (a pin never given back): a
    // later object at the same address would seem announced.
    pins::clearAll(this);
}

bool staticRecord::lockCounted() {
    // The count is the page's pin as an announcement is: a recycle gives
    // up at a counted object (markUnbound fails), so one atomic step locks
    // the object and keeps its page, and one gives both back.
    uint32_t count = lockCount_.load(std::memory_order_relaxed);
    do {
        if (count & kUnbound) return false;
    } while (!lockCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    return true;
}

void staticRecord::unlockCounted() {
    uint32_t count = lockCount_.load(std::memory_order_relaxed);
    while (count & ~kUnbound) {
        if (lockCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return;
        }
    }
    // A pin another thread announced and handed over (nothing when none).
    pins::clearOne(this);
}

bool staticRecord::isLocked() { return lockCountHeld() > 0; }

uint32_t staticRecord::lockCountHeld() const noexcept {
    return (lockCount_.load(std::memory_order_acquire) & ~kUnbound) + pins::countAnnounced(this);
}

bool staticRecord::markUnbound() noexcept {
    uint32_t count = lockCount_.load(std::memory_order_acquire);
    if (count & kUnbound) return true;
    if (count != 0) return false;
    return lockCount_.compare_exchange_strong(count, kUnbound, std::memory_order_seq_cst);
}

bool staticRecord::stillUnbound() const noexcept { return lockCount_.load(std::memory_order_acquire) == kUnbound; }

void staticRecord::bindAgain() noexcept {
    if (lockCount_.load(std::memory_order_relaxed) & kUnbound) lockCount_.fetch_and(~kUnbound, std::memory_order_acq_rel);
}

void staticRecord::takeOverPin() noexcept { lockCount_.fetch_add(1, std::memory_order_seq_cst); }

void staticRecord::pageImageMoved(const unsigned char* oldImage, unsigned char* newImage) noexcept {
    if (!data_) return;
    data_ = newImage + (data_ - oldImage);
    takeLayout();
}

void staticRecord::takeLayout() noexcept {
    if (!data_ || !dataPage_) {
        base_ = nullptr;
        pos_ = nullptr;
        size_ = 0;
        return;
    }
    // Lengths that would run past the page (bytes not yet written for a
    // record just placed) give an empty value area until the header is there.
    int32_t offset = static_cast<int32_t>(data_ - dataPage_->bytes());
    uint16_t h = recordWord(data_);
    uint16_t s = recordWord(data_ + 2);
    pos_ = data_ + 4;
    if (h >= 4 && offset + h + s <= DataPage::kRecordEnd) {
        base_ = data_ + h;
        size_ = s;
    } else {
        base_ = data_ + 4;
        size_ = 0;
    }
}

staticRecord* staticRecord::focusOnData(unsigned char* bytes, int32_t slot, DataPage* page, StaticList* owner,
                                        Table* table) {
    if (owner_ == owner && dataPage_) {
        // The record moved: its lock, the page's pin, now keeps the new
        // page, where it is entered below.
        dataPage_->removeRecord(this);
        if (owner_) owner_->setRecordLocation(slot, page->pageNumber(), keyNumber_);
    }
    data_ = bytes;
    atable_ = table;
    dataPage_ = page;
    page_ = page->pageNumber();
    recNum_ = slot;
    owner_ = owner;
    takeLayout();
    page->addRecord(this);
    // A newly bound object may be locked from now on: its fields are
    // written before the count says so.
    uint32_t unbound = kUnbound;
    lockCount_.compare_exchange_strong(unbound, 0, std::memory_order_acq_rel);
    return this;
}

staticRecord* staticRecord::disconnect(Pager* pager) {
    Pager* target = pager ? pager : pager_;
    if (owner_) owner_->disconnectRecord(this);
    owner_ = nullptr;
    keyNumber_ = -1;
    dataPage_ = nullptr;
    data_ = nullptr;
    page_ = -1;
    lockCount_.store(kUnbound, std::memory_order_release);
    base_ = nullptr;
    pos_ = nullptr;
    size_ = 0;
    if (target) target->freeStaticRecord(this);
    return this;
}

} // namespace qv
