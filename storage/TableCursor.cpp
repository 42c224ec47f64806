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
    // A lookup's few keys need no room for a whole list page.
    run_.resize(std::clamp<size_t>(keys_.size(), 1, ListPage::kEntries));
    reset();
}

TableCursor::TableCursor(StaticList* list, KeyRange keys)
    : list_(list), pager_(list ? list->dataPager() : nullptr), byKeys_(false), bulk_(true),
      from_(std::max(keys.from, 0)), to_(keys.to) {
    run_.resize(kBulkEntries);
    reset();
}

TableCursor::~TableCursor() { unpin(); }

void TableCursor::unpin() {
    if (pinned_) pager_->unpinPage(pinned_);
    pinned_ = nullptr;
    pinnedNumber_ = -1;
    for (DataPage* page : pins_) pager_->unpinPage(page);
    pins_.clear();
    pinNumbers_.clear();
    pinIndex_ = 0;
    pinnedEnd_ = runPosition_;
}

int32_t TableCursor::bulkPins() const {
    return std::clamp(pager_ ? pager_->bufferLength() / 8 : 1, 1, kBulkPins);
}

void TableCursor::reset() {
    runPosition_ = 0;
    unpin();
    keyPosition_ = 0;
    // A walk by keys never reads nextKey_: it takes no list mutex for it.
    nextKey_ = bulk_ ? from_ : (list_ && !byKeys_) ? list_->minKey() : 0;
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
            // The first row's page comes pinned with the entries, under the
            // same hold of the list's mutex.
            DataPage* first = nullptr;
            runLength_ = list_->copyEntriesOf(keys_.data() + keyPosition_, n, run_.data(), pinnedNumber_, &first);
            keyPosition_ += static_cast<size_t>(n);
            if (first) {
                unpin();
                pinned_ = first;
                pinnedNumber_ = run_[0].page;
            }
        }
    } else if (bulk_) {
        runLength_ = list_->copyEntryRange(&nextKey_, to_, run_.data(), room);
    } else {
        runLength_ = list_->copyEntries(&nextKey_, run_.data(), room);
    }
    return runLength_ > 0;
}

void TableCursor::pinRuns() {
    // Runs are the rows of one page one after another; a page met again
    // later (rows moved by updates) is a run of its own, pinned again.
    size_t end = runPosition_;
    size_t runs = static_cast<size_t>(bulkPins());
    while (end < static_cast<size_t>(runLength_)) {
        int32_t page = run_[end].page;
        if (pinNumbers_.empty() || pinNumbers_.back() != page) {
            if (pinNumbers_.size() == runs) break;
            pinNumbers_.push_back(page);
        }
        ++end;
    }
    pins_.resize(pinNumbers_.size());
    list_->pinDataPages(pinNumbers_.data(), static_cast<int32_t>(pinNumbers_.size()), pins_.data());
    pinIndex_ = 0;
    pinnedEnd_ = end;
}

const RowView* TableCursor::nextInBulk() {
    for (;;) {
        if (runPosition_ >= pinnedEnd_) {
            unpin();
            if (runPosition_ >= static_cast<size_t>(runLength_) && !refill()) {
                pinnedEnd_ = 0;
                return nullptr;
            }
            pinRuns();
        }
        const StaticList::RowEntry& entry = run_[runPosition_++];
        if (entry.page != pinNumbers_[pinIndex_]) ++pinIndex_;
        DataPage* page = pins_[pinIndex_];
        if (!page) continue;  // logged; the walk goes on past it
        unsigned char* bytes = pager_->rowBytes(page, entry.slot);
        if (!bytes) continue;
        row_.view(bytes, entry.key, pager_->tableObject());
        return &row_;
    }
}

const RowView* TableCursor::next() {
    if (bulk_) return nextInBulk();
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
