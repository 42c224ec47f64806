#include "sql/TokenPool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "sql/AsanPoison.h"

namespace qv::tokenpool {
namespace {

constexpr size_t kAlign = 8;

// A chunk's live count starts at kOpen while its thread still carves from it,
// so that frees on any thread cannot bring it to zero early. Allocations are
// counted by the owning thread alone and settled when it moves on; the
// chunk is freed by whoever brings the count to zero.
constexpr int64_t kOpen = int64_t{1} << 40;

struct alignas(64) Header {
    std::atomic<int64_t> live;
};
constexpr size_t kFirst = (sizeof(Header) + kAlign - 1) & ~(kAlign - 1);

struct Carver;
thread_local Carver* tlsCarver = nullptr;
void freeChunk(Header* h);

void settle(Header* h, int64_t amount) {
    if (h->live.fetch_sub(amount, std::memory_order_acq_rel) == amount) freeChunk(h);
}

// Emptied chunks are kept for reuse, up to kSpareChunks for the process
// (16 MiB), so that a steady stream of statements, large ones included, does
// not take fresh pages from the system for every statement and give them
// back after it.
constexpr size_t kSpareChunks = 256;

struct Spares {
    std::mutex lock;
    void* chunks[kSpareChunks];
    size_t count = 0;
};

// Never destroyed: tokens may still be freed while the process exits.
Spares& spares() {
    static Spares* s = new Spares();
    return *s;
}

void* takeChunk() {
    {
        Spares& s = spares();
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.count > 0) return s.chunks[--s.count];
    }
    void* block = std::aligned_alloc(kChunkSize, kChunkSize);
    if (!block) throw std::bad_alloc();
    return block;
}

void freeChunk(Header* h) {
    QV_UNPOISON(h, kChunkSize);
    h->~Header();
    {
        Spares& s = spares();
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.count < kSpareChunks) {
            s.chunks[s.count++] = h;
            return;
        }
    }
    std::free(h);
}

// Each thread carves from one chunk at a time. Frees into one chunk are
// counted locally while they come in a row (a list is freed in the order it
// was made) and settled with one atomic step when another chunk's turn comes
// or the thread ends.
struct Carver {
    Header* freeing = nullptr;
    int64_t pending = 0;

    Carver() {
        tlsCarver = this;
        openChunk.record = OpenChunk::Record::Alive;
    }
    ~Carver() {
        tlsCarver = nullptr; // later frees on this thread settle one by one
        openChunk.record = OpenChunk::Record::Gone;
        flush();
        close();
    }

    static void close() {
        OpenChunk& o = openChunk;
        if (!o.chunk) return;
        auto* h = static_cast<Header*>(o.chunk);
        o.chunk = nullptr;
        settle(h, kOpen - o.allocated);
    }
    static void open() {
        OpenChunk& o = openChunk;
        auto* h = new (takeChunk()) Header{};
        h->live.store(kOpen, std::memory_order_relaxed);
        o.chunk = h;
        o.used = kFirst;
        o.allocated = 0;
    }
    void flush() {
        if (!freeing) return;
        Header* h = freeing;
        const int64_t n = pending;
        freeing = nullptr;
        pending = 0;
        settle(h, n);
    }
    void freed(Header* h) {
        if (h != freeing) {
            flush();
            freeing = h;
        }
        ++pending;
    }
};

thread_local Carver carver;

void* carve(size_t size) {
    // The thread's record first: it closes the open chunk when the thread ends.
    [[maybe_unused]] Carver& record = carver;
    OpenChunk& o = openChunk;
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (!o.chunk || o.used + size > kChunkSize) {
        Carver::close();
        Carver::open();
    }
    char* p = static_cast<char*>(o.chunk) + o.used;
    o.used += size;
    ++o.allocated;
    return p;
}

} // namespace

void* allocate(size_t size) {
    if (size > kLargest) throw std::bad_alloc();
    return carve(size);
}

void deallocate(void* p, size_t size) noexcept {
    if (!p) return;
    QV_POISON(p, size);
    auto* h = reinterpret_cast<Header*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kChunkSize} - 1));
    if (Carver* c = tlsCarver) {
        c->freed(h);
    } else {
        settle(h, 1);
    }
}

static_assert(Carving::kLargestCarved + kFirst <= kChunkSize);

constinit thread_local OpenChunk openChunk{};

void Carving::giveBack() noexcept {
    OpenChunk& o = openChunk;
    if (o.record == OpenChunk::Record::None) {
        // The thread's first statement: make the record that closes the
        // chunk when the thread ends, then keep it open as usual.
        [[maybe_unused]] Carver& record = carver;
    }
    if (!o.chunk && o.record == OpenChunk::Record::Alive) {
        o.chunk = chunk_;
        o.used = used_;
        o.allocated = allocated_;
        return;
    }
    // The thread opened a chunk of its own meanwhile, or is ending: this one
    // is done.
    tokenpool::settle(static_cast<Header*>(chunk_), kOpen - allocated_);
}

void* Carving::refill(size_t size) {
    if (size > kLargestCarved) throw std::bad_alloc();
    if (chunk_) tokenpool::settle(static_cast<Header*>(chunk_), kOpen - allocated_);
    chunk_ = nullptr;
    auto* h = new (takeChunk()) Header{};
    h->live.store(kOpen, std::memory_order_relaxed);
    chunk_ = h;
    used_ = kFirst + size;
    allocated_ = 1;
    return reinterpret_cast<char*>(h) + kFirst;
}

void Release::settle(void* chunk, int64_t count) noexcept {
    tokenpool::settle(static_cast<Header*>(chunk), count);
}

} // namespace qv::tokenpool
