/*
 * Memory from the firmware: the memory map record, page blocks, the
 * configuration-table lookup and the kernel's place.
 */
#include "stub/memory.h"

#include <string.h>

#include "image_layout.h"
#include "stub/log.h"
#include "stub/system_table.h"

namespace {

constexpr uint32_t page_mask = EFI_PAGE_SIZE - 1;

EFI_MEMORY_DESCRIPTOR *descriptor_at(stub_memory_map *map, uint32_t index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors + index * map->desc_size);
}

/* The descriptors of a fetched map; a stride that cannot hold a
 * descriptor (0 would also divide by zero, which halts) makes the map
 * unreadable, so it counts as empty. */
uint32_t descriptor_count(const stub_memory_map *map) {
  return map->desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) ? map->map_size / map->desc_size : 0;
}

uint64_t descriptor_end(const EFI_MEMORY_DESCRIPTOR *d) {
  return d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
}

/* Memory the heap may share: dead once boot services end, nothing handed
 * to the kernel can lie in it, and writable where the decompressor runs
 * under the firmware's mapping. Only the firmware's boot-services data
 * qualifies: the stub never allocates it, so none of its records or
 * blocks can land there. Code does not, although it is dead too: the
 * firmware may map an image's code read-only (edk2 does so for the code
 * of the shell and of its drivers), and the decoder's first writes would
 * fault there. Loader data and ACPI-reclaim memory, which the stub does
 * allocate, never qualify. */
bool dead_after_boot_services(uint32_t type) { return type == EfiBootServicesData; }

/* Whether such memory covers every byte of [start, end) and no other
 * descriptor touches it. A byte that no descriptor covers is no memory the
 * image may count on: it may lie past the end of RAM. */
bool range_dead_after_boot_services(uint64_t start, uint64_t end) {
  stub_memory_map *map = nullptr;
  if (stub_fetch_memory_map(&map, false) != EFI_SUCCESS) {
    return false;
  }
  const uint32_t count = descriptor_count(map);
  bool dead = true;
  for (uint32_t i = 0; dead && i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map, i);
    if (d->PhysicalStart < end && start < descriptor_end(d)) {
      dead = dead_after_boot_services(d->Type);
    }
  }
  /* Covered from the start up: each round moves past one descriptor. */
  for (uint64_t covered = start; dead && covered < end;) {
    dead = false;
    for (uint32_t i = 0; i < count; i++) {
      const EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map, i);
      if (d->PhysicalStart <= covered && covered < descriptor_end(d)) {
        covered = descriptor_end(d);
        dead = true;
        break;
      }
    }
  }
  stub_boot_services()->FreePool(map);
  return dead;
}

}  // namespace

extern "C" EFI_STATUS stub_fetch_memory_map(stub_memory_map **out, bool install) {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  UINTN size = 0, key = 0, desc_size = 0;
  UINT32 desc_ver = 0;
  if (bs->GetMemoryMap(&size, nullptr, &key, &desc_size, &desc_ver) != EFI_BUFFER_TOO_SMALL) {
    return EFI_LOAD_ERROR;
  }

  /* Room for the map to grow between this probe and the fetch: the
   * record's own allocation and the table's installation may both split a
   * region. */
  const uint32_t buff_size = size + STUB_MEMORY_MAP_SLACK * desc_size;
  stub_memory_map *map = nullptr;
  EFI_STATUS status =
      bs->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                       offsetof(stub_memory_map, descriptors) + buff_size,
                       reinterpret_cast<VOID **>(&map));
  if (status != EFI_SUCCESS) {
    return status;
  }
  if (install) {
    status = bs->InstallConfigurationTable(&STUB_MEMORY_MAP_TABLE_GUID, map);
    if (status != EFI_SUCCESS) {
      bs->FreePool(map);
      return status;
    }
  }

  map->buff_size = buff_size;
  status = stub_memory_map_read(map);
  if (status != EFI_SUCCESS) {
    if (install) {
      bs->InstallConfigurationTable(&STUB_MEMORY_MAP_TABLE_GUID, nullptr);
    }
    bs->FreePool(map);
    return status;
  }
  *out = map;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS stub_memory_map_read(stub_memory_map *map) {
  /* The firmware writes straight into the record. */
  map->map_size = map->buff_size;
  return stub_boot_services()->GetMemoryMap(
      &map->map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors), &map->map_key,
      &map->desc_size, &map->desc_ver);
}

extern "C" EFI_STATUS stub_alloc_pages_below(uint32_t size, uint32_t *address, uint32_t max) {
  /* The highest address the block may reach: a page that starts at a
   * 4 KiB-aligned max would end above it. */
  const uint32_t top = ((max + 1) & ~page_mask) - 1;
  EFI_PHYSICAL_ADDRESS memory = top;
  const EFI_STATUS status = stub_boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                                                stub_pages_for(size), &memory);
  if (status == EFI_SUCCESS) {
    *address = static_cast<uint32_t>(memory);
  }
  return status;
}

extern "C" void stub_free_pages(uint32_t size, uint32_t address) {
  if (size == 0) {
    return;
  }
  stub_boot_services()->FreePages(address, stub_pages_for(size));
}

extern "C" void *stub_find_config_table(EFI_GUID guid) {
  const EFI_SYSTEM_TABLE *st = stub_system_table;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &entry = st->ConfigurationTable[i];
    if (memcmp(&entry.VendorGuid, &guid, sizeof guid) == 0) {
      return entry.VendorTable;
    }
  }
  return nullptr;
}

extern "C" EFI_STATUS stub_alloc_pages_first_fit(uint32_t size, uint32_t alignment,
                                                 uint32_t *address, uint32_t minimum) {
  stub_memory_map *map = nullptr;
  EFI_STATUS status = stub_fetch_memory_map(&map, false);
  if (status != EFI_SUCCESS) {
    return status;
  }

  const uint32_t pages = stub_pages_for(size);
  const uint64_t rounded = uint64_t{pages} * EFI_PAGE_SIZE;
  if (alignment < EFI_PAGE_SIZE) {
    alignment = EFI_PAGE_SIZE;
  }

  /* An unreadable map ends the search with nothing found. */
  const uint32_t count = descriptor_count(map);
  status = EFI_NOT_FOUND;
  for (uint32_t i = 0; i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map, i);
    if (d->Type != EfiConventionalMemory || (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) ||
        d->NumberOfPages < pages) {
      continue;
    }
    uint64_t start = d->PhysicalStart > minimum ? d->PhysicalStart : uint64_t{minimum};
    start = ((start - 1) | (uint64_t{alignment} - 1)) + 1;
    const uint64_t region_end = descriptor_end(d);
    /* Every caller needs a block below 4 GiB: one that would end above it
     * is not a fit. */
    if (start + rounded > region_end || start + rounded > (uint64_t{1} << 32)) {
      continue;
    }
    EFI_PHYSICAL_ADDRESS at = start;
    if (stub_boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at) ==
        EFI_SUCCESS) {
      *address = static_cast<uint32_t>(start);
      status = EFI_SUCCESS;
      break;
    }
  }

  stub_boot_services()->FreePool(map);
  return status;
}

extern "C" EFI_STATUS stub_reserve_heap(uint32_t *address, uint32_t *size) {
  /* From the first page boundary beyond the image's own pages (its stack
   * end) to the end of the heap's last page; in 64 bits, so that a heap
   * that would run past 4 GiB is refused, not wrapped. */
  const uint32_t stack_end = stub_image_stack_end();
  const uint64_t limit = uint64_t{stack_end} + (stub_image_heap_limit() - stack_end);
  const uint64_t start = (uint64_t{stack_end} + page_mask) & ~uint64_t{page_mask};
  const uint64_t end = (limit + page_mask) & ~uint64_t{page_mask};
  const bool addressable = end <= uint64_t{1} << 32;

  EFI_PHYSICAL_ADDRESS at = start;
  const UINTN pages = static_cast<UINTN>((end - start) >> EFI_PAGE_SHIFT);
  if (addressable && stub_boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages,
                                                         &at) == EFI_SUCCESS) {
    *address = static_cast<uint32_t>(start);
    *size = static_cast<uint32_t>(end - start);
    return EFI_SUCCESS;
  }
  /* Taken already (or not all free): harmless only when what lies there
   * is dead once boot services end. */
  if (addressable && range_dead_after_boot_services(start, end)) {
    *address = static_cast<uint32_t>(start);
    *size = 0;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

extern "C" EFI_STATUS stub_copy_image_with_heap(uint32_t *address, uint32_t *size) {
  /* In 32 bits: an extent that runs past 4 GiB where the image lies now
   * still has its size. */
  const uint32_t start = stub_image_start();
  const uint32_t extent = stub_image_heap_limit() - start;
  /* Where the firmware chooses, as it placed the image (edk2: at the top
   * of memory), not by the first-fit search: that search, from the lowest
   * free memory, finds the kernel's place next, and a copy in its way
   * would push the kernel's base up. Loader code: the copy is this
   * application's code, and runs. */
  EFI_PHYSICAL_ADDRESS at = 0xffffffff;
  const EFI_STATUS status = stub_boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderCode,
                                                                stub_pages_for(extent), &at);
  if (status != EFI_SUCCESS) {
    return status;
  }
  const uint32_t block = static_cast<uint32_t>(at);
  /* The zero-initialised data is cleared by the decompressor itself; the
   * stack and the heap need nothing. */
  memcpy(reinterpret_cast<void *>(block), reinterpret_cast<const void *>(start),
         stub_image_loaded_end() - start);
  *address = block;
  *size = extent;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS stub_place_kernel_image(stub_kernel_extent kernel, uint32_t *image_address,
                                              uint32_t *image_size, uint32_t *reserve_address,
                                              uint32_t *reserve_size) {
  /* The reservation holds the 0x5000 bytes below the kernel address (the
   * decompressor's section table, when it builds one), the kernel and its
   * zero-initialised data. In 64 bits: a size word near 4 GiB must not wrap
   * to a small reservation. */
  const uint64_t needed = uint64_t{STUB_KERNEL_IMAGE_OFFSET - STUB_KERNEL_RESERVE_OFFSET} +
                          kernel.image_size + kernel.bss_size;
  const uint64_t aligned =
      (needed + STUB_KERNEL_ALIGNMENT - 1) & ~uint64_t{STUB_KERNEL_ALIGNMENT - 1};
  const uint64_t wanted = aligned > STUB_KERNEL_RESERVE_MIN ? aligned : STUB_KERNEL_RESERVE_MIN;
  const uint64_t wanted_block = wanted + STUB_KERNEL_ALIGNMENT;

  /* A block that cannot lie below 4 GiB is one no region yields. */
  uint32_t block = 0;
  const EFI_STATUS status =
      wanted_block > UINT32_MAX
          ? EFI_NOT_FOUND
          : stub_alloc_pages_first_fit(static_cast<uint32_t>(wanted_block), EFI_PAGE_SIZE, &block,
                                       0);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }
  const uint32_t reserve_bytes = static_cast<uint32_t>(wanted);
  const uint32_t block_bytes = static_cast<uint32_t>(wanted_block);

  uint32_t kernel_base;
  if ((block & (STUB_KERNEL_ALIGNMENT - 1)) <= STUB_KERNEL_BASE_SLACK) {
    kernel_base = block & ~(STUB_KERNEL_ALIGNMENT - 1);
  } else {
    kernel_base = (block + STUB_KERNEL_ALIGNMENT - 1) & ~(STUB_KERNEL_ALIGNMENT - 1);
    stub_log(STUB_LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", block,
             kernel_base);
  }

  /* The reservation never starts below the block: the 12 KiB between
   * kernel_base and it are not the kernel's, and the kernel itself starts
   * 20 KiB into the reservation. It ends at least a page before the block
   * does, which may be at 4 GiB: the tail is counted from the block. */
  const uint32_t reserve = kernel_base + STUB_KERNEL_RESERVE_OFFSET;
  *reserve_address = reserve;
  *reserve_size = reserve_bytes;

  EFI_BOOT_SERVICES *bs = stub_boot_services();
  if (reserve > block) {
    bs->FreePages(block, (reserve - block) / EFI_PAGE_SIZE);
  }
  const uint32_t kept = reserve - block + reserve_bytes;
  bs->FreePages(block + kept, (block_bytes - kept) / EFI_PAGE_SIZE);

  *image_address = kernel_base + STUB_KERNEL_IMAGE_OFFSET;
  *image_size = 0;
  stub_log(STUB_LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_address,
           reserve);
  return EFI_SUCCESS;
}

extern "C" stub_kernel_extent stub_read_kernel_extent(void) {
  const uint8_t *word = reinterpret_cast<const uint8_t *>(stub_image_kernel_size_word());
  const uint32_t *table = reinterpret_cast<const uint32_t *>(stub_image_extension_table());
  stub_kernel_extent kernel;
  kernel.image_size = uint32_t{word[0]} | uint32_t{word[1]} << 8 | uint32_t{word[2]} << 16 |
                      uint32_t{word[3]} << 24;
  kernel.bss_size = table[BOOT_EXT_KERNEL_BSS_WORD];
  return kernel;
}

extern "C" EFI_STATUS stub_move_image_low(uint32_t *image_address, uint32_t image_size,
                                          uint32_t allocation_size, uint32_t preferred_address,
                                          uint32_t alignment, uint32_t minimum) {
  if (image_address == nullptr || image_size == 0 || image_size > allocation_size) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PHYSICAL_ADDRESS at = preferred_address;
  uint32_t block = preferred_address;
  if (stub_boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                          stub_pages_for(allocation_size), &at) != EFI_SUCCESS) {
    const EFI_STATUS status =
        stub_alloc_pages_first_fit(allocation_size, alignment, &block, minimum);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(reinterpret_cast<void *>(block), reinterpret_cast<const void *>(*image_address),
         image_size);
  *image_address = block;
  return EFI_SUCCESS;
}
