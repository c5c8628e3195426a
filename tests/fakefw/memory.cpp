/*
 * The fake's memory: a map of typed regions in map order, page allocation
 * that splits and merges regions in place (so map order is kept and a
 * give-back restores the map), pool blocks from the host heap, and map keys
 * that change with every change of the map.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services.h"

namespace fakefw {

namespace {

// Services calls for pages, pool, the memory map and leaving boot services work on the current
// Firmware's map_ and pool_. Tests lay out regions with add_region or add_region_at; AllocatePages
// then finds room, and retype_range carves the range out and rejoins what it can. GetMemoryMap
// hands out the current key and ExitBootServices accepts no other, so the map has to be read after
// its last change. A service that gets past its injected failure ends through leave with the
// status it returns.
constexpr uint64_t four_gib = 1ull << 32;
constexpr uint8_t fresh_pool_fill = 0xcc; /* pool memory is never cleared */
constexpr uint8_t freed_pool_fill = 0xdd;
constexpr uint8_t descriptor_padding_fill = 0x5a;

// Callers may ask for the defined types except conventional, persistent and unaccepted memory, and
// for values from 0x70000000 up, which UEFI leaves to OEMs and OS loaders. Values from
// EfiMaxMemoryType up to there are refused.
bool valid_allocation_type(uint32_t type) {
  return (type < EfiMaxMemoryType && type != EfiConventionalMemory &&
          type != EfiPersistentMemory && type != EfiUnacceptedMemoryType) ||
         type >= 0x70000000u;
}

bool is_free(const Region &r) { return r.type == EfiConventionalMemory && !r.allocated; }

uint64_t end_of(const Region &r) { return r.start + r.pages * page_bytes; }

}  // namespace

void Firmware::clear_map() {
  map_.clear();
  map_changed();
}

// The offset counts from arena_base_, must be page aligned and must leave the whole region inside
// the arena. Anything else is a mistake in the test's setup, so it aborts instead of returning a
// status.
uint64_t Firmware::add_region(uint32_t type, uint32_t arena_offset, uint64_t pages,
                              uint64_t attribute, uint64_t virtual_start) {
  if ((arena_offset & (page_bytes - 1)) != 0 ||
      arena_offset + pages * page_bytes > options_.arena_bytes) {
    std::fprintf(stderr, "fakefw: region outside the arena\n");
    std::abort();
  }
  return add_region_entry(
      {type, arena_base_ + uint64_t{arena_offset}, pages, attribute, virtual_start, false, 0});
}

// Takes an absolute address and skips the arena check, so a region may even lie above 4 GiB, where
// AllocatePages gives nothing out.
uint64_t Firmware::add_region_at(uint32_t type, uint64_t start, uint64_t pages,
                                 uint64_t attribute, uint64_t virtual_start) {
  return add_region_entry({type, start, pages, attribute, virtual_start, false, 0});
}

uint64_t Firmware::add_region_entry(Region region) {
  for (const Region &r : map_) {
    // Ranges are half-open: a region may start exactly where another ends.
    if (region.start < end_of(r) && r.start < end_of(region)) {
      std::fprintf(stderr, "fakefw: overlapping regions in the test's map\n");
      std::abort();
    }
  }
  // Pieces split off later copy this number, which is how merge_neighbours tells them from an
  // adjacent region the test added separately.
  region.origin = next_origin_++;
  map_.push_back(region);
  map_changed();
  return region.start;
}

Holdings Firmware::holdings() const {
  Holdings h;
  for (const Region &r : map_) {
    if (r.allocated) {
      // One entry per region, not per call: two adjacent allocations of one type cut from the same
      // origin have merged and show up as a single block.
      h.pages.push_back({r.start, r.pages, r.type});
    }
  }
  // The map is in the order regions were added, not by address, so sorting gives a stable order to
  // compare.
  std::sort(h.pages.begin(), h.pages.end(),
            [](const PageBlock &a, const PageBlock &b) { return a.start < b.start; });
  for (const auto &entry : pool_) {
    h.pool.push_back(entry.second);
  }
  for (const EFI_CONFIGURATION_TABLE &t : tables_) {
    h.tables.push_back({t.VendorGuid, t.VendorTable});
  }
  return h;
}

uint64_t Firmware::pages_held() const {
  uint64_t pages = 0;
  for (const Region &r : map_) {
    if (r.allocated) {
      pages += r.pages;
    }
  }
  return pages;
}

// Finds the one region that holds the whole range, or -1. A range that crosses from one region
// into the next gives -1 even if both are free.
int Firmware::region_index(uint64_t start, uint64_t pages) const {
  const uint64_t end = start + pages * page_bytes;
  for (size_t i = 0; i < map_.size(); i++) {
    if (start >= map_[i].start && end <= end_of(map_[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

/* Addresses the fake hands out stay below 4 GiB: host memory is 32-bit. */
bool Firmware::find_free_range(EFI_ALLOCATE_TYPE type, uint64_t pages, uint64_t *start) const {
  const uint64_t bytes = pages * page_bytes;
  uint64_t limit = four_gib;
  // On input *start is the highest address the block may use, inclusive. With 4 KiB pages,
  // 0x1fffff gives a limit of 0x200000, while 0x1ffffe rounds down to 0x1ff000. Larger maxima keep
  // the 4 GiB limit.
  if (type == AllocateMaxAddress && *start < four_gib - 1) {
    limit = (*start + 1) & ~(page_bytes - 1);
  }
  bool found = false;
  uint64_t best = 0;
  for (const Region &r : map_) {
    if (!is_free(r)) {
      continue;
    }
    const uint64_t top = end_of(r) < limit ? end_of(r) : limit;
    // Tested before the subtraction below, which would otherwise give a start below the region. It
    // also drops regions that begin above the limit.
    if (top < r.start + bytes) {
      continue;
    }
    const uint64_t candidate = top - bytes; /* highest first, as firmware tends to */
    if (!found || candidate > best) {
      best = candidate;
      found = true;
    }
  }
  if (found) {
    *start = best;
  }
  return found;
}

// Replaces one region by up to three: the untouched head, the retyped middle and the untouched
// tail. Taking the top 4 pages of 16 at 0x100000 leaves a 12-page head and a middle at 0x10c000,
// with no tail. The range must lie inside map_[index].
void Firmware::retype_range(size_t index, uint64_t start, uint64_t pages, uint32_t type,
                            bool allocated) {
  // A copy, since the erase below would invalidate a reference while the pieces still need the old
  // bounds.
  const Region whole = map_[index];
  std::vector<Region> pieces;
  if (start > whole.start) {
    Region head = whole;
    head.pages = (start - whole.start) / page_bytes;
    pieces.push_back(head);
  }
  Region middle = whole;
  middle.start = start;
  middle.pages = pages;
  middle.type = type;
  middle.allocated = allocated;
  middle.virtual_start = 0;
  pieces.push_back(middle);
  const uint64_t end = start + pages * page_bytes;
  if (end < end_of(whole)) {
    Region tail = whole;
    tail.start = end;
    tail.pages = (end_of(whole) - end) / page_bytes;
    pieces.push_back(tail);
  }
  // The pieces go back at the same index, which keeps the map order.
  map_.erase(map_.begin() + static_cast<long>(index));
  map_.insert(map_.begin() + static_cast<long>(index), pieces.begin(), pieces.end());
  merge_neighbours();
  map_changed();
}

void Firmware::merge_neighbours() {
  for (size_t i = 1; i < map_.size();) {
    Region &a = map_[i - 1];
    const Region &b = map_[i];
    /* Only pieces of one region the test added grow back together, so the
     * test's own descriptors stay as it made them. */
    if (a.origin == b.origin && a.type == b.type && a.allocated == b.allocated &&
        end_of(a) == b.start) {
      // Growing a in place and leaving i alone lets the larger region be compared with its next
      // neighbour, so head, middle and tail can all join in one pass. b is not to be used after
      // the erase.
      a.pages += b.pages;
      map_.erase(map_.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
}

EFI_STATUS Services::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                   UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::AllocatePages,
      {type, memory_type, pages, memory ? *memory : 0});
  // An injected failure returns before the arguments are looked at, so nothing in the map changes.
  if (call.fail) {
    return call.status;
  }
  if (type >= MaxAllocateType || !valid_allocation_type(memory_type) || memory == nullptr ||
      pages == 0) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  uint64_t start = *memory;
  if (type == AllocateAddress) {
    // An unaligned address takes the same -1 path as a range outside the map. The index is tested
    // first below, so map_ is not indexed with -1.
    const int index = (start & (page_bytes - 1)) ? -1 : fw.region_index(start, pages);
    if (index < 0 || !is_free(fw.map_[index]) || start + pages * page_bytes > four_gib) {
      return fw.leave(call, EFI_NOT_FOUND);
    }
  } else if (!fw.find_free_range(type, pages, &start)) {
    return fw.leave(call, EFI_OUT_OF_RESOURCES);
  }
  // The lookup cannot give -1 here: both branches above have settled on a range inside one free
  // region.
  fw.retype_range(static_cast<size_t>(fw.region_index(start, pages)), start, pages,
                  memory_type, true);
  *memory = start;
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::FreePages, {memory, pages});
  if (call.fail) {
    return call.status;
  }
  if ((memory & (page_bytes - 1)) != 0 || pages == 0) {
    fw.note_misuse("FreePages of an unaligned address or of no pages");
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  const int index = fw.region_index(memory, pages);
  // The range need not match an earlier allocation exactly. Part of an allocated region can be
  // freed, and the rest stays allocated.
  if (index < 0 || !fw.map_[index].allocated) {
    char what[96];
    std::snprintf(what, sizeof what, "FreePages of 0x%llx +%u pages that were not allocated",
                  static_cast<unsigned long long>(memory), pages);
    fw.note_misuse(what);
    return fw.leave(call, EFI_NOT_FOUND);
  }
  // Back to conventional and unallocated, the pages can merge with the free pieces they were cut
  // from. The map may then look as before, but it still counts as changed.
  fw.retype_range(static_cast<size_t>(index), memory, pages, EfiConventionalMemory, false);
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                  UINTN *descriptor_size, UINT32 *descriptor_version) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::GetMemoryMap, {map_size ? *map_size : 0});
  if (call.fail) {
    return call.status;
  }
  if (map_size == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  const uint32_t stride = fw.options_.descriptor_size;
  const uint32_t needed = static_cast<uint32_t>(fw.map_.size()) * stride;
  // The stride and version are filled in before the size check, so a caller probing with a small
  // buffer learns them along with the size.
  if (descriptor_size != nullptr) {
    *descriptor_size = stride;
  }
  if (descriptor_version != nullptr) {
    *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  // Ten regions with a stride of 48 need 480 bytes. This comes before the null check, so a size of
  // 0 with a null map is a valid probe whenever the map has regions.
  if (*map_size < needed) {
    *map_size = needed;
    return fw.leave(call, EFI_BUFFER_TOO_SMALL);
  }
  if (map == nullptr || map_key == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  uint8_t *out = reinterpret_cast<uint8_t *>(map);
  for (const Region &r : fw.map_) {
    // Bytes of the stride beyond the descriptor keep the padding fill, so code that steps by
    // sizeof instead of the reported stride reads junk. The stride must be at least sizeof d.
    std::memset(out, descriptor_padding_fill, stride);
    EFI_MEMORY_DESCRIPTOR d;
    std::memset(&d, 0, sizeof d);
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.VirtualStart = r.virtual_start;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    std::memcpy(out, &d, sizeof d);
    out += stride;
  }
  *map_size = needed;
  *map_key = fw.map_key_;
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::AllocatePool, {type, size});
  if (call.fail) {
    return call.status;
  }
  if (!valid_allocation_type(type) || buffer == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  // A zero-size request still gets a distinct block that can be freed.
  void *block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) {
    return fw.leave(call, EFI_OUT_OF_RESOURCES);
  }
  std::memset(block, fresh_pool_fill, size);
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
  // FreePool looks the size up here. Pool blocks do not enter map_, so allocating one leaves the
  // map key as it was.
  fw.pool_[address] = {address, size, type};
  *buffer = block;
  return fw.leave(call, EFI_SUCCESS);
}

// Pool for the fake's own use: it does not go through enter, so it takes no injected failure, and
// an exhausted heap aborts. The block is entered in pool_ like any other, so FreePool accepts it
// and holdings lists it.
void *Firmware::pool_allocate(uint32_t type, uint32_t size) {
  void *block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) {
    std::fprintf(stderr, "fakefw: host heap exhausted\n");
    std::abort();
  }
  std::memset(block, fresh_pool_fill, size);
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
  pool_[address] = {address, size, type};
  return block;
}

EFI_STATUS Services::FreePool(VOID *buffer) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::FreePool, {reinterpret_cast<uintptr_t>(buffer)});
  if (call.fail) {
    return call.status;
  }
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
  auto found = fw.pool_.find(address);
  // The address is checked against pool_ before the block is touched, so a double free is noted as
  // misuse and does not reach the host's free.
  if (found == fw.pool_.end()) {
    fw.note_misuse("FreePool of a block that is not allocated");
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  // Uses the recorded size, so it has to come before the erase.
  std::memset(buffer, freed_pool_fill, found->second.size);
  std::free(buffer);
  fw.pool_.erase(found);
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::ExitBootServices(EFI_HANDLE image, UINTN map_key) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::ExitBootServices,
      {reinterpret_cast<uintptr_t>(image), map_key});
  if (call.fail) {
    return call.status;
  }
  // A wrong handle is noted, but the call goes on and can still succeed.
  if (image != fw.image_handle_) {
    fw.note_misuse("ExitBootServices with a handle that is not the image's");
  }
  // A stale key leaves boot services running; the caller can fetch the map again and retry with
  // the new key.
  if (map_key != fw.map_key_) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  /* The tables keep their pointers, so that a boot service called later is
   * recorded as misuse instead of crashing the test. */
  fw.exited_ = true;
  return fw.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
