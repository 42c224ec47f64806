// The chunked memory that tokens come from.
#include "sql/TokenNumbers.h"
#include "sql/TokenPool.h"
#include "sql/XQToken.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qv {
namespace {

// Takes blocks and tokens from the pool and checks their alignment, their separate storage, the
// refusal of sizes above kLargest and the poisoning of released memory.
TEST(TokenPool, BlocksAreDistinctAlignedAndWritable) {
    std::vector<void*> blocks;
    for (int i = 0; i < 5000; ++i) { // several chunks' worth
        const size_t size = 8 + static_cast<size_t>(i % 5) * 40;
        void* p = tokenpool::allocate(size);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        std::memset(p, i & 0xFF, size);
        blocks.push_back(p);
    }
    // Read back only after all fills, so an overlap with a later block shows as a changed byte,
    // unless the two indexes differ by a multiple of 256.
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(*static_cast<unsigned char*>(blocks[i]), i & 0xFF);
    }
    // Given back out of order and on another thread.
    std::thread([&] {
        // Works the size out again from the index, so it matches the one allocated: i = 7 gives 8
        // + 2 * 40 = 88.
        for (size_t i = blocks.size(); i-- > 0;) tokenpool::deallocate(blocks[i], 8 + (i % 5) * 40);
    }).join();
}

TEST(TokenPool, RefusesWhatDoesNotFit) {
    EXPECT_THROW(tokenpool::allocate(tokenpool::kLargest + 1), std::bad_alloc);
    tokenpool::deallocate(nullptr, 8);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(TokenPool, FreedTokensAreMarkedUnusable) {
    XQToken* t = XQToken::createToken(tok::Label, "x", 0);
    void* at = t;
    EXPECT_EQ(__asan_address_is_poisoned(at), 0);
    t->release();
    EXPECT_NE(__asan_address_is_poisoned(at), 0);
}
#endif

} // namespace
} // namespace qv
