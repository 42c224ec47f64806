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

bool staticRecord::lock() { return isConnectedAndLock(); }

bool staticRecord::isConnectedAndLock() {
    std::lock_guard guard(recordMutex());
    if (isLocked_ == 0) {
        if (!dataPage_ || !dataPage_->addReference()) return false;
    }
    ++isLocked_;
    return true;
}

void staticRecord::unlock() {
    std::lock_guard guard(recordMutex());
    if (isLocked_ == 0) return;
    if (isLocked_ == 1 && dataPage_) dataPage_->removeReference();
    --isLocked_;
}

bool staticRecord::isLocked() {
    std::lock_guard guard(recordMutex());
    return isLocked_ > 0;
}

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
        // The record moved: a lock keeps pinning the page that holds it.
        if (page != dataPage_) {
            std::lock_guard guard(recordMutex());
            if (isLocked_ > 0) {
                dataPage_->removeReference();
                page->addReference();
            }
        }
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
    isLocked_ = 0;
    base_ = nullptr;
    pos_ = nullptr;
    size_ = 0;
    if (target) target->freeStaticRecord(this);
    return this;
}

} // namespace qv
