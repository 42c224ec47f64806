// Memory for the objects of one statement: expression trees, their value
// lists and fill-in lists, sub-query nodes.
//
// A statement makes dozens of small objects while it is parsed and drops them
// all when it ends, on the executor's thread, on every statement's path. The
// arena carves them in order from blocks (the first block stands inside the
// arena itself, so a short expression costs no allocation at all) and frees
// everything in one step: destroy() or reset() runs the destructors of the
// objects made, newest first, and gives the blocks back.
//
// An arena belongs to one thread at a time and has no lock. Objects made here
// must never be freed one by one (never release() a node made here): they
// live exactly as long as the arena's current statement.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace qv {

class StatementArena {
public:
    // Bytes of the block that stands inside the arena.
    static constexpr size_t kInlineBytes = 4096;

    StatementArena() noexcept;
    ~StatementArena();
    StatementArena(const StatementArena&) = delete;
    StatementArena& operator=(const StatementArena&) = delete;

    // A new T in the arena; its destructor runs when the arena is reset.
    template <class T, class... Args>
    T* make(Args&&... args) {
        void* where = allocate(sizeof(T), alignof(T), !std::is_trivially_destructible_v<T>);
        T* object = ::new (where) T(std::forward<Args>(args)...);
        if constexpr (!std::is_trivially_destructible_v<T>) {
            noteCleanup(where, [](void* p) { static_cast<T*>(p)->~T(); });
        }
        return object;
    }

    // Raw room of size bytes at the given alignment (at most 16).
    void* allocate(size_t size, size_t align) { return allocate(size, align, false); }

    // Destroys every object made (newest first) and frees every block but the
    // inline one: the arena is ready for the next statement.
    void reset() noexcept;

    // Bytes handed out since the last reset (for tests and tuning).
    size_t bytesUsed() const noexcept { return used_; }

private:
    struct Block;
    struct Cleanup {
        Cleanup* next;
        void (*destroy)(void*);
        void* object;
    };

    void* allocate(size_t size, size_t align, bool withCleanup);
    void* allocateSlow(size_t size, size_t align);
    void noteCleanup(void* object, void (*destroy)(void*));

    char* cursor_;
    char* limit_;
    Block* blocks_ = nullptr;       // blocks taken from the system, newest first
    Cleanup* cleanups_ = nullptr;   // newest first
    Cleanup* spareCleanup_ = nullptr; // room reserved by allocate for noteCleanup
    size_t nextBlock_ = 2 * kInlineBytes;
    size_t used_ = 0;
    alignas(16) char inline_[kInlineBytes];
};

} // namespace qv
