/*
 * The decompressor's bump heap: the XZ decoder's only source of memory.
 * In the image these live in boot/heap.cpp; host tests may provide their own.
 */
#ifndef ZORUN_BOOT_HEAP_H
#define ZORUN_BOOT_HEAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block of size bytes aligned to 8, or null (also for a negative size). */
void *boot_heap_alloc(int32_t size);
/* Releases a block; memory comes back once every block is released. */
void boot_heap_free(void *block);

#ifdef __cplusplus
}
#endif

#endif
