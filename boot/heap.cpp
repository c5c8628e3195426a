// boot_heap: a bump heap over the 64 KiB above the decompressor's stack.
// The XZ decoder takes its three blocks from it and gives them back at
// once; memory returns only when every block has been released.
#include "boot_heap.h"
#include "unpack.h"

extern "C" {

uint32_t boot_heap_start;
uint32_t boot_heap_end;
uint32_t boot_heap_cursor;      // 0: not used yet, read as heap start
int32_t boot_heap_live_blocks;

void *boot_heap_alloc(int32_t size)
{
    if (size < 0)
        return nullptr;
    uint32_t base = boot_heap_cursor ? boot_heap_cursor : boot_heap_start;
    uint32_t block = (base + 7) & ~7u;
    // Stored even when the request fails: a heap that ran out stays out
    // until everything has been released.
    boot_heap_cursor = block + static_cast<uint32_t>(size);
    if (boot_heap_cursor > boot_heap_end - 1)
        return nullptr;
    boot_heap_live_blocks++;
    return reinterpret_cast<void *>(block);
}

void boot_heap_free(void *)
{
    if (--boot_heap_live_blocks == 0)
        boot_heap_cursor = boot_heap_start;
}

}
