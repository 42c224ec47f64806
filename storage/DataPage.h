// One 20000-byte slotted page of a table's data file, held in memory.
//
// Layout (docs/formats/data-file.md): bytes 0-3 the slot count n (0-127);
// bytes 4-515 128 slot words: for s < n the offset of record s from the page
// start (0 once deleted), word n the free offset (the first byte not yet
// given out, 516 on a new page), words above n zero; records from byte 516
// on, placed one after another in slot order; bytes 19995-19999 unused. All
// integers are 32-bit signed little-endian, read and written through
// core/Bytes.h. The page does not know record lengths: each stored record's
// header carries its own.
//
// A page is pinned while record objects bound to it are locked (each locked
// object's own locks are its pin, counted or announced by the locking
// thread: a recycle first marks every object of the page unbound, giving up
// at a counted one, then, after the announcements' barrier, binds the
// announced ones again and keeps the page) and while a table cursor
// pins it (a reference); a pinned page is never recycled for another page
// number. The page keeps the list of live record objects
// bound to it (not retained: their pager owns them) so that a recycle or a
// move can unbind them.
//
// Locks: the page mutex guards the object list and is held for a load; it is
// taken after the pager's mutex and the record mutex
// (staticRecord::recordMutex), before the data file's mutex. The reference
// count moves by atomic steps (record objects lock and unlock without a
// mutex), so pinning takes no page mutex; a recycle sets it from 0 to -1 in
// one step only once every object of the page was marked unbound.
#pragma once

#include "core/QVList.h"
#include "core/QVObject.h"
#include "storage/File.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

class Pager;
class StaticList;
class staticRecord;

// The live tables of the owners of a recycle's marked objects, each held
// open (StaticList::holdLiveTable) from the mark, before the barrier, until
// the hold goes, after the unbinding.
class RecycleHold {
public:
    RecycleHold() = default;
    RecycleHold(const RecycleHold&) = delete;
    RecycleHold& operator=(const RecycleHold&) = delete;
    ~RecycleHold();
    // Holds owner's live table, once.
    void hold(StaticList* owner);
    // Whether another thread noted one of the held tables (pins::othersNoted):
    // only then is the barrier needed.
    bool othersLook() const noexcept;
    // The announcements that may be of objects of the held tables (the
    // calling thread's and those of threads that noted one), sorted.
    void snapshot(std::vector<staticRecord*>& out) const;

private:
    // Nearly always one owner: the pager's list.
    StaticList* first_ = nullptr;
    std::vector<StaticList*> more_;
};

class DataPage : public QVObject {
public:
    static constexpr int32_t kPageSize = 20000;
    static constexpr int32_t kSlotWords = 128;
    // Slots a page may use; the word after the last used slot is the free offset.
    static constexpr int32_t kMaxSlots = 127;
    static constexpr int32_t kFirstRecordOffset = 4 + 4 * kSlotWords;  // 516
    static constexpr int32_t kRecordEnd = 19995;                        // first unusable byte
    // The largest record an empty page takes.
    static constexpr int32_t kLargestRecord = kRecordEnd - kFirstRecordOffset - 1;  // 19478

    // A page buffer on the data file, holding no page yet (page number -1),
    // clean, reference count 0.
    explicit DataPage(Ref<File> file);
    // The same over kPageSize zeroed bytes at buffer, inside a block shared
    // with other pages (a bulk fill's): zeroedBlock keeps it until the last
    // of them goes.
    DataPage(Ref<File> file, std::shared_ptr<void> zeroedBlock, unsigned char* buffer);
    ~DataPage() override;
    DataPage(const DataPage&) = delete;
    DataPage& operator=(const DataPage&) = delete;

    // Makes the buffer an empty page n (dirty). The old content is saved
    // first when dirty; false, with the buffer unchanged, when that fails.
    bool initNewPage(int32_t n);
    // Reads page n whole; a page that ends early at the end of the file
    // reads as zeros from there (an empty page when nothing of it is there).
    // The old content is saved first when dirty. False when that save or the
    // read fails, or when checkImage is set and the image is damaged
    // (imageFault; a message log line): the buffer then holds no page (page
    // number -1). Every slot starts undamaged (markDamaged).
    bool loadPage(int32_t n, bool checkImage = true);
    // Writes the 20000 bytes at n x 20000; clean only when that succeeded.
    bool saveChanges();
    // Writes n pages of consecutive page numbers on one file, in order, with
    // one positional write of all their images (the kernel's cache then
    // takes them in large pieces, not a 20000-byte write that straddles its
    // 4 KiB pages each time); each is clean only when the whole run was
    // written. The caller keeps the pages from changing or being reused
    // meanwhile (the bulk writer pins them).
    static bool saveRun(DataPage* const* pages, int32_t n);
    // Binds the buffer to another file, or to none: a page without a file
    // is neither read nor written.
    void setFile(Ref<File> file);

    // Starts loading the lines of page n that finding the record in slot s
    // reads (the slot count, the slot's word) from the file's mapping
    // (File::prefetchMapped), and, when bytesPerSlot is above 0, the two
    // lines where the record would start if the records before it took
    // bytesPerSlot each (records lie in slot order from
    // kFirstRecordOffset): a hint only, a wrong guess costs one line read.
    static void prefetchSlot(const File* file, int32_t n, int32_t slot, int32_t bytesPerSlot = 0) noexcept;
    // The first byte of the record in slot s, or nullptr (with a message log
    // line) when s is not a used slot or its record was deleted.
    unsigned char* findRecord(int32_t slot);
    // Gives out size bytes at the free offset in a new slot; the slot, or -1
    // when the bytes or the slots run out.
    int32_t allocateRecord(int32_t size);
    // Makes the record in slot s size bytes long in place, moving the
    // records after it up when needed (their slots stay, their unlocked
    // record objects are unbound). False when it does not fit, or when a
    // record that would have to move is locked by a reader: the caller then
    // places the record elsewhere.
    bool reallocate(int32_t slot, int32_t size);
    // Zeroes the slot's word; false when it is not a used slot or already 0.
    bool deleteRecord(int32_t slot);

    // Enters / removes a live record object bound to this page.
    void addRecord(staticRecord* record);
    void removeRecord(staticRecord* record);

    // One more reference (a cursor pins the page); nullptr and no change
    // while the page is being recycled.
    DataPage* addReference();
    // One reference less. Giving back a reference
    // never taken is an internal fault: it is reported, asserted in debug
    // builds, and the count stays at 0.
    DataPage* removeReference();
    // The page's pins: its references plus its locked record objects; -1
    // while it is being recycled. An observer (takes the page mutex).
    int32_t referenceCount();
    // Whether a reference pins the page (locked objects left out).
    bool isPinned() const noexcept;

    // Frees the page for another page number: unbinds its unlocked record
    // objects (last first, up to a locked one) into the pager's pool, and
    // answers true, marking the page as being recycled, when none is left.
    // Takes the record mutex, then the page mutex. The three steps below
    // in one, with a barrier of its own (StaticRecordPins.h).
    bool freeRecordObjects(Pager* pager);
    // A recycle in steps, so that one barrier serves several pages (the
    // pager's clock hand). markForRecycle marks the objects unbound, last
    // first, up to one with a counted lock, and answers how many it marked
    // (-1, nothing marked, while a reference pins the page), holding the
    // live table of each marked object's owner in hold. After the
    // barrier (pins::barrier, needed only when another thread may announce
    // pins) and a snapshot of the announcements, unbindMarked unbinds the
    // marked objects into the pager's pool, last first, up to one announced
    // or counted meanwhile, which keeps itself and those before it (bound
    // again); it answers whether no object is left. finishRecycle then marks
    // the page as being recycled, unless a reference came meanwhile. Each
    // takes the record mutex, then the page mutex.
    int32_t markForRecycle(RecycleHold& hold);
    // markForRecycle, then, when no other thread noted a table of the
    // marked objects (no barrier is needed), unbindMarked at once under the
    // same hold of the mutexes, with announced as its snapshot: -1 (a
    // reference pins the page), 0 (nothing marked), 1 (marked: the caller's
    // barrier and unbindMarked follow) or 2 (unbound); for 0 and 2 *empty
    // tells whether no object is left.
    int32_t recycleAtOnce(Pager* pager, RecycleHold& hold, std::vector<staticRecord*>& announced, bool* empty);
    // Whether an object of the page is in a snapshot of the announcements.
    bool holdsAnnounced(const std::vector<staticRecord*>& announced);
    // Takes back the marks of markForRecycle: the page is kept, with every
    // object bound.
    void keepMarked();
    bool unbindMarked(Pager* pager, const std::vector<staticRecord*>& announced);
    bool finishRecycle();

    void setDirty() noexcept { isDirty_.store(true, std::memory_order_release); }
    bool isDirty() const noexcept { return isDirty_.load(std::memory_order_acquire); }
    int32_t pageNumber() const noexcept { return pageNumber_; }

    // The page image, for the stored records bound to it. A clean page read
    // from the file may be a view of the file's read-only mapping: whoever
    // writes into the image (a record's bytes included) first calls
    // makeWritable.
    unsigned char* bytes() noexcept { return image_; }
    const unsigned char* bytes() const noexcept { return image_; }
    // Makes the image the page's own copy (one copy of the mapped bytes the
    // first time), moving the bound record objects' byte pointers with it.
    // The caller is the table's writer; readers never overlap it.
    void makeWritable();
    // Whether the image is a view of the file's mapping (for tests).
    bool isMappedView() const noexcept { return image_ != data_; }
    // The layout's words.
    int32_t slotCount() const noexcept;
    int32_t slotWord(int32_t index) const noexcept;
    int32_t freeOffset() const noexcept { return slotWord(slotCount()); }
    // Why the image cannot be a page of this layout ("slot count", "free
    // offset", "slot word": a slot count above 127, a free offset outside
    // the record area, a record word not ascending or not before the free
    // offset), or nullptr for a sound image.
    const char* imageFault() const noexcept;
    // A record found damaged is never bound; the mark lasts until the
    // buffer holds another page.
    void markDamaged(int32_t slot) noexcept {
        if (slot >= 0 && slot < kSlotWords) damagedSlots_.set(static_cast<size_t>(slot));
    }
    bool isDamaged(int32_t slot) const noexcept {
        return slot >= 0 && slot < kSlotWords && damagedSlots_.test(static_cast<size_t>(slot));
    }
    // Number of live record objects bound to the page.
    uint32_t recordObjectCount();
    // Frees the bound record objects outright; only their pager does this,
    // when it goes.
    void releaseRecordObjects();

private:
    void setSlotCount(int32_t n) noexcept;
    void setSlotWord(int32_t index, int32_t value) noexcept;
    void emptyImage() noexcept;

    // Under DPcontrolLock_ and the record mutex (the writer) or the load.
    void makeWritableLocked();
    // The steps of a recycle, under the record mutex and DPcontrolLock_.
    int32_t markLocked(RecycleHold& hold);
    void unbindLocked(Pager* pager, const std::vector<staticRecord*>& announced);

    // The page's own buffer, and the image served: data_ itself, or the
    // mapped bytes of the page, which mapHold_ keeps valid.
    // storage_ holds the buffer (its own, or a shared block's part).
    std::shared_ptr<void> storage_;
    unsigned char* data_;
    // Whether the buffer still holds the zeros it was made with: the first
    // new page in it needs no clearing.
    bool zeroed_ = true;
    unsigned char* image_ = nullptr;
    std::shared_ptr<const void> mapHold_;
    Ref<File> fp_;
    int32_t pageNumber_ = -1;
    std::bitset<kSlotWords> damagedSlots_;
    std::atomic<int32_t> referenceCount_{0};
    std::atomic<bool> isDirty_{false};
    Ref<QVList> recordList_;
    std::mutex DPcontrolLock_;
};

} // namespace qv
