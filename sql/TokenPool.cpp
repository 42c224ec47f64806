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
    Header* chunk = nullptr;
    size_t used = 0;
    int64_t allocated = 0;
    Header* freeing = nullptr;
    int64_t pending = 0;

    Carver() { tlsCarver = this; }
    ~Carver() {
        tlsCarver = nullptr; // later frees on this thread settle one by one
        flush();
        close();
    }

    void close() {
        if (!chunk) return;
        Header* h = chunk;
        chunk = nullptr;
        settle(h, kOpen - allocated);
    }
    void open() {
        chunk = new (takeChunk()) Header{};
        chunk->live.store(kOpen, std::memory_order_relaxed);
        used = kFirst;
        allocated = 0;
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

void* carve(Carver& c, size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (!c.chunk || c.used + size > kChunkSize) {
        c.close();
        c.open();
    }
    char* p = reinterpret_cast<char*>(c.chunk) + c.used;
    c.used += size;
    ++c.allocated;
    return p;
}

} // namespace

void* allocate(size_t size) {
    if (size > kLargest) throw std::bad_alloc();
    return carve(carver, size);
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

Carving::Carving() noexcept {
    Carver& c = carver;
    chunk_ = c.chunk;
    used_ = c.used;
    allocated_ = c.allocated;
    c.chunk = nullptr;
}

Carving::~Carving() {
    if (!chunk_) return;
    Carver& c = carver;
    if (!c.chunk) {
        c.chunk = static_cast<Header*>(chunk_);
        c.used = used_;
        c.allocated = allocated_;
        return;
    }
    // The thread opened a chunk of its own meanwhile: this one is done.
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
