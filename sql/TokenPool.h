// Memory for tokens: a statement makes one token every few bytes and frees
// them all together, which a general allocator serves poorly (a 1 MB INSERT
// makes a quarter of a million). Tokens are carved from 64 KiB chunks that
// each thread fills in order; a chunk is emptied when the last token carved
// from it is freed, on whatever thread, and kept for reuse (up to 16 MiB for
// the process) or given back to the system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/AsanPoison.h"

namespace qv::tokenpool {

// Room for one object of at most kLargest bytes, 8-byte aligned.
inline constexpr size_t kLargest = 256;
void* allocate(size_t size);
// Gives back what allocate answered; size is the size asked for.
void deallocate(void* p, size_t size) noexcept;

// The chunks tokens are carved from: kChunkSize bytes at a multiple of
// kChunkSize, so a block finds its chunk's header by masking its address.
inline constexpr size_t kChunkSize = 64 * 1024;

// One statement's tokens: the tokenizer takes over the thread's open chunk
// once per statement (not once per token), carves each token, its text
// right after it, with an inline bump of a cursor, and hands the chunk back
// when it goes. Only on the thread that made it.
// The chunk a thread carves from while no statement has it, with what was
// carved from it; plain data, so that taking it and handing it back costs a
// few moves. The thread's record (made at its first carving) closes it when
// the thread ends.
struct OpenChunk {
    enum class Record : uint8_t { None, Alive, Gone };
    void* chunk = nullptr;
    size_t used = 0;
    int64_t allocated = 0;
    Record record = Record::None;
};
extern constinit thread_local OpenChunk openChunk;

class Carving {
public:
    // The largest block a fresh chunk is taken for: a token with the
    // longest quoted text. A larger one is carved only where the open chunk
    // still has room for it.
    static constexpr size_t kLargestCarved = 8192;
    // Without a chunk the cursor stands at the end, so that the first
    // allocation takes one.
    Carving() noexcept
        : chunk_(openChunk.chunk), used_(openChunk.chunk ? openChunk.used : kChunkSize),
          allocated_(openChunk.allocated) {
        openChunk.chunk = nullptr;
    }
    ~Carving() {
        if (!chunk_) return;
        OpenChunk& o = openChunk;
        if (!o.chunk && o.record == OpenChunk::Record::Alive) [[likely]] {
            o.chunk = chunk_;
            o.used = used_;
            o.allocated = allocated_;
            return;
        }
        giveBack();
    }
    Carving(const Carving&) = delete;
    Carving& operator=(const Carving&) = delete;
    // size bytes (at most kLargestCarved) from the open chunk, or a new one.
    void* allocate(size_t size) {
        if (void* p = allocateHere(size)) [[likely]] return p;
        return refill((size + 7) & ~size_t{7});
    }
    // size bytes from the open chunk where they fit in what is left of it
    // (of any size then), else nullptr.
    void* allocateHere(size_t size) noexcept {
        size = (size + 7) & ~size_t{7};
        if (used_ + size > kChunkSize) return nullptr;
        void* p = static_cast<char*>(chunk_) + used_;
        used_ += size;
        ++allocated_;
        return p;
    }

private:
    void* refill(size_t size);
    void giveBack() noexcept;
    void* chunk_ = nullptr;
    size_t used_ = 0;
    int64_t allocated_ = 0;
};

// Frees many blocks at once, on any thread: a token list going gives back
// the tokens it alone held through one of these, which counts the blocks of
// one chunk in a row and settles the chunk with one atomic step (at the
// next chunk and when it goes), where deallocate would first find the
// thread's own record of frees for every block.
class Release {
public:
    Release() = default;
    ~Release() { settle(); }
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    // size is what was carved or allocated (the part kept poisoned).
    void freed(void* p, size_t size) noexcept {
        QV_POISON(p, size);
        void* chunk = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{kChunkSize} - 1));
        if (chunk != chunk_) [[unlikely]] {
            settle();
            chunk_ = chunk;
        }
        ++pending_;
    }

private:
    // By value, so that the counting stays in registers.
    static void settle(void* chunk, int64_t count) noexcept;
    void settle() noexcept {
        if (chunk_) settle(chunk_, pending_);
        chunk_ = nullptr;
        pending_ = 0;
    }
    void* chunk_ = nullptr;
    int64_t pending_ = 0;
};

} // namespace qv::tokenpool
