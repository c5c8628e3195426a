/*
 * Leaving boot services on a final memory map, and the runtime regions'
 * virtual addresses. Between the final map's fetch and ExitBootServices
 * nothing allocates, frees or prints.
 */
#ifndef ZORUN_STUB_EXIT_H
#define ZORUN_STUB_EXIT_H

#include <stdint.h>

#include "stub_tables.h"
#include "uefi/uefi.h"

/* The first virtual address given to a runtime region. */
constexpr uint64_t STUB_RUNTIME_VIRTUAL_BASE = 0x20000000;

struct stub_exit_context {
  stub_memory_map *final_map;
  void *runtime_regions; /* descriptor copies; none under novamap */
  uint32_t runtime_count;
  void *tree;
  /* Bytes the runtime-region buffer holds: the map's size when it was
   * taken. A final map with more runtime descriptors than that keeps its
   * runtime regions at their physical addresses (runtime_physical set),
   * and no virtual map is given to the firmware. */
  uint32_t runtime_capacity;
  uint32_t runtime_physical;
};

typedef EFI_STATUS (*stub_exit_callback_fn)(stub_memory_map *map, void *context);

extern "C" {

/* *buffer_size receives the buffer's size in bytes. */
EFI_STATUS stub_runtime_regions_alloc(void **buffer, uint32_t *descriptor_size,
                                      uint32_t *descriptor_version, uint32_t *buffer_size);
void stub_runtime_regions_build(void *first_descriptor, uint32_t map_size,
                                uint32_t descriptor_size, void *buffer, uint32_t *count);
/* After a refused SetVirtualAddressMap: every runtime descriptor of the
 * final map says it has no virtual address (all ones). */
void stub_runtime_regions_forget(stub_memory_map *map);
EFI_STATUS stub_exit_callback(stub_memory_map *map, void *context);
EFI_STATUS stub_leave_boot_services(EFI_HANDLE image_handle, void *context,
                                    stub_exit_callback_fn callback);
}

#endif
