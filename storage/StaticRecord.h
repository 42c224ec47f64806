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
// Locks: the lock count is an atomic word; lock() and unlock() take no
// mutex and touch no page count. A locked object pins its page by its count
// alone: a page is recycled only when no cursor's reference pins it and
// each of its objects could be marked unbound (markUnbound fails on a
// locked one, and lock() on an unbound one). The process-wide record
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

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qv {

class DataPage;
class ValueList;
class Pager;
class StaticList;

class staticRecord : public record {
public:
    // The record mutex, made on first use.
    static std::mutex& recordMutex();
    static void initStaticRecordClass() { recordMutex(); }

    // An unbound object: no key, no owner, no page, lock count 0.
    staticRecord();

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
    // record again by key. One atomic step on the lock count, no mutex: a
    // reader of the live table locks its find this way.
    bool lock() override;
    // Gives one lock back; the last unpins the page. Nothing when unlocked.
    void unlock() override;
    bool isLocked();
    // lock() under another name: whether the object is bound and now locked.
    bool isConnectedAndLock();
    // The lock count (0 for an object that is not bound).
    uint32_t lockCountHeld() const noexcept {
        uint32_t count = lockCount_.load(std::memory_order_acquire);
        return count & kUnbound ? 0 : count;
    }
    // Marks an unlocked object unbound, so that no lock() takes it again
    // until it is bound anew; false (nothing changed) when it is locked. A
    // page's recycle does this to each object before it unbinds them.
    bool markUnbound() noexcept;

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
    int32_t keyNumber_ = -1;
    int32_t page_ = -1;
    int32_t recNum_ = 0;
    unsigned char* data_ = nullptr;
    DataPage* dataPage_ = nullptr;
    Pager* pager_ = nullptr;
    StaticList* owner_ = nullptr;
    // The lock count, or kUnbound while the object is not bound (spare,
    // or being unbound by a recycle): lock() never takes such an object.
    // The count moves by atomic steps; the object's other fields change
    // only while it is unbound (binding) or in the table's only writer.
    static constexpr uint32_t kUnbound = 0x80000000u;
    std::atomic<uint32_t> lockCount_{kUnbound};
};

} // namespace qv
