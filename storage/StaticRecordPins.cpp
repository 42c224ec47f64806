#include "storage/StaticRecordPins.h"

#include "storage/StaticRecord.h"

#include <algorithm>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::pins {
namespace {

// Every block ever made, newest first; pushed, never unlinked or freed.
std::atomic<Block*> blocks{nullptr};

long membarrier(int command) noexcept { return ::syscall(__NR_membarrier, command, 0, 0); }

bool registerBarrier() noexcept {
    long commands = membarrier(MEMBARRIER_CMD_QUERY);
    if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

// A full fence. ThreadSanitizer models no fence: there every access of the
// protocol is a seq_cst atomic, and a seq_cst read-modify-write stands in.
void fullFence() noexcept {
#if QV_PINS_TSAN
    static std::atomic<int> word{0};
    word.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Turns the announcement in slot into a count.
void handOver(std::atomic<staticRecord*>& slot, staticRecord* record) noexcept {
    // The pin becomes a count before the slot clears, so a recycler that no
    // longer sees the slot sees the count. Another thread's unlock may have
    // given this pin back meanwhile (it clears the slot): then the count
    // goes again.
    record->takeOverPin();
    if (!slot.compare_exchange_strong(record, nullptr, std::memory_order_acq_rel)) record->unlock();
}

// Ends the thread's announcements when the thread ends.
struct ThreadEnd {
    Block* block = nullptr;
    ~ThreadEnd() {
        if (!block) return;
        for (auto& slot : block->slot) {
            if (staticRecord* record = slot.load(std::memory_order_acquire)) handOver(slot, record);
        }
        for (auto& table : block->tables) table.store(nullptr, std::memory_order_release);
        threadBlock = nullptr;
        block->inUse.store(false, std::memory_order_release);
    }
};

thread_local ThreadEnd threadEnd;

} // namespace

constinit thread_local Block* threadBlock = nullptr;
constinit bool barrierReady = false;
[[maybe_unused]] const bool barrierRegistered = (barrierReady = registerBarrier());

Block* registerThread() {
    Block* mine = nullptr;
    for (Block* b = blocks.load(std::memory_order_acquire); b && !mine; b = b->next) {
        bool taken = false;
        if (!b->inUse.load(std::memory_order_relaxed) && b->inUse.compare_exchange_strong(taken, true)) mine = b;
    }
    if (!mine) {
        mine = new Block;
        for (auto& slot : mine->slot) slot.store(nullptr, std::memory_order_relaxed);
        for (auto& table : mine->tables) table.store(nullptr, std::memory_order_relaxed);
        mine->inUse.store(true, std::memory_order_relaxed);
        Block* head = blocks.load(std::memory_order_relaxed);
        do {
            mine->next = head;
        } while (!blocks.compare_exchange_weak(head, mine, std::memory_order_acq_rel, std::memory_order_relaxed));
    }
    // The block is seen in use before this thread's first loads.
    fullFence();
    threadEnd.block = mine;
    threadBlock = mine;
    return mine;
}

void noteNewTable(Block* block, const void* table) noexcept {
    auto& entry = block->tables[block->nextTable];
    if (const void* leaving = entry.load(std::memory_order_relaxed)) {
        // A recycle of the leaving table no longer reads these slots.
        for (auto& slot : block->slot) {
            staticRecord* record = slot.load(std::memory_order_acquire);
            if (record && record->ownerObject() == leaving) handOver(slot, record);
        }
    }
    // The note is seen before any load of the look that follows.
    entry.store(table, std::memory_order_seq_cst);
    block->nextTable = static_cast<uint8_t>((block->nextTable + 1) % kTables);
    fullFence();
}

bool othersNoted(const void* table) noexcept {
    const Block* own = threadBlock;
    for (const Block* b = blocks.load(std::memory_order_acquire); b; b = b->next) {
        if (b == own) continue;
        for (const auto& noted : b->tables) {
            if (noted.load(std::memory_order_seq_cst) == table) return true;
        }
    }
    return false;
}

void barrier() noexcept {
    if (barrierReady) membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    else fullFence();
}

void snapshot(std::vector<staticRecord*>& out, const void* table) {
    const Block* own = threadBlock;
    for (const Block* b = blocks.load(std::memory_order_acquire); b; b = b->next) {
        // A block let go is read as well: reading what its thread's end
        // wrote orders that thread's last reads before the recycle.
        if (b != own && b->inUse.load(kScan) && b->tables[0].load(kScan) != table && b->tables[1].load(kScan) != table) {
            continue;
        }
        for (const auto& slot : b->slot) {
            if (staticRecord* record = slot.load(kScan)) out.push_back(record);
        }
    }
}

void sortSnapshot(std::vector<staticRecord*>& out) { std::sort(out.begin(), out.end()); }

bool inSnapshot(const std::vector<staticRecord*>& snap, const staticRecord* p) noexcept {
    return std::binary_search(snap.begin(), snap.end(), p,
                              [](const staticRecord* a, const staticRecord* b) { return a < b; });
}

uint32_t countAnnounced(const staticRecord* p) noexcept {
    uint32_t n = 0;
    for (const Block* b = blocks.load(std::memory_order_acquire); b; b = b->next) {
        for (const auto& slot : b->slot) n += slot.load(kScan) == p;
    }
    return n;
}

bool clearOne(const staticRecord* p) noexcept {
    for (Block* b = blocks.load(std::memory_order_acquire); b; b = b->next) {
        for (auto& slot : b->slot) {
            staticRecord* seen = slot.load(kScan);
            if (seen == p && slot.compare_exchange_strong(seen, nullptr, std::memory_order_acq_rel)) return true;
        }
    }
    return false;
}

void clearAll(const staticRecord* p) noexcept {
    while (clearOne(p)) {
    }
}

} // namespace qv::pins
