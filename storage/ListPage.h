// One 4004-byte page of a table's record list file, held in memory: the
// record addresses of 500 consecutive record keys.
//
// Layout (docs/formats/list-file.md): bytes 0-1999 the data page numbers of
// entries 0 to 499, bytes 2000-3999 their slot numbers, bytes 4000-4003
// reserved (written as zero). 32-bit signed little-endian. An empty entry
// holds -1 in both words; an entry counts as used only when neither is -1.
//
// A list page belongs to its record list and is used under the list's
// mutex, or by the table's only writer.
#pragma once

#include "core/QVObject.h"
#include "storage/File.h"

#include <cstdint>
#include <memory>

namespace qv {

class StaticList;
class staticRecord;

class ListPage : public QVObject {
public:
    static constexpr int32_t kPageSize = 4004;
    static constexpr int32_t kEntries = 500;

    // A clean buffer on the record list file, holding no page yet.
    explicit ListPage(Ref<File> file);
    // The same over kPageSize bytes at buffer, cut from block (a bulk
    // fill's, held by the page until it goes).
    ListPage(Ref<File> file, std::shared_ptr<void> block, unsigned char* buffer);
    ~ListPage() override;
    ListPage(const ListPage&) = delete;
    ListPage& operator=(const ListPage&) = delete;

    // Every entry empty; dirty.
    void clear();
    // The buffer becomes page p with every entry empty.
    void initNewPage(int32_t p);
    // Saves the old content when dirty, then reads page p whole. Entries the
    // file does not hold (it ends inside the page) read as empty, and so do
    // entries that are all zero (a hole, logged). False when
    // the old content could not be saved or the read failed: the buffer
    // then holds no page.
    bool loadPage(int32_t p);
    // Writes the 4004 bytes at p x 4004; clean only when that succeeded.
    bool saveChanges();
    // Saves the page when dirty; true when it did and the write succeeded.
    bool cleanup();
    // Writes n pages of consecutive page numbers on one file with one
    // positional write of their images; each is clean only when the whole
    // run was written.
    static bool saveRun(ListPage* const* pages, int32_t n);

    // Entry i (0-499): writes it (dirty) or reads its two words.
    void setValuesOf(int32_t index, int32_t dataPage, int32_t slot);
    int32_t dataPageOf(int32_t index) const noexcept;
    int32_t offsetOf(int32_t index) const noexcept;
    bool isEmptyEntry(int32_t index) const noexcept {
        return dataPageOf(index) == -1 || offsetOf(index) == -1;
    }
    // The record of entry i, fetched through list's data pager and locked,
    // or nullptr when the entry is empty or the record cannot be read.
    staticRecord* getRecordFromSlot(int32_t index, StaticList* list);

    // Whether every entry word is zero: no list file holds such a page.
    bool isHole() const noexcept;
    // Starts loading the lines of page p's entry i that a lookup reads (its
    // two words, and the page's first line for the hole check) from the
    // file's mapping (File::prefetchMapped): a hint only.
    static void prefetchEntry(const File* file, int32_t p, int32_t index) noexcept;

    // A dirty page is always the buffer's own copy (makeOwn), never the view.
    void setDirty() noexcept {
        makeOwn();
        isDirty_ = true;
    }
    bool isDirty() const noexcept { return isDirty_; }
    int32_t pageNumber() const noexcept { return pageNumber_; }
    // The page image: the buffer's own block, or for a clean page the file
    // holds whole a view of the file's read-only mapping (held by mapHold_).
    const unsigned char* bytes() const noexcept { return image_; }
    bool isMappedView() const noexcept { return image_ != data_; }
    void setFile(Ref<File> file) { fp_ = std::move(file); }

private:
    // Makes the image the buffer's own copy before a write (the 4000 entry
    // bytes; the 4 bytes after them zero, as a load leaves them).
    void makeOwn() noexcept;

    std::unique_ptr<unsigned char[]> own_;  // the buffer, unless cut from a block
    std::shared_ptr<void> block_;           // the block it was cut from
    unsigned char* data_;
    const unsigned char* image_ = nullptr;
    std::shared_ptr<const void> mapHold_;
    Ref<File> fp_;
    int32_t pageNumber_ = -1;
    bool isDirty_ = false;
};

} // namespace qv
