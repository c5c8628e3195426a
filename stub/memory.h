/*
 * Memory from the firmware: the memory map, page blocks, configuration
 * tables, and the kernel's place. Every address and size is a u32; the
 * firmware gets u64 addresses with a high word of 0; memory is counted in
 * 4 KiB pages, sizes rounded up.
 */
#ifndef ZORUN_STUB_MEMORY_H
#define ZORUN_STUB_MEMORY_H

#include <stdint.h>

#include "stub_tables.h"
#include "uefi/uefi.h"

/* The kernel's place. The block searched is the reservation and one
 * alignment more, so that a 2 MiB-aligned kernel_base always leaves the
 * reservation inside it: 34 MiB for every kernel that fits in 32 MiB. */
constexpr uint32_t STUB_KERNEL_ALIGNMENT = 0x200000;     /* kernel_base */
constexpr uint32_t STUB_KERNEL_BASE_SLACK = 0x3000;      /* round down at most this */
constexpr uint32_t STUB_KERNEL_RESERVE_OFFSET = 0x3000;  /* reservation from kernel_base */
constexpr uint32_t STUB_KERNEL_RESERVE_MIN = 0x2000000;  /* 32 MiB kept at least */
constexpr uint32_t STUB_KERNEL_IMAGE_OFFSET = 0x8000;    /* kernel from kernel_base */
/* Descriptors of room beyond the size the firmware first reports. */
constexpr uint32_t STUB_MEMORY_MAP_SLACK = 32;

/* The pages for size bytes: size rounded up to whole pages (no bytes, no
 * pages; the top page counts whole). */
inline uint32_t stub_pages_for(uint32_t size) {
  return size / EFI_PAGE_SIZE + ((size & (EFI_PAGE_SIZE - 1)) != 0);
}

/* The kernel as the image carries it: its unpacked size (the payload's
 * size word) and the size of its zero-initialised data, which follows it
 * in RAM (the extension table's word). */
struct stub_kernel_extent {
  uint32_t image_size;
  uint32_t bss_size;
};

extern "C" {

/* The firmware's map in a pool record (ACPI-reclaim and installed as the
 * boot memory-map table when install is true, else loader data). */
EFI_STATUS stub_fetch_memory_map(stub_memory_map **out, bool install);

/* The firmware's map read again into a fetched record, over its whole
 * buffer. */
EFI_STATUS stub_memory_map_read(stub_memory_map *map);

/* A loader-data page block of size bytes lying wholly at or below max. */
EFI_STATUS stub_alloc_pages_below(uint32_t size, uint32_t *address, uint32_t max);

/* Gives back the pages for size bytes at address; a size of 0 does nothing. */
void stub_free_pages(uint32_t size, uint32_t address);

/* The VendorTable of the first configuration table with this GUID, or null. */
void *stub_find_config_table(EFI_GUID guid);

/* A loader-data block of size bytes from the first free region, in map
 * order, that holds it at the alignment and not below minimum. */
EFI_STATUS stub_alloc_pages_first_fit(uint32_t size, uint32_t alignment, uint32_t *address,
                                      uint32_t minimum);

/* Reserves the kernel's place: 32 MiB from kernel_base + 0x3000, or what
 * the kernel and its zero-initialised data need from there (the kernel
 * starting 0x5000 into it) rounded up to 2 MiB when that is more. Depends
 * only on the memory map and the kernel's extent; the four outputs are
 * written on success. */
EFI_STATUS stub_place_kernel_image(stub_kernel_extent kernel, uint32_t *image_address,
                                   uint32_t *image_size, uint32_t *reserve_address,
                                   uint32_t *reserve_size);

/* The running image's kernel extent: the size word read a byte at a time
 * (it need not be aligned), the zero-initialised size from the extension
 * table. */
stub_kernel_extent stub_read_kernel_extent(void);

/* Keeps the decompressor's heap, which lies beyond the image's pages and
 * is used after boot services end, clear of everything the firmware may
 * still hand out: its pages are taken as loader data ([*address, *address
 * + *size) on success), or, when someone holds them already, accepted with
 * *size = 0 only when the firmware's boot-services data covers them all
 * (dead once boot services end, and writable). Otherwise
 * EFI_OUT_OF_RESOURCES is returned, nothing taken and nothing printed: the
 * heap cannot stay where it is. */
EFI_STATUS stub_reserve_heap(uint32_t *address, uint32_t *size);

/* Copies the running image into a block of its own that holds its whole
 * extent, from its first byte to the heap limit (loaded bytes, then room
 * for the zero-initialised data, the stack and the heap), so that the heap
 * lies in memory the image holds. The block is loader code, wholly below
 * 4 GiB, wherever the firmware places it; only the loaded bytes are
 * copied. On success [*address, *address + *size) is the block, to be
 * given back with stub_free_pages; otherwise the firmware's status is
 * returned, nothing taken and nothing printed. */
EFI_STATUS stub_copy_image_with_heap(uint32_t *address, uint32_t *size);

/* The running addresses of the image's first byte, of the end of its
 * loaded bytes, of its stack end (the heap's start) and of the heap's end
 * (the image finds them relative to the program counter; host tests supply
 * their own). */
uint32_t stub_image_start(void);
uint32_t stub_image_loaded_end(void);
uint32_t stub_image_stack_end(void);
uint32_t stub_image_heap_limit(void);
/* The running addresses of the payload's unpacked-size word and of the
 * extension table (found the same way). */
uint32_t stub_image_kernel_size_word(void);
uint32_t stub_image_extension_table(void);

/* Copies an image into a block of its own (not used by the boot flow). */
EFI_STATUS stub_move_image_low(uint32_t *image_address, uint32_t image_size,
                               uint32_t allocation_size, uint32_t preferred_address,
                               uint32_t alignment, uint32_t minimum);
}

#endif
