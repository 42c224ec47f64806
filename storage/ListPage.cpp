#include "storage/ListPage.h"

#include "core/Bytes.h"
#include "core/ServerObject.h"
#include "storage/Pager.h"
#include "storage/StaticList.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qv {

namespace {
constexpr int32_t kSlotWordsStart = 2000;
constexpr int32_t kReserved = 4000;
} // namespace

ListPage::ListPage(Ref<File> file)
    : own_(new unsigned char[kPageSize]()), data_(own_.get()), image_(data_), fp_(std::move(file)) {}

ListPage::ListPage(Ref<File> file, std::shared_ptr<void> block, unsigned char* buffer)
    : block_(std::move(block)), data_(buffer), image_(data_), fp_(std::move(file)) {}

void ListPage::makeOwn() noexcept {
    if (!isMappedView()) return;
    std::memcpy(data_, image_, kReserved);
    std::memset(data_ + kReserved, 0, kPageSize - kReserved);
    image_ = data_;
    mapHold_.reset();
}

ListPage::~ListPage() = default;

void ListPage::clear() {
    image_ = data_;
    mapHold_.reset();
    std::memset(data_, 0xFF, kReserved);
    std::memset(data_ + kReserved, 0, kPageSize - kReserved);
    isDirty_ = true;
}

void ListPage::initNewPage(int32_t p) {
    pageNumber_ = p;
    clear();
}

bool ListPage::loadPage(int32_t p) {
    if (isDirty_ && !cleanup()) return false;
    int64_t offset = static_cast<int64_t>(p) * kPageSize;
    // A page the file holds whole is served from the read-only mapping
    // without a copy; a write makes it the buffer's own first (setDirty).
    // The page's own hold goes in: when it already holds the file's
    // mapping, the view costs no lock and no count of the hold.
    const unsigned char* view = viewPageBlock(fp_.get(), kPageSize, offset, mapHold_);
    if (view) {
        image_ = view;
    } else {
        image_ = data_;
        mapHold_.reset();
        size_t got = 0;
        bool ok = readPageBlock(fp_.get(), data_, kPageSize, offset, "ListPage: load seek failed\n",
                                "read list block failed\n", &got);
        if (!ok) {
            clear();
            isDirty_ = false;
            pageNumber_ = -1;
            return false;
        }
        // Past the end of the file there are no entries: zeros there would
        // name data page 0, slot 0.
        if (got < static_cast<size_t>(kReserved)) std::memset(data_ + got, 0xFF, kReserved - got);
        std::memset(data_ + kReserved, 0, kPageSize - kReserved);
    }
    // Only one key can name data page 0, slot 0: entries that are all zero
    // are a hole the file system filled (a file cut short, then written
    // past its end), not 500 keys of one record.
    if (isHole()) {
        ServerObject::logMessage(("record list page " + std::to_string(p) + " of " +
                                  (fp_ ? fp_->fileName() : std::string()) + " holds only zeros: read as empty")
                                     .c_str());
        makeOwn();
        std::memset(data_, 0xFF, kReserved);
    }
    pageNumber_ = p;
    isDirty_ = false;
    return true;
}

void ListPage::prefetchEntry(const File* file, int32_t p, int32_t index) noexcept {
    if (!file || index < 0 || index >= kEntries) return;
    int64_t offset = static_cast<int64_t>(p) * kPageSize;
    file->prefetchMapped(offset);
    file->prefetchMapped(offset + 4 * index);
    file->prefetchMapped(offset + kSlotWordsStart + 4 * index);
}

bool ListPage::isHole() const noexcept {
    const unsigned char* d = image_;
    return d[0] == 0 && std::memcmp(d, d + 1, kReserved - 1) == 0;
}

bool ListPage::saveChanges() {
    if (pageNumber_ < 0) {
        ServerObject::logMessage("save seek for list failed\n");
        return false;
    }
    makeOwn();
    bool ok = writePageBlock(fp_.get(), data_, kPageSize, static_cast<int64_t>(pageNumber_) * kPageSize,
                             "save seek for list failed\n");
    if (ok) isDirty_ = false;
    return ok;
}

bool ListPage::saveRun(ListPage* const* pages, int32_t n) {
    std::vector<RunPage> run(static_cast<size_t>(std::max(n, 0)));
    for (int32_t i = 0; i < n; ++i) {
        pages[i]->makeOwn();
        run[static_cast<size_t>(i)] = {pages[i]->fp_.get(), pages[i]->pageNumber_, pages[i]->data_};
    }
    if (!writePageRun(run.data(), n, kPageSize, "save seek for list failed\n")) return false;
    for (int32_t i = 0; i < n; ++i) pages[i]->isDirty_ = false;
    return true;
}

bool ListPage::cleanup() {
    if (!isDirty_) return false;
    return saveChanges();
}

void ListPage::setValuesOf(int32_t index, int32_t dataPage, int32_t slot) {
    if (index < 0 || index >= kEntries) return;
    makeOwn();
    putLE32s(data_ + 4 * index, dataPage);
    putLE32s(data_ + kSlotWordsStart + 4 * index, slot);
    isDirty_ = true;
}

int32_t ListPage::dataPageOf(int32_t index) const noexcept {
    if (index < 0 || index >= kEntries) return -1;
    return getLE32s(image_ + 4 * index);
}

int32_t ListPage::offsetOf(int32_t index) const noexcept {
    if (index < 0 || index >= kEntries) return -1;
    return getLE32s(image_ + kSlotWordsStart + 4 * index);
}

staticRecord* ListPage::getRecordFromSlot(int32_t index, StaticList* list) {
    if (isEmptyEntry(index) || !list || !list->dataPager()) return nullptr;
    return list->dataPager()->staticRecordFrom(offsetOf(index), dataPageOf(index), list);
}

} // namespace qv
