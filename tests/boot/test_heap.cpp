// The decompressor's bump heap: alignment, exhaustion that sticks until
// everything is released, and the all-at-once give-back.
#include <gtest/gtest.h>

#include <stdint.h>

#include "boot/unpack.h"
#include "boot_heap.h"

namespace {

// Aligned to 8 so that the expected block addresses can be written as fixed offsets from the
// arena.
alignas(8) uint8_t arena[64];

uint32_t addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A fresh heap over [start, start + size), as boot_unpack_kernel sets it up
// after the zero-initialised data was cleared.
void fresh_heap(uint32_t start, uint32_t size)
{
    boot_heap_start = start;
    boot_heap_end = start + size;
    // A cursor of 0 marks a heap not yet used: the first request then begins at boot_heap_start.
    boot_heap_cursor = 0;
    boot_heap_live_blocks = 0;
}

TEST(BootHeap, ZeroBytesOnAFreshHeapGiveTheAlignedStartAndCountABlock)
{
    // One byte past a multiple of 8, so the first block is rounded up to offset 8.
    fresh_heap(addr(arena) + 1, 32);
    void *p = boot_heap_alloc(0);
    EXPECT_EQ(addr(p), addr(arena) + 8);
    EXPECT_EQ(boot_heap_live_blocks, 1);
}

TEST(BootHeap, NegativeRequestFailsAndChangesNothing)
{
    fresh_heap(addr(arena), 32);
    EXPECT_EQ(boot_heap_alloc(-1), nullptr);
    // Still 0 rather than the heap's start: a negative size is refused before the cursor is set
    // up.
    EXPECT_EQ(boot_heap_cursor, 0u);
    EXPECT_EQ(boot_heap_live_blocks, 0);
}

TEST(BootHeap, BlockEndingAtHeapEndFailsAndTheHeapStaysExhausted)
{
    fresh_heap(addr(arena), 16);
    EXPECT_EQ(boot_heap_alloc(16), nullptr);
    EXPECT_EQ(boot_heap_cursor, boot_heap_end) << "the cursor is stored even on failure";
    EXPECT_EQ(boot_heap_alloc(1), nullptr) << "later requests fail too";
    EXPECT_EQ(boot_heap_live_blocks, 0);

    fresh_heap(addr(arena), 16);
    // Ends at offset 15, one below the heap's end; 16 bytes would reach the end itself, which
    // counts as exhausted.
    void *p = boot_heap_alloc(15);
    EXPECT_EQ(addr(p), addr(arena));
    EXPECT_EQ(boot_heap_live_blocks, 1);
}

TEST(BootHeap, HeapEndOfZeroNeverFails)
{
    fresh_heap(0xfffffff0u, 0x10);  // end wraps to 0
    EXPECT_NE(boot_heap_alloc(8), nullptr);
    // The first block ends at 0xfffffff8, so this one runs past 2^32. The pointers are only
    // compared with null, never dereferenced.
    EXPECT_NE(boot_heap_alloc(0x1000), nullptr);
}

TEST(BootHeap, BlocksAreAlignedAndMemoryReturnsOnlyWhenAllAreReleased)
{
    fresh_heap(addr(arena), sizeof arena);
    void *a = boot_heap_alloc(3);
    void *b = boot_heap_alloc(5);
    void *c = boot_heap_alloc(9);
    ASSERT_TRUE(a && b && c);
    // Three bytes end at offset 3, rounded up to 8; five more end at 13, rounded up to 16.
    EXPECT_EQ(addr(b), addr(a) + 8);
    EXPECT_EQ(addr(c), addr(b) + 8);
    EXPECT_EQ(boot_heap_live_blocks, 3);

    uint32_t cursor = boot_heap_cursor;
    // Released out of order: only the count matters, and it reaches 0 with the third release.
    boot_heap_free(c);
    boot_heap_free(a);
    EXPECT_EQ(boot_heap_cursor, cursor) << "after two releases the cursor has not moved";
    boot_heap_free(b);
    EXPECT_EQ(boot_heap_cursor, boot_heap_start);
    EXPECT_EQ(boot_heap_live_blocks, 0);
    EXPECT_EQ(boot_heap_alloc(1), a) << "the next block starts over";
}

} // namespace
