// A stored row bound to its bytes inside a buffered data page.
//
// A record object is fetched by record key through the table's record list
// and comes back locked. A locked object pins its data page in the buffer,
// so its bytes stay valid until it is unlocked; every caller unlocks what it
// fetched, and never locks an object again after letting it go: the object
// may since have been unbound (its page recycled, its record moved or
// deleted) and handed to another record. Fetch again by key instead.
//
// States: spare (in its pager's pool, lock count 0), bound and unlocked (in
// its page's object list and, usually, the record list's live table), bound
// and locked (holding one reference on its page). The pager owns every
// object it made, spare or bound.
//
// Locks: a lock is announced in a slot of the locking thread
// (StaticRecordPins.h: a plain store and a check, no read-modify-write), or,
// when the thread's slots are full or already announce the object, one
// step of the atomic lock count; lock() and unlock() take no mutex and
// touch no page count. A locked object pins its page by its locks alone: a
// page is recycled only when no cursor's reference pins it and each of its
// objects could be marked unbound (markUnbound fails on a counted one, and
// the recycle binds an announced one again after its barrier; lock() fails
// on an unbound one). The process-wide record
// mutex serialises the structural changes (a recycle, a move of a locked
// record); it is taken inside the record list's and the pager's mutexes and
// before a page's mutex.
//
// Writes run under the table's write lock: a new record is built from a
// value list and placed (addInformation), rewritten in place or moved when a
// text grows (updateUsing), or removed (deleteRecord), keeping the column
// indexes and the change hooks up to date. Every refusal (a record larger
// than a page holds, a value a unique index already holds) happens before
// anything is placed or any index is touched, and is the statement's error:
// a typed "ERROR" message to the list's client.
//
// Stored record layout: docs/formats/stored-record.md.
#pragma once

#include "storage/Record.h"
#include "storage/StaticRecordPins.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qv {

class DataPage;
class ValueList;
class Pager;
class StaticList;

class alignas(64) staticRecord final : public record {
public:
    // The record mutex, made on first use.
    static std::mutex& recordMutex();
    static void initStaticRecordClass() { recordMutex(); }

    // An unbound object: no key, no owner, no page, lock count 0.
    staticRecord();
    // Clears every thread's announcement of the object.
    ~staticRecord() override;

    void setKeyNumber(int32_t key) noexcept { keyNumber_ = key; }
    // The record key; -1 until the record list gives one.
    int32_t keyNumber() const noexcept { return keyNumber_; }
    void setOwner(StaticList* owner) noexcept { owner_ = owner; }
    StaticList* ownerObject() const noexcept { return owner_; }
    void setPager(Pager* pager) noexcept { pager_ = pager; }
    Pager* pager() const noexcept { return pager_; }
    // The record address: slot and data page number (-1 when unbound).
    int32_t recordNumber() const noexcept { return recNum_; }
    int32_t pageNumber() const noexcept { return page_; }
    Table* tableObject() const noexcept { return atable_; }
    // The stored record's first byte (its header) and its page.
    unsigned char* data() const noexcept { return data_; }
    DataPage* dataPage() const noexcept { return dataPage_; }

    // Takes one lock, which pins the page. False when the object is
    // unbound or its page is being recycled: the caller must fetch the
    // record again by key. An announcement in the thread's slots, or one
    // atomic step on the lock count; no mutex: a reader of the live table
    // locks its find this way.
    bool lock() override { return isConnectedAndLock(); }
    // Gives one lock back, the thread's own announcement first; the last
    // unpins the page. Nothing when unlocked. A lock may be given back by
    // another thread than the one that took it.
    void unlock() override {
        if (pins::Block* block = pins::threadBlock) {
#pragma GCC unroll 8
            for (auto& slot : block->slot) {
                if (slot.load(std::memory_order_relaxed) == this) {
                    // The reads of the record come before the slot is free.
                    slot.store(nullptr, std::memory_order_release);
                    return;
                }
            }
        }
        unlockCounted();
    }
    bool isLocked();
    // lock() under another name: whether the object is bound and now locked.
    bool isConnectedAndLock() {
        // An announced pin (StaticRecordPins.h): the thread's own slot, then
        // the check that the object is still bound, with no
        // read-modify-write. A recycle marks before its barrier and scans
        // the slots after it, so it either sees this slot or this load sees
        // its mark.
        // An object of no record list is announced nowhere: a recycle reads
        // only the slots of threads that noted the object's table.
        std::atomic<staticRecord*>* open = owner_ ? openSlot() : nullptr;
        if (!open) return lockCounted();
        pins::noteTable(owner_);
        open->store(this, pins::kAnnounce);
        pins::pinFence();
        if (lockCount_.load(pins::kCheck) & kUnbound) {
            open->store(nullptr, std::memory_order_release);
            return false;
        }
        return true;
    }
    // Announces a lock in the thread's slots without reading the object:
    // for a find that the live table's sequence count confirms after it
    // (StaticList::findRecord, which noted its table first: pins::noteTable;
    // a recycle holds that count open across its barrier), never on its
    // own. False, nothing announced, when the slots are full or announce the
    // object already (then lock()).
    bool announce() noexcept {
        std::atomic<staticRecord*>* open = openSlot();
        if (!open) return false;
        open->store(this, pins::kAnnounce);
        pins::pinFence();
        return true;
    }
    // The locks held: counted ones and announcements in every thread's
    // slots (0 for an object that is not bound). An observer: it walks
    // every thread's slots.
    uint32_t lockCountHeld() const noexcept;
    // Marks an object with no counted lock unbound, so that no lock()
    // takes it again until it is bound anew; false (nothing changed) when
    // a counted lock holds it. A page's recycle does this to each object
    // before its barrier, then binds again those a thread announced
    // (bindAgain) and unbinds the others.
    bool markUnbound() noexcept;
    // Whether the object is marked unbound with no lock counted since (a
    // thread that ended turned its announcement into a count).
    bool stillUnbound() const noexcept;
    // Takes back the mark of markUnbound; counted locks stay.
    void bindAgain() noexcept;
    // One counted lock for an announced one of a thread that ends.
    void takeOverPin() noexcept;

    // Binds the object to the record bytes at slot of page, for owner and
    // table, and enters it in the page's object list. When it was already
    // bound for this owner (its record moved), its lock moves its page
    // reference along, it leaves the old page's list and the record list
    // learns the new address. Answers this.
    staticRecord* focusOnData(unsigned char* bytes, int32_t slot, DataPage* page, StaticList* owner, Table* table);
    // The object itself (the pager's fetch is Pager::staticRecordFrom).
    staticRecord* staticRecordFrom(int32_t, int32_t, QVObject*) noexcept { return this; }

    // Builds a record of the first n columns of the list's table from the
    // list (a column not given gets its NULL sentinel; "_timestamp" the
    // list's time stamp when above 0; a NULL "_version" 1), places it on
    // the pager's newest page, gives it its key and enters it in every
    // index, then runs the insert hook. The object has its pager and owner
    // and no binding. nullptr, with nothing placed, when refused.
    staticRecord* addInformation(int32_t n, ValueList* list);
    // Whether the row the list describes (its values over old's, or alone
    // when old is nullptr) fits a data page; false with the statement's
    // "Row too large" error. Lets a change be refused before it is queued.
    static bool fitsPage(Table* table, ValueList* list, const record* old);
    // The stored image of a new row of the first n columns of types, laid
    // out as addInformation lays it out (values[i] nullptr: the column's
    // NULL sentinel; a NULL "_version" 1), written to out, which has room
    // for DataPage::kLargestRecord bytes. Answers its size, or -1 with
    // nothing written when it is larger than a page holds. For bulk builds
    // of a table no statement sees yet (no hooks, indexes or time stamp).
    static int32_t newRowImage(const char* types, int32_t n, const unsigned char* const* values, unsigned char* out);
    // Applies an update: the list's given columns replace theirs, the rest
    // stay; a text that grows moves the values after it and may move the
    // record (its key stays). "_version" rises by one (a NULL one becomes
    // 1). nullptr, with the row and its indexes untouched, when refused.
    staticRecord* updateUsing(ValueList* list);
    // Deletes the record: delete hook, out of every index, every lock given
    // back, its slot and key freed, the object back in its pager's pool.
    // The caller holds it locked or at least bound.
    staticRecord* deleteRecord(ValueList* list);

    // Reads the header lengths and offsets again, after the record's header
    // was written in place.
    void takeLayout() noexcept;
    // The page's image moved from oldImage to newImage (a mapped view made
    // the page's own copy): the byte pointers follow.
    void pageImageMoved(const unsigned char* oldImage, unsigned char* newImage) noexcept;

    // Unbinds the object: it leaves the record list's live table, loses its
    // owner, page and locks, and goes into the pool of pager (its own pager
    // when nullptr). The caller has taken it out of its page's object list,
    // and holds the record mutex or is the table's only writer. Answers this.
    staticRecord* disconnect(Pager* pager);

private:
    // A free slot of the thread's, or nullptr when none is free or one
    // announces the object already (a second pin is counted).
    std::atomic<staticRecord*>* openSlot() noexcept {
        pins::Block* block = pins::myBlock();
        std::atomic<staticRecord*>* open = nullptr;
#pragma GCC unroll 8
        for (auto& slot : block->slot) {
            staticRecord* held = slot.load(std::memory_order_relaxed);
            if (held == this) return nullptr;
            if (!held && !open) open = &slot;
        }
        return open;
    }
    // The counted forms, when the thread's slots cannot announce a lock.
    bool lockCounted();
    void unlockCounted();

    // The counted locks, with kUnbound set while the object is not bound
    // (spare, or being unbound by a recycle): lock() never takes such an
    // object. The count moves by atomic steps; the object's other fields
    // change only while it is unbound (binding) or in the table's only
    // writer. Announced locks are not in it. First of the fields, so that
    // a hit reads it and the value area's pointers from one cache line (the
    // object is line-aligned).
    static constexpr uint32_t kUnbound = 0x80000000u;
    std::atomic<uint32_t> lockCount_{kUnbound};
    int32_t keyNumber_ = -1;
    int32_t page_ = -1;
    int32_t recNum_ = 0;
    unsigned char* data_ = nullptr;
    DataPage* dataPage_ = nullptr;
    Pager* pager_ = nullptr;
    StaticList* owner_ = nullptr;
};

} // namespace qv
