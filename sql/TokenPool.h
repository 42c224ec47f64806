// Memory for tokens: a statement makes one token every few bytes and frees
// them all together, which a general allocator serves poorly (a 1 MB INSERT
// makes a quarter of a million). Tokens are carved from 64 KiB chunks that
// each thread fills in order; a chunk is emptied when the last token carved
// from it is freed, on whatever thread, and kept for reuse (up to 16 MiB for
// the process) or given back to the system.
#pragma once

#include <cstddef>

namespace qv::tokenpool {

// Room for one object of at most kLargest bytes, 8-byte aligned.
inline constexpr size_t kLargest = 256;
void* allocate(size_t size);
// Gives back what allocate answered; size is the size asked for.
void deallocate(void* p, size_t size) noexcept;

} // namespace qv::tokenpool
