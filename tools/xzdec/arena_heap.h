// A host stand-in for the image's decompressor heap: a 64 KiB bump arena
// like the image's, which also records what the decoder took.
#ifndef ZORUN_TOOLS_XZDEC_ARENA_HEAP_H
#define ZORUN_TOOLS_XZDEC_ARENA_HEAP_H

#include <stdint.h>

struct arena_heap_stats {
    uint32_t peak_bytes;    // highest cursor offset reached
    uint32_t blocks_taken;  // allocations that succeeded
    int32_t live_blocks;    // taken and not yet released
};

// Empties the arena; a following allocation fails once limit bytes are used.
void arena_heap_reset(uint32_t limit = 0x10000);
arena_heap_stats arena_heap_stats_now();

#endif
