#include "sql/StatementArena.h"

#include "sql/AsanPoison.h"

#include <cstdint>
#include <cstdlib>

// Under AddressSanitizer room not handed out, and everything after a reset,
// is poisoned, so a node used after its statement's end is still caught.

namespace qv {

struct StatementArena::Block {
    Block* next;
    size_t size;
};

namespace {
inline char* alignUp(char* p, size_t align) {
    const auto v = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<char*>((v + align - 1) & ~(uintptr_t(align) - 1));
}
constexpr size_t kBlockHeader = (sizeof(void*) * 2 + 15) & ~size_t{15};
constexpr size_t kLargestBlock = size_t{1} << 20;
} // namespace

StatementArena::StatementArena() noexcept : cursor_(inline_), limit_(inline_ + kInlineBytes) {
    QV_POISON(inline_, kInlineBytes);
}

StatementArena::~StatementArena() {
    reset();
    // The arena may stand on the stack: its room goes back clean.
    QV_UNPOISON(inline_, kInlineBytes);
}

void* StatementArena::allocate(size_t size, size_t align, bool withCleanup) {
    // The cleanup record is carved right behind the object, so one bound check
    // serves both.
    const size_t extra = withCleanup ? sizeof(Cleanup) + alignof(Cleanup) : 0;
    char* at = alignUp(cursor_, align);
    if (at + size + extra > limit_) {
        at = static_cast<char*>(allocateSlow(size + extra, align));
    }
    cursor_ = at + size;
    if (withCleanup) {
        char* c = alignUp(cursor_, alignof(Cleanup));
        spareCleanup_ = reinterpret_cast<Cleanup*>(c);
        cursor_ = c + sizeof(Cleanup);
    }
    QV_UNPOISON(at, static_cast<size_t>(cursor_ - at));
    used_ += size;
    return at;
}

void* StatementArena::allocateSlow(size_t size, size_t align) {
    size_t want = nextBlock_;
    while (want < size + align + kBlockHeader) want *= 2;
    if (nextBlock_ < kLargestBlock) nextBlock_ *= 2;
    auto* raw = static_cast<char*>(std::malloc(want));
    if (!raw) throw std::bad_alloc();
    auto* block = reinterpret_cast<Block*>(raw);
    block->next = blocks_;
    block->size = want;
    blocks_ = block;
    cursor_ = raw + kBlockHeader;
    limit_ = raw + want;
    QV_POISON(cursor_, want - kBlockHeader);
    return alignUp(cursor_, align);
}

void StatementArena::noteCleanup(void* object, void (*destroy)(void*)) {
    Cleanup* c = spareCleanup_;
    spareCleanup_ = nullptr;
    c->next = cleanups_;
    c->destroy = destroy;
    c->object = object;
    cleanups_ = c;
}

void StatementArena::reset() noexcept {
    for (Cleanup* c = cleanups_; c;) {
        Cleanup* next = c->next; // the record may stand in a block the object frees nothing of
        c->destroy(c->object);
        c = next;
    }
    cleanups_ = nullptr;
    for (Block* b = blocks_; b;) {
        Block* next = b->next;
        std::free(b);
        b = next;
    }
    blocks_ = nullptr;
    QV_POISON(inline_, kInlineBytes);
    cursor_ = inline_;
    limit_ = inline_ + kInlineBytes;
    nextBlock_ = 2 * kInlineBytes;
    used_ = 0;
}

} // namespace qv
