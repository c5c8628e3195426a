/*
 * Where RAM starts, as the boot loader's device tree describes it.
 *
 * Runs on the raw road before the address table is adjusted: it reads only
 * its arguments, its stack, read-only data and the tree (through libfdt),
 * and never writes the tree.
 */
#ifndef ZORUN_BOOT_MEM_START_H
#define ZORUN_BOOT_MEM_START_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The lowest usable RAM start the tree at `tree` describes, raised to a
 * multiple of 2 MiB; default_start when the tree says nothing usable or,
 * without a usable range, when a bank holds default_start. The kernel goes
 * to the result + 0x8000. */
uint32_t boot_mem_start_from_dtb(uint32_t default_start, const void *tree);

/* The root node's property `name` as a cell count: its first cell, or 1
 * when the root or the property is missing or the property is shorter than
 * one cell. */
uint32_t boot_root_cells(const void *tree, const char *name);

/* A value of `count` big-endian cells: two cells form a 64-bit value (high
 * word first); any other count reads the first cell alone. */
uint64_t boot_read_cells(const void *cells, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
