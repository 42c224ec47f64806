// Announced pins: a record object locked without a read-modify-write.
//
// A buffer hit used to lock its record object with one compare-exchange
// on the lock count and unlock it with another; on a virtual machine each
// locked instruction costs about twice a whole hash lookup. Instead, each
// thread owns a few slots (one cache line, registered once per thread in a
// process-wide list) and announces the objects it pins there:
//
//   reader                                  recycler
//   slot = record        (plain store)      mark the page's objects unbound
//   compiler barrier                        asymmetric barrier (barrier())
//   record still bound?  (plain load)       scan every slot (snapshot())
//     no: slot = null, fetch again            announced: bind it again, keep
//                                             the page
//
// The barrier (membarrier's private expedited command) makes every running
// thread of the process execute a full fence, so for each reader either its
// slot store is seen by the scan after the barrier, or its load after the
// store sees the mark: never neither. Where the kernel has no membarrier,
// the reader issues the full fence itself (pinFence) and the recycler
// needs none. Under ThreadSanitizer, which knows nothing of membarrier, the
// slot store, the reader's load and the scans are seq_cst atomics, so the
// tool sees the order that the barrier gives the release build.
//
// The barrier interrupts every processor running a thread of ours, so it
// is issued only when another thread noted the table being recycled: each
// thread notes the last two record lists it looked in (noteTable, with a
// full fence when a list is new to it), and a recycle reads the slots of
// only its own thread and of those that noted its list. A list leaving a
// thread's notes has that thread's announcements of its objects turned
// into counts first, so no announcement goes unread.
//
// An unlock of an announced pin is a plain release store of null into the
// thread's own slot. A pin falls back to the atomic lock count when the
// thread's slots are full or it already announces the same object (a
// second pin of one object). A pin is one pin wherever it lives: an unlock
// gives back the thread's own announcement first, else one count, else
// (an object let go by another thread than the one that pinned it) clears
// another thread's slot with a compare-exchange. A thread that ends with
// announced pins turns each into one count before its slots are cleared,
// so an object it handed over stays pinned; its block then serves the next
// new thread.
//
// Blocks are never freed (at most one per thread alive at once), so a scan
// walks them without a lock. Nothing here takes a mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define QV_PINS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_PINS_TSAN 1
#endif
#endif

namespace qv {

class staticRecord;

namespace pins {

constexpr int kSlots = 4;

constexpr int kTables = 2;

struct alignas(64) Block {
    std::atomic<staticRecord*> slot[kSlots];
    // The live tables (record lists) the thread last looked in, each noted
    // with a full fence (noteTable): a recycle needs its barrier, and reads
    // the slots of a block, only when its thread noted one of the tables it
    // changes. Every announced object's table is noted (a table that leaves
    // the notes turns the thread's announcements of it into counts). On a
    // line of their own: the slots' line is written at every pin.
    alignas(64) std::atomic<const void*> tables[kTables];
    // Whether a live thread owns the block (its scans matter to others).
    std::atomic<bool> inUse{false};
    // The entry of tables the next new table replaces (the owner's only).
    uint8_t nextTable = 0;
    Block* next = nullptr;
};

#if QV_PINS_TSAN
// The reader's slot store and its load of the lock count after it; the
// recycler's loads of the slots.
constexpr std::memory_order kAnnounce = std::memory_order_seq_cst;
constexpr std::memory_order kCheck = std::memory_order_seq_cst;
constexpr std::memory_order kScan = std::memory_order_seq_cst;
#else
constexpr std::memory_order kAnnounce = std::memory_order_relaxed;
constexpr std::memory_order kCheck = std::memory_order_acquire;
constexpr std::memory_order kScan = std::memory_order_acquire;
#endif

// The calling thread's block, or nullptr before its first pin (constant
// initialised: read without a thread-local init call).
extern constinit thread_local Block* threadBlock;
// Registers a block for the calling thread (first pin).
Block* registerThread();
inline Block* myBlock() {
    Block* b = threadBlock;
    return b ? b : registerThread();
}

// Whether the asymmetric barrier is registered; until it is (or where the
// kernel lacks it) readers fence themselves.
extern constinit bool barrierReady;
// Orders a reader's slot store before its load of the lock count.
inline void pinFence() noexcept {
#if QV_PINS_TSAN
    // The seq_cst store and load order themselves.
#else
    if (barrierReady) std::atomic_signal_fence(std::memory_order_seq_cst);
    else std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Notes that the thread is about to announce an object of table (a record
// list) before it looks: a table not among the thread's last ones is noted
// with a full fence, so a recycler that does not see the note has its
// changes seen by the look; the table it replaces has the thread's
// announcements of its objects turned into counts first.
void noteNewTable(Block* block, const void* table) noexcept;
inline void noteTable(const void* table) noexcept {
    Block* b = myBlock();
    if (b->tables[0].load(std::memory_order_relaxed) == table || b->tables[1].load(std::memory_order_relaxed) == table) {
        return;
    }
    noteNewTable(b, table);
}
// Whether a block other than the caller's noted table: only then can a
// look of it be in flight that the caller's own order does not cover.
bool othersNoted(const void* table) noexcept;
// The recycler's side: after it, every announcement stored before is seen
// by a scan, and every reader's later load sees the marks made before.
// Needed only when another thread noted a table the recycle changes
// (othersNoted).
void barrier() noexcept;

// The objects announced now by the caller's thread and every thread that
// noted table, added to out (nothing is allocated while no slot is used);
// sortSnapshot sorts them for inSnapshot.
void snapshot(std::vector<staticRecord*>& out, const void* table);
void sortSnapshot(std::vector<staticRecord*>& out);
// Whether p is in a snapshot.
bool inSnapshot(const std::vector<staticRecord*>& snap, const staticRecord* p) noexcept;
// How many slots of all blocks announce p.
uint32_t countAnnounced(const staticRecord* p) noexcept;
// Clears one slot of any block that announces p; false when none does.
bool clearOne(const staticRecord* p) noexcept;
// Clears every slot that announces p (an object that goes).
void clearAll(const staticRecord* p) noexcept;

} // namespace pins
} // namespace qv
