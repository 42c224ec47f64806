#include "storage/TableCursor.h"

#include "storage/DataPage.h"
#include "storage/ListPage.h"
#include "storage/Pager.h"

#include <algorithm>
#include <utility>

namespace qv {

void RowView::view(unsigned char* bytes, int32_t key, Table* table) noexcept {
    // The caller checked the lengths (Pager::rowBytes).
    uint16_t h = recordWord(bytes);
    key_ = key;
    atable_ = table;
    pos_ = bytes + 4;
    base_ = bytes + h;
    size_ = recordWord(bytes + 2);
}

TableCursor::TableCursor(StaticList* list)
    : list_(list), pager_(list ? list->dataPager() : nullptr), byKeys_(false) {
    run_.resize(ListPage::kEntries);
    reset();
}

TableCursor::TableCursor(StaticList* list, std::vector<int32_t> keys)
    : list_(list), pager_(list ? list->dataPager() : nullptr), keys_(std::move(keys)), byKeys_(true) {
    run_.resize(ListPage::kEntries);
    reset();
}

TableCursor::~TableCursor() { unpin(); }

void TableCursor::unpin() {
    if (pinned_) pager_->unpinPage(pinned_);
    pinned_ = nullptr;
    pinnedNumber_ = -1;
}

void TableCursor::reset() {
    unpin();
    keyPosition_ = 0;
    nextKey_ = list_ ? list_->minKey() : 0;
    runPosition_ = 0;
    runLength_ = 0;
}

bool TableCursor::refill() {
    runPosition_ = 0;
    runLength_ = 0;
    if (!list_ || !pager_) return false;
    int32_t room = static_cast<int32_t>(run_.size());
    if (byKeys_) {
        while (runLength_ == 0 && keyPosition_ < keys_.size()) {
            int32_t n = static_cast<int32_t>(std::min(keys_.size() - keyPosition_, run_.size()));
            runLength_ = list_->copyEntriesOf(keys_.data() + keyPosition_, n, run_.data());
            keyPosition_ += static_cast<size_t>(n);
        }
    } else {
        runLength_ = list_->copyEntries(&nextKey_, run_.data(), room);
    }
    return runLength_ > 0;
}

const RowView* TableCursor::next() {
    for (;;) {
        if (runPosition_ >= static_cast<size_t>(runLength_) && !refill()) {
            unpin();
            return nullptr;
        }
        const StaticList::RowEntry& entry = run_[runPosition_++];
        if (entry.page != pinnedNumber_) {
            unpin();
            pinned_ = list_->pinDataPage(entry.page);
            if (!pinned_) continue;  // logged; the walk goes on past it
            pinnedNumber_ = entry.page;
        }
        unsigned char* bytes = pager_->rowBytes(pinned_, entry.slot);
        if (!bytes) continue;
        row_.view(bytes, entry.key, pager_->tableObject());
        return &row_;
    }
}

} // namespace qv
