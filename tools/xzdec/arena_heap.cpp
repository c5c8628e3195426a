// boot_heap_alloc / boot_heap_free for host builds of the decoder.
#include "arena_heap.h"

#include "boot_heap.h"

namespace {

constexpr uint32_t kArenaSize = 0x10000;
alignas(8) uint8_t arena[kArenaSize];
uint32_t cursor;
uint32_t limit = kArenaSize;
arena_heap_stats stats;

} // namespace

void arena_heap_reset(uint32_t new_limit)
{
    cursor = 0;
    limit = new_limit < kArenaSize ? new_limit : kArenaSize;
    stats = arena_heap_stats{};
}

arena_heap_stats arena_heap_stats_now()
{
    return stats;
}

extern "C" void *boot_heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    // Rounds up to a multiple of 8: a cursor of 13 puts the block at 16.
    const uint32_t block = (cursor + 7) & ~7u;
    // The first test keeps limit - block from wrapping when rounding passes a limit that is not a
    // multiple of 8.
    if (block > limit || static_cast<uint32_t>(size) > limit - block)
        return nullptr;
    cursor = block + static_cast<uint32_t>(size);
    if (cursor > stats.peak_bytes)
        stats.peak_bytes = cursor;
    ++stats.blocks_taken;
    ++stats.live_blocks;
    return arena + block;
}

extern "C" void boot_heap_free(void *block)
{
    (void)block;
    // Releasing one block reclaims nothing while others are live; the last release rewinds the
    // whole arena.
    if (--stats.live_blocks == 0)
        cursor = 0;
}
