/*
 * Leaving boot services on a final memory map, and the runtime regions'
 * virtual addresses.
 *
 * The final map is only final if nothing allocates, frees or prints
 * between its fetch and ExitBootServices, so everything the callback
 * writes is prepared before: the runtime-region buffer (taken while the
 * tree is built) and the tree's four memory-map placeholders, whose sizes
 * match the values written over them.
 */
#include "stub/exit.h"

#include <libfdt.h>
#include <string.h>

#include "stub/memory.h"
#include "stub/options.h"
#include "stub/pci.h"
#include "stub/system_table.h"
#include "stub/tree.h"

namespace {

/* Runtime regions get 64 KiB granules, or 2 MiB blocks where a region is
 * one (aligned and at least that long), so that the kernel can map them
 * with its largest pages. */
constexpr uint64_t granule_64k = 0x10000;
constexpr uint64_t block_2m = 0x200000;

EFI_MEMORY_DESCRIPTOR *descriptor(uint8_t *first, uint32_t offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(first + offset);
}

bool is_runtime(const EFI_MEMORY_DESCRIPTOR *d) { return (d->Attribute & EFI_MEMORY_RUNTIME) != 0; }

uint64_t round_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

/* Visits every runtime descriptor of a map, in map order. A stride of 0
 * would never leave the first descriptor: such a map has none. */
template <typename Visit>
void for_each_runtime(uint8_t *first, uint32_t map_size, uint32_t descriptor_size, Visit visit) {
  if (descriptor_size == 0) {
    return;
  }
  for (uint32_t offset = 0; offset < map_size; offset += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR *d = descriptor(first, offset);
    if (is_runtime(d)) {
      visit(d);
    }
  }
}

/* Every runtime descriptor first gets VirtualStart = PhysicalStart; with
 * assign, it then gets its place in the virtual space from
 * STUB_RUNTIME_VIRTUAL_BASE up and a copy in the buffer. */
void build_regions(uint8_t *first, uint32_t map_size, uint32_t descriptor_size, uint8_t *buffer,
                   uint32_t *count, bool assign) {
  *count = 0;
  uint64_t base = STUB_RUNTIME_VIRTUAL_BASE;
  for_each_runtime(first, map_size, descriptor_size, [&](EFI_MEMORY_DESCRIPTOR *d) {
    d->VirtualStart = d->PhysicalStart;
    if (!assign) {
      return;
    }
    const uint64_t in_granule = d->PhysicalStart & (granule_64k - 1);
    const uint64_t size = (d->NumberOfPages << EFI_PAGE_SHIFT) + in_granule;
    if ((d->PhysicalStart & (block_2m - 1)) == 0 && size >= block_2m) {
      base = round_up(base, block_2m);
    } else {
      base = round_up(base, granule_64k);
    }
    d->VirtualStart = base + in_granule;
    base += size;
    memcpy(buffer + *count * descriptor_size, d, descriptor_size);
    ++*count;
  });
}

/* Bytes the copies of the map's runtime descriptors take. */
uint64_t runtime_bytes(uint8_t *first, uint32_t map_size, uint32_t descriptor_size) {
  uint64_t bytes = 0;
  for_each_runtime(first, map_size, descriptor_size,
                   [&](EFI_MEMORY_DESCRIPTOR *) { bytes += descriptor_size; });
  return bytes;
}

EFI_STATUS set_inplace_u32(void *tree, int node, const char *name, uint32_t value) {
  const fdt32_t be = cpu_to_fdt32(value);
  return fdt_setprop_inplace(tree, node, name, &be, sizeof be) == 0 ? EFI_SUCCESS
                                                                   : EFI_LOAD_ERROR;
}

}  // namespace

extern "C" EFI_STATUS stub_runtime_regions_alloc(void **buffer, uint32_t *descriptor_size,
                                                 uint32_t *descriptor_version,
                                                 uint32_t *buffer_size) {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  UINTN size = 0, key = 0;
  if (bs->GetMemoryMap(&size, nullptr, &key, descriptor_size, descriptor_version) !=
      EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }
  const EFI_STATUS status = bs->AllocatePool(EfiLoaderData, size, buffer);
  if (status == EFI_SUCCESS) {
    *buffer_size = size;
  }
  return status;
}

extern "C" void stub_runtime_regions_build(void *first_descriptor, uint32_t map_size,
                                           uint32_t descriptor_size, void *buffer,
                                           uint32_t *count) {
  build_regions(static_cast<uint8_t *>(first_descriptor), map_size, descriptor_size,
                static_cast<uint8_t *>(buffer), count, !stub_opt_novamap);
}

extern "C" void stub_runtime_regions_forget(stub_memory_map *map) {
  for_each_runtime(map->descriptors, map->map_size, map->desc_size,
                   [](EFI_MEMORY_DESCRIPTOR *d) { d->VirtualStart = ~uint64_t{0}; });
}

extern "C" EFI_STATUS stub_exit_callback(stub_memory_map *map, void *context) {
  stub_exit_context *ctx = static_cast<stub_exit_context *>(context);
  ctx->final_map = map;
  /* The buffer was sized by the map of its time; a final map with more
   * runtime descriptors than it holds would be copied past its end. Such
   * regions stay where they are, as under novamap, and the firmware keeps
   * running them at their physical addresses. */
  ctx->runtime_physical = 0;
  if (!stub_opt_novamap &&
      runtime_bytes(map->descriptors, map->map_size, map->desc_size) > ctx->runtime_capacity) {
    ctx->runtime_physical = 1;
    build_regions(map->descriptors, map->map_size, map->desc_size, nullptr, &ctx->runtime_count,
                  false);
  } else {
    stub_runtime_regions_build(map->descriptors, map->map_size, map->desc_size,
                               ctx->runtime_regions, &ctx->runtime_count);
  }

  void *tree = ctx->tree;
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) {
    return EFI_LOAD_ERROR;
  }
  const fdt64_t start = cpu_to_fdt64(reinterpret_cast<uintptr_t>(map->descriptors));
  if (fdt_setprop_inplace(tree, chosen, STUB_CHOSEN_MMAP_START, &start, sizeof start) != 0) {
    return EFI_LOAD_ERROR;
  }
  EFI_STATUS status = set_inplace_u32(tree, chosen, STUB_CHOSEN_MMAP_SIZE, map->map_size);
  if (status == EFI_SUCCESS) {
    status = set_inplace_u32(tree, chosen, STUB_CHOSEN_MMAP_DESC_SIZE, map->desc_size);
  }
  if (status == EFI_SUCCESS) {
    status = set_inplace_u32(tree, chosen, STUB_CHOSEN_MMAP_DESC_VER, map->desc_ver);
  }
  return status;
}

extern "C" EFI_STATUS stub_leave_boot_services(EFI_HANDLE image_handle, void *context,
                                               stub_exit_callback_fn callback) {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  if (stub_opt_disable_pci_dma) {
    stub_quiesce_pci_dma();
  }

  stub_memory_map *map = nullptr;
  EFI_STATUS status = stub_fetch_memory_map(&map, true);
  if (status != EFI_SUCCESS) {
    return status;
  }
  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    bs->InstallConfigurationTable(&STUB_MEMORY_MAP_TABLE_GUID, nullptr);
    bs->FreePool(map);
    return status;
  }

  status = bs->ExitBootServices(image_handle, map->map_key);
  if (status != EFI_INVALID_PARAMETER) {
    return status;
  }

  /* The map changed after its fetch (an event, a timer): fetch it again
   * into the record already installed, and try once more. */
  status = stub_memory_map_read(map);
  if (status != EFI_SUCCESS) {
    return status;
  }
  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    return status;
  }
  return bs->ExitBootServices(image_handle, map->map_key);
}
