// Memory from the firmware: the memory-map record, page blocks, the
// configuration-table lookup, the first-fit search and the kernel's place,
// against the fake firmware's map and its accounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "stub/memory.h"
#include "stub_fixture.h"

namespace {

using fakefw::Holdings;
using fakefw::PageBlock;
using fakefw::Service;
using stubtest::crlf;
using stubtest::hex;
using stubtest::KiB;
using stubtest::MiB;

constexpr uint32_t pages(uint32_t bytes) { return bytes / 4096; }
constexpr uint32_t untouched = 0xdeadbeef;

// The service calls of one kind, with their arguments.
std::vector<std::vector<uint64_t>> calls_of(const fakefw::Firmware &fw, Service service) {
  std::vector<std::vector<uint64_t>> out;
  for (const fakefw::Call &c : fw.call_log()) {
    if (c.service == service) out.push_back(c.args);
  }
  return out;
}

class Memory : public stubtest::StubTest {
 protected:
  Memory() : StubTest(stubtest::bare_map(256 * MiB)) {}
};

// ------------------------------------------------------------ placement

struct RegionSpec {
  uint32_t type;
  uint32_t offset;  // in the arena
  uint32_t bytes;
  uint64_t attribute;
};

struct Fault {
  Service service;
  unsigned nth;
  EFI_STATUS status;
};

struct PlacementCase {
  const char *name;
  std::vector<RegionSpec> regions;
  std::vector<Fault> faults;
  EFI_STATUS status;
  // On success: where the block starts and kernel_base (arena offsets),
  // and the pages given back at the head (at the block) and the tail (after
  // the reservation).
  uint32_t block = 0;
  uint32_t kernel_base = 0;
  uint32_t head_pages = 0;
  uint32_t tail_pages = 0;
  // The kernel's extent (by default the fake image's, which fits in 32 MiB)
  // and the reservation it gets; the block searched is 2 MiB more.
  uint32_t kernel_bytes = fakefw::kernel_image_bytes;
  uint32_t bss_bytes = fakefw::kernel_bss_bytes;
  uint32_t reserve_bytes = 32 * MiB;
};

constexpr uint32_t B = 4 * MiB;  // a 2 MiB boundary of the arena
constexpr uint32_t block_bytes = 34 * MiB;
constexpr uint32_t conventional = EfiConventionalMemory;
// The most a kernel and its bss may take in 32 MiB: the kernel starts
// 0x5000 into the reservation.
constexpr uint32_t room_in_32_mib = 32 * MiB - 0x5000;

std::ostream &operator<<(std::ostream &os, const PlacementCase &c) { return os << c.name; }

class Placement : public Memory, public ::testing::WithParamInterface<PlacementCase> {};

// Every case runs at the debug level, so that all three messages the
// placement can print are checked byte for byte.
TEST_P(Placement, ReservesTheKernelsPlaceAndGivesTheRestBack) {
  const PlacementCase &c = GetParam();
  for (const RegionSpec &r : c.regions) {
    fw.add_region(r.type, r.offset, r.bytes / 4096, r.attribute);
  }
  for (const Fault &f : c.faults) {
    fw.fail(f.service, f.nth, f.status);
  }
  stub_log_level = STUB_LOG_LEVEL_DEBUG;
  const Holdings before = fw.holdings();

  uint32_t image = untouched, size = untouched, reserve = untouched, reserve_size = untouched;
  ASSERT_EQ(stub_place_kernel_image({c.kernel_bytes, c.bss_bytes}, &image, &size, &reserve,
                                    &reserve_size),
            c.status);
  // Any block asked of the firmware is the reservation and 2 MiB more.
  for (const std::vector<uint64_t> &args : calls_of(fw, Service::AllocatePages)) {
    EXPECT_EQ(args[2], (uint64_t{c.reserve_bytes} + 2 * MiB) / 4096);
  }

  if (c.status != EFI_SUCCESS) {
    EXPECT_EQ(console(),
              crlf("EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"));
    EXPECT_EQ(image, untouched);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(reserve, untouched);
    EXPECT_EQ(reserve_size, untouched);
    EXPECT_EQ(fw.holdings(), before);  // the search gave back its map too
    EXPECT_TRUE(calls_of(fw, Service::FreePages).empty());
    return;
  }

  const uint32_t block = at(c.block), base = at(c.kernel_base);
  EXPECT_EQ(image, base + 0x8000);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(reserve, base + 0x3000);
  EXPECT_EQ(reserve_size, c.reserve_bytes);
  // The whole kernel lies in the reservation.
  EXPECT_LE(uint64_t{image} + c.kernel_bytes + c.bss_bytes, uint64_t{reserve} + reserve_size);

  std::string expected;
  if (base > block) {  // rounded up: said so
    expected += "EFI stub: Free memory starts at " + hex(block) + ", setting kernel_base to " +
                hex(base) + "\n";
  }
  expected += "EFI stub: DEBUG: image addr == " + hex(base + 0x8000) +
              ", reserve_addr == " + hex(base + 0x3000) + "\n";
  EXPECT_EQ(console(), crlf(expected));

  // The whole block was taken at once, then head and tail given back.
  std::vector<std::vector<uint64_t>> taken = calls_of(fw, Service::AllocatePages);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.back(), (std::vector<uint64_t>{AllocateAddress, EfiLoaderData,
                                                 pages(c.reserve_bytes + 2 * MiB), block}));
  std::vector<std::vector<uint64_t>> freed;
  if (c.head_pages != 0) freed.push_back({block, c.head_pages});
  freed.push_back({base + 0x3000 + c.reserve_bytes, c.tail_pages});
  EXPECT_EQ(calls_of(fw, Service::FreePages), freed);

  // Exactly the reservation stays, and nothing else.
  Holdings after = before;
  after.pages.push_back({base + 0x3000, pages(c.reserve_bytes), EfiLoaderData});
  EXPECT_EQ(fw.holdings(), after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    ::testing::Values(
        // Where the block lies against a 2 MiB boundary B.
        PlacementCase{"block_at_boundary", {{conventional, B, 40 * MiB, 0}}, {}, EFI_SUCCESS,
                      B, B, 3, 509},
        PlacementCase{"block_0x1000_above", {{conventional, B + 0x1000, 40 * MiB, 0}}, {},
                      EFI_SUCCESS, B + 0x1000, B, 2, 510},
        PlacementCase{"block_0x2000_above", {{conventional, B + 0x2000, 40 * MiB, 0}}, {},
                      EFI_SUCCESS, B + 0x2000, B, 1, 511},
        PlacementCase{"block_0x3000_above", {{conventional, B + 0x3000, 40 * MiB, 0}}, {},
                      EFI_SUCCESS, B + 0x3000, B, 0, 512},
        PlacementCase{"block_0x4000_above", {{conventional, B + 0x4000, 40 * MiB, 0}}, {},
                      EFI_SUCCESS, B + 0x4000, B + 2 * MiB, 511, 1},
        // Region sizes: exactly the block fits, a page less does not.
        PlacementCase{"exactly_34_mib", {{conventional, B, block_bytes, 0}}, {}, EFI_SUCCESS, B,
                      B, 3, 509},
        PlacementCase{"34_mib_less_a_page_skipped",
                      {{conventional, B, block_bytes - 4 * KiB, 0},
                       {conventional, 64 * MiB, 40 * MiB, 0}},
                      {}, EFI_SUCCESS, 64 * MiB, 64 * MiB, 3, 509},
        PlacementCase{"34_mib_less_a_page_only", {{conventional, B, block_bytes - 4 * KiB, 0}},
                      {}, EFI_NOT_FOUND},
        // Map order, not address order.
        PlacementCase{"high_region_listed_first",
                      {{conventional, 80 * MiB, 40 * MiB, 0}, {conventional, B, 40 * MiB, 0}},
                      {}, EFI_SUCCESS, 80 * MiB, 80 * MiB, 3, 509},
        // Only free conventional memory that is not hot-pluggable.
        PlacementCase{"hot_pluggable_skipped",
                      {{conventional, B, 40 * MiB, EFI_MEMORY_HOT_PLUGGABLE},
                       {conventional, 64 * MiB, 40 * MiB, EFI_MEMORY_WB}},
                      {}, EFI_SUCCESS, 64 * MiB, 64 * MiB, 3, 509},
        PlacementCase{"other_types_skipped",
                      {{EfiBootServicesData, 0, 36 * MiB, 0},
                       {EfiLoaderData, 36 * MiB, 36 * MiB, 0},
                       {EfiPersistentMemory, 72 * MiB, 36 * MiB, 0},
                       {conventional, 110 * MiB, 36 * MiB - 2 * MiB, 0}},
                      {}, EFI_SUCCESS, 110 * MiB, 110 * MiB, 3, 509},
        // A refused allocation passes the region over; with none left the
        // search reports nothing found, not the firmware's refusal.
        PlacementCase{"refused_then_next_descriptor",
                      {{conventional, B, 40 * MiB, 0}, {conventional, 64 * MiB, 40 * MiB, 0}},
                      {{Service::AllocatePages, 1, EFI_ACCESS_DENIED}}, EFI_SUCCESS, 64 * MiB,
                      64 * MiB, 3, 509},
        PlacementCase{"refused_and_none_left",
                      {{conventional, B, 40 * MiB, 0}},
                      {{Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES}}, EFI_NOT_FOUND},
        // The map itself cannot be had.
        PlacementCase{"map_probe_answers_success",
                      {{conventional, B, 40 * MiB, 0}},
                      {{Service::GetMemoryMap, 1, EFI_SUCCESS}}, EFI_LOAD_ERROR},
        PlacementCase{"map_record_not_allocated",
                      {{conventional, B, 40 * MiB, 0}},
                      {{Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES},
        // The kernel's size: 32 MiB for every kernel that fits, with its
        // bss, 0x5000 into it; what it needs, rounded up to 2 MiB, beyond.
        PlacementCase{"empty_kernel", {{conventional, B, 40 * MiB, 0}}, {}, EFI_SUCCESS, B, B, 3,
                      509, 0, 0, 32 * MiB},
        PlacementCase{"kernel_fills_32_mib", {{conventional, B, 40 * MiB, 0}}, {}, EFI_SUCCESS,
                      B, B, 3, 509, room_in_32_mib, 0, 32 * MiB},
        PlacementCase{"kernel_and_bss_fill_32_mib", {{conventional, B, 40 * MiB, 0}}, {},
                      EFI_SUCCESS, B, B, 3, 509, room_in_32_mib - 0x5aea8, 0x5aea8, 32 * MiB},
        PlacementCase{"kernel_a_byte_over", {{conventional, B, 40 * MiB, 0}}, {}, EFI_SUCCESS, B,
                      B, 3, 509, room_in_32_mib + 1, 0, 34 * MiB},
        PlacementCase{"bss_a_byte_over", {{conventional, B, 40 * MiB, 0}}, {}, EFI_SUCCESS, B, B,
                      3, 509, room_in_32_mib - 0x5aea8, 0x5aea9, 34 * MiB},
        PlacementCase{"bss_alone_over", {{conventional, B, 40 * MiB, 0}}, {}, EFI_SUCCESS, B, B,
                      3, 509, 0, room_in_32_mib + 1, 34 * MiB},
        PlacementCase{"fills_34_mib", {{conventional, B, 40 * MiB, 0}}, {}, EFI_SUCCESS, B, B, 3,
                      509, 34 * MiB - 0x5000 - 0x1000, 0x1000, 34 * MiB},
        // The 40,000,000-byte kernel that once ran past its 32 MiB.
        PlacementCase{"forty_million_bytes", {{conventional, B, 48 * MiB, 0}}, {}, EFI_SUCCESS,
                      B, B, 3, 509, 40000000, 0, 40 * MiB},
        PlacementCase{"large_kernel_base_rounded_up", {{conventional, B + 0x4000, 48 * MiB, 0}},
                      {}, EFI_SUCCESS, B + 0x4000, B + 2 * MiB, 511, 1, 40000000, 0x5aea8,
                      40 * MiB},
        PlacementCase{"large_kernel_region_exactly_its_block",
                      {{conventional, B, 36 * MiB, 0}}, {}, EFI_SUCCESS, B, B, 3, 509,
                      room_in_32_mib + 1, 0, 34 * MiB},
        PlacementCase{"large_kernel_region_a_page_short",
                      {{conventional, B, 36 * MiB - 4 * KiB, 0},
                       {conventional, 64 * MiB, 40 * MiB, 0}},
                      {}, EFI_SUCCESS, 64 * MiB, 64 * MiB, 3, 509, room_in_32_mib + 1, 0,
                      34 * MiB},
        // Sizes whose sum passes 4 GiB, which 32-bit sums would wrap to a
        // small reservation; and one whose block would end at 4 GiB.
        PlacementCase{"size_word_wraps_with_the_offset", {{conventional, B, 40 * MiB, 0}}, {},
                      EFI_NOT_FOUND, 0, 0, 0, 0, 0xffffb000, 0},
        PlacementCase{"bss_wraps_the_sum", {{conventional, B, 40 * MiB, 0}}, {}, EFI_NOT_FOUND,
                      0, 0, 0, 0, 0x80000000, 0x7fffb000},
        PlacementCase{"both_all_ones", {{conventional, B, 40 * MiB, 0}}, {}, EFI_NOT_FOUND, 0, 0,
                      0, 0, 0xffffffff, 0xffffffff},
        PlacementCase{"block_would_reach_4_gib", {{conventional, B, 40 * MiB, 0}}, {},
                      EFI_NOT_FOUND, 0, 0, 0, 0, 0xffd00000, 0, 0xffe00000},
        PlacementCase{"block_below_4_gib_but_no_region", {{conventional, B, 40 * MiB, 0}}, {},
                      EFI_NOT_FOUND, 0, 0, 0, 0, 0xffb00000 - 0x5000, 0, 0xffc00000}),
    [](const ::testing::TestParamInfo<PlacementCase> &info) { return info.param.name; });

// Give-backs that the firmware refuses change nothing of the result.
TEST_F(Memory, PlacementIgnoresRefusedGiveBacks) {
  fw.add_region(conventional, B, 40 * MiB / 4096);
  fw.fail(Service::FreePages, 1, EFI_INVALID_PARAMETER, 2);
  uint32_t image = 0, size = 1, reserve = 0, reserve_size = 0;
  ASSERT_EQ(stub_place_kernel_image(stub_read_kernel_extent(), &image, &size, &reserve,
                                    &reserve_size),
            EFI_SUCCESS);
  EXPECT_EQ(image, at(B) + 0x8000);
  EXPECT_EQ(calls_of(fw, Service::FreePages).size(), 2u);
  EXPECT_EQ(fw.pages_held(), pages(block_bytes));  // the whole block stays held
}

// The kernel's extent as the image carries it: the size word's bytes in
// little-endian order, the bss from the extension table's word 3 (not a
// neighbour).
TEST_F(Memory, KernelExtentFromTheSizeWordAndTheExtensionTable) {
  uint8_t *word = fakefw::cpu().kernel_size_word;
  const uint8_t bytes[4] = {0x28, 0x86, 0xe9, 0x80};
  std::memcpy(word, bytes, sizeof bytes);
  uint32_t *table = fakefw::cpu().extension_table;
  table[2] = 0x364f8c;
  table[3] = 0x5aea8;
  const stub_kernel_extent kernel = stub_read_kernel_extent();
  EXPECT_EQ(kernel.image_size, 0x80e98628u);
  EXPECT_EQ(kernel.bss_size, 0x5aea8u);
  EXPECT_TRUE(fw.call_log().empty());
}

// ------------------------------------------------------------ the heap

// The decompressor's heap lies beyond the image's pages; here its pages
// start at H (the stack end lies in the page below).
constexpr uint32_t H = 8 * MiB;
constexpr uint32_t heap_bytes = 64 * KiB;

struct HeapCase {
  const char *name;
  std::vector<RegionSpec> regions;
  std::vector<Fault> faults;
  bool taken;     // the heap's pages allocated as loader data
  bool accepted;  // held by the firmware for boot services only
};

std::ostream &operator<<(std::ostream &os, const HeapCase &c) { return os << c.name; }

class Heap : public Memory, public ::testing::WithParamInterface<HeapCase> {};

TEST_P(Heap, TakenAcceptedOrRefused) {
  const HeapCase &c = GetParam();
  for (const RegionSpec &r : c.regions) {
    fw.add_region(r.type, r.offset, r.bytes / 4096, r.attribute);
  }
  for (const Fault &f : c.faults) {
    fw.fail(f.service, f.nth, f.status);
  }
  fakefw::place_heap(at(H));
  const Holdings before = fw.holdings();

  uint32_t address = untouched, size = untouched;
  const EFI_STATUS status = stub_reserve_heap(&address, &size);
  // Always asked for first, exactly the heap's pages.
  ASSERT_FALSE(fw.call_log().empty());
  EXPECT_EQ(fw.call_log()[0].service, Service::AllocatePages);
  EXPECT_EQ(fw.call_log()[0].args,
            (std::vector<uint64_t>{AllocateAddress, EfiLoaderData, pages(heap_bytes), at(H)}));

  Holdings after = before;
  if (c.taken) {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(address, at(H));
    EXPECT_EQ(size, heap_bytes);
    EXPECT_EQ(fw.call_log().size(), 1u) << "no map read when the pages are free";
    after.pages.push_back({at(H), pages(heap_bytes), EfiLoaderData});
    std::sort(after.pages.begin(), after.pages.end(),
              [](const PageBlock &a, const PageBlock &b) { return a.start < b.start; });
    EXPECT_EQ(console(), "");
  } else if (c.accepted) {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(address, at(H));
    EXPECT_EQ(size, 0u) << "nothing of its own to give back";
    EXPECT_EQ(console(), "");
  } else {
    // The caller moves the image or refuses the boot: nothing said here.
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(console(), "");
  }
  // Nothing else stays: the map read for the check is given back.
  EXPECT_EQ(fw.holdings(), after);
  stub_free_pages(size == untouched ? 0 : size, address);
  EXPECT_EQ(fw.holdings(), before);
}

constexpr uint32_t bs_code = EfiBootServicesCode;
constexpr uint32_t bs_data = EfiBootServicesData;
constexpr uint32_t loader_code = EfiLoaderCode;
constexpr uint32_t loader_data = EfiLoaderData;

INSTANTIATE_TEST_SUITE_P(
    Cases, Heap,
    ::testing::Values(
        HeapCase{"free_pages_taken", {{conventional, H - MiB, 2 * MiB, 0}}, {}, true, false},
        HeapCase{"exactly_the_heap_free", {{conventional, H, heap_bytes, 0}}, {}, true, false},
        HeapCase{"boot_services_data", {{bs_data, H - 4 * KiB, 2 * heap_bytes, 0}}, {}, false,
                 true},
        HeapCase{"boot_services_data_in_two_regions",
                 {{bs_data, H, 16 * KiB, 0}, {bs_data, H + 16 * KiB, MiB, 0}}, {}, false, true},
        // Dead once boot services end too, but the firmware may map code
        // read-only: the decoder would fault there.
        HeapCase{"boot_services_code_then_data",
                 {{bs_code, H, 16 * KiB, 0}, {bs_data, H + 16 * KiB, MiB, 0}}, {}, false, false},
        HeapCase{"another_applications_code", {{loader_code, H, heap_bytes, 0}}, {}, false,
                 false},
        // Neighbours that only touch the range's ends do not count.
        HeapCase{"loader_data_on_both_sides",
                 {{loader_data, H - MiB, MiB, 0},
                  {bs_data, H, heap_bytes, 0},
                  {loader_data, H + heap_bytes, MiB, 0}},
                 {}, false, true},
        // Where the stub's own records and blocks may land later.
        HeapCase{"loader_data", {{loader_data, H, heap_bytes, 0}}, {}, false, false},
        HeapCase{"last_page_loader_data",
                 {{bs_data, H, heap_bytes - 4 * KiB, 0},
                  {loader_data, H + heap_bytes - 4 * KiB, 4 * KiB, 0}},
                 {}, false, false},
        HeapCase{"acpi_reclaim", {{EfiACPIReclaimMemory, H, heap_bytes, 0}}, {}, false, false},
        HeapCase{"runtime_data", {{EfiRuntimeServicesData, H, heap_bytes, 0}}, {}, false,
                 false},
        HeapCase{"reserved", {{EfiReservedMemoryType, H, heap_bytes, 0}}, {}, false, false},
        // A free part that the firmware could still hand out.
        HeapCase{"partly_free",
                 {{conventional, H, heap_bytes / 2, 0}, {bs_data, H + heap_bytes / 2, MiB, 0}},
                 {}, false, false},
        HeapCase{"free_but_refused_by_the_firmware",
                 {{conventional, H, heap_bytes, 0}},
                 {{Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES}}, false, false},
        // Memory the map does not describe may not exist.
        HeapCase{"last_page_not_in_the_map", {{bs_data, H, heap_bytes - 4 * KiB, 0}}, {}, false,
                 false},
        HeapCase{"hole_in_the_middle",
                 {{bs_data, H, 16 * KiB, 0}, {bs_data, H + 20 * KiB, MiB, 0}}, {}, false,
                 false},
        HeapCase{"nothing_in_the_map", {}, {}, false, false},
        // A map that cannot be read proves nothing.
        HeapCase{"map_not_probed",
                 {{bs_data, H, heap_bytes, 0}},
                 {{Service::GetMemoryMap, 1, EFI_DEVICE_ERROR}}, false, false},
        HeapCase{"map_record_not_allocated",
                 {{bs_data, H, heap_bytes, 0}},
                 {{Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES}}, false, false}),
    [](const ::testing::TestParamInfo<HeapCase> &info) { return info.param.name; });

// The heap's pages run from the first page boundary at or after the stack
// end to the end of the page that holds the heap's last byte: 16 pages
// wherever the stack end lies in its page.
TEST_F(Memory, HeapPagesFromTheStackEndRoundedUp) {
  fw.add_region(conventional, H - MiB, pages(2 * MiB));
  for (uint32_t in_page : {0u, 1u, 0x618u, 0xfffu}) {
    SCOPED_TRACE(in_page);
    fakefw::cpu().stack_end = at(H) - (in_page ? 4096 - in_page : 0);
    fakefw::cpu().heap_limit = fakefw::cpu().stack_end + heap_bytes;
    uint32_t address = untouched, size = untouched;
    ASSERT_EQ(stub_reserve_heap(&address, &size), EFI_SUCCESS);
    EXPECT_EQ(address, at(H));
    EXPECT_EQ(size, heap_bytes);
    EXPECT_EQ(fw.holdings().pages,
              (std::vector<PageBlock>{{at(H), pages(heap_bytes), EfiLoaderData}}));
    stub_free_pages(size, address);
  }
  EXPECT_EQ(fw.pages_held(), 0u);
}

// An image so high that its heap would run past 4 GiB: its 32-bit
// addresses would wrap to 0, so nothing is asked of the firmware.
TEST_F(Memory, HeapPastFourGiBRefused) {
  fw.add_region(bs_data, 0, pages(MiB));
  fakefw::cpu().stack_end = 0xffff9618u;
  fakefw::cpu().heap_limit = fakefw::cpu().stack_end + heap_bytes;  // wraps
  uint32_t address = untouched, size = untouched;
  EXPECT_EQ(stub_reserve_heap(&address, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, untouched);
  EXPECT_TRUE(calls_of(fw, Service::AllocatePages).empty());
  EXPECT_TRUE(calls_of(fw, Service::GetMemoryMap).empty());
  EXPECT_EQ(console(), "");
}

// ------------------------------------------------------------ the copy

// The image's pages lie right below its heap's (place_heap), at I; its
// whole extent runs from I to the heap limit.
constexpr uint32_t I = H - fakefw::image_pages * 4096;
constexpr uint32_t extent_bytes = H - I + heap_bytes - 4096 + fakefw::image_stack_end_in_page;
constexpr uint32_t extent_pages = (extent_bytes + 4095) / 4096;

class Copy : public Memory {
 protected:
  // Free memory below the image and above the heap, the image as the
  // firmware's loaded code, the heap's pages someone's loader data; the
  // image's loaded bytes a pattern.
  Copy() {
    fw.add_region(conventional, 0, pages(I));
    fw.add_region(loader_code, I, fakefw::image_pages);
    fw.add_region(loader_data, H, pages(heap_bytes));
    fw.add_region(conventional, H + heap_bytes, pages(MiB));
    fakefw::place_heap(at(H));
    uint8_t *image = bytes(at(I));
    for (uint32_t i = 0; i < loaded(); i++) image[i] = static_cast<uint8_t>(i * 13 + i / 251);
  }
  static uint8_t *bytes(uint32_t address) {
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
  }
  static uint32_t loaded() { return fakefw::cpu().image_loaded_end - fakefw::cpu().image_start; }
};

// One block of loader code for the whole extent, wherever the firmware
// chooses below 4 GiB (this fake: the highest free memory), holding the
// image's loaded bytes; nothing else is taken or said.
TEST_F(Copy, WholeExtentInALoaderCodeBlock) {
  ASSERT_EQ(fakefw::cpu().heap_limit - fakefw::cpu().image_start, extent_bytes);
  const Holdings before = fw.holdings();
  uint32_t address = untouched, size = untouched;
  ASSERT_EQ(stub_copy_image_with_heap(&address, &size), EFI_SUCCESS);
  EXPECT_EQ(calls_of(fw, Service::AllocatePages),
            (std::vector<std::vector<uint64_t>>{
                {AllocateMaxAddress, EfiLoaderCode, extent_pages, 0xffffffffu}}));
  EXPECT_EQ(fw.call_log().size(), 1u);
  EXPECT_EQ(address, at(H + heap_bytes + MiB) - extent_pages * 4096);
  EXPECT_EQ(size, extent_bytes);
  EXPECT_EQ(std::memcmp(bytes(address), bytes(at(I)), loaded()), 0);
  Holdings after = before;
  after.pages.push_back({address, extent_pages, EfiLoaderCode});
  EXPECT_EQ(fw.holdings(), after);
  EXPECT_EQ(console(), "");
  stub_free_pages(size, address);
  EXPECT_EQ(fw.holdings(), before);
}

// Only the loaded bytes are copied: the zero-initialised data, the stack
// and the heap are the decompressor's to set up.
TEST_F(Copy, NothingBeyondTheLoadedBytes) {
  uint32_t address = untouched, size = untouched;
  // Where the copy will land, marked before.
  const uint32_t block = at(H + heap_bytes + MiB) - extent_pages * 4096;
  std::memset(bytes(block), 0x5a, extent_pages * 4096);
  ASSERT_EQ(stub_copy_image_with_heap(&address, &size), EFI_SUCCESS);
  ASSERT_EQ(address, block);
  for (uint32_t i = loaded(); i < extent_pages * 4096; i++) {
    ASSERT_EQ(bytes(block)[i], 0x5a) << "byte " << i << " of the copy written";
  }
  stub_free_pages(size, address);
}

// No block for the copy: the firmware's status, nothing taken, nothing
// said (the caller refuses the boot).
TEST_F(Copy, NoBlockTakesNothing) {
  const Holdings before = fw.holdings();
  fw.fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  uint32_t address = untouched, size = untouched;
  EXPECT_EQ(stub_copy_image_with_heap(&address, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(size, untouched);
  EXPECT_EQ(fw.holdings(), before);
  EXPECT_EQ(console(), "");
}

// Free memory too small for the whole extent anywhere: refused by the
// firmware, whose status comes back.
TEST_F(Memory, CopyNeedsRoomForTheWholeExtent) {
  fw.add_region(conventional, 0, extent_pages - 1);
  fw.add_region(loader_code, I, fakefw::image_pages);
  fw.add_region(loader_data, H, pages(heap_bytes));
  fw.add_region(conventional, 64 * MiB, extent_pages - 1);
  fakefw::place_heap(at(H));
  uint32_t address = untouched, size = untouched;
  EXPECT_EQ(stub_copy_image_with_heap(&address, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(fw.pages_held(), 0u);
}

// ------------------------------------------------------------ first fit

struct SearchCase {
  const char *name;
  std::vector<RegionSpec> regions;
  uint32_t size, alignment, minimum;  // minimum as an arena offset (0: none)
  EFI_STATUS status;
  uint32_t block = 0;  // arena offset
};

std::ostream &operator<<(std::ostream &os, const SearchCase &c) { return os << c.name; }

class FirstFit : public Memory, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(FirstFit, TakesTheLowestFitInTheFirstFittingRegion) {
  const SearchCase &c = GetParam();
  for (const RegionSpec &r : c.regions) {
    fw.add_region(r.type, r.offset, r.bytes / 4096, r.attribute);
  }
  const Holdings before = fw.holdings();
  uint32_t address = untouched;
  ASSERT_EQ(stub_alloc_pages_first_fit(c.size, c.alignment, &address,
                                       c.minimum ? at(c.minimum) : 0),
            c.status);
  // Every block asked for is the size in whole pages.
  const uint64_t size_pages = (uint64_t{c.size} + 4095) / 4096;
  for (const std::vector<uint64_t> &args : calls_of(fw, Service::AllocatePages)) {
    EXPECT_EQ(args[2], size_pages);
  }
  Holdings after = before;
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(address, at(c.block));
    after.pages.push_back({at(c.block), size_pages, EfiLoaderData});
  } else {
    EXPECT_EQ(address, untouched);
  }
  EXPECT_EQ(fw.holdings(), after);
  EXPECT_EQ(console(), "");
}

constexpr uint32_t odd_page = 0x101000;  // 4 KiB above a multiple of 8 KiB

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstFit,
    ::testing::Values(
        SearchCase{"exact_fit_page_alignment", {{conventional, odd_page, 64 * KiB, 0}},
                   64 * KiB, 4096, 0, EFI_SUCCESS, odd_page},
        SearchCase{"exact_fit_misses_8k_alignment", {{conventional, odd_page, 64 * KiB, 0}},
                   64 * KiB, 8192, 0, EFI_NOT_FOUND},
        SearchCase{"8k_alignment_moves_up", {{conventional, odd_page, 72 * KiB, 0}}, 64 * KiB,
                   8192, 0, EFI_SUCCESS, odd_page + 4096},
        SearchCase{"alignment_below_a_page_counts_as_a_page",
                   {{conventional, odd_page, 64 * KiB, 0}}, 64 * KiB, 16, 0, EFI_SUCCESS,
                   odd_page},
        SearchCase{"size_rounded_up_to_pages", {{conventional, odd_page, 8 * KiB, 0}},
                   4 * KiB + 1, 4096, 0, EFI_SUCCESS, odd_page},
        SearchCase{"size_rounded_up_does_not_fit", {{conventional, odd_page, 8 * KiB, 0}},
                   8 * KiB + 1, 4096, 0, EFI_NOT_FOUND},
        SearchCase{"minimum_inside_the_region", {{conventional, 0, 1 * MiB, 0}}, 64 * KiB, 4096,
                   0x20800, EFI_SUCCESS, 0x21000},
        SearchCase{"minimum_leaves_too_little",
                   {{conventional, 0, 1 * MiB, 0}, {conventional, 2 * MiB, 1 * MiB, 0}},
                   64 * KiB, 4096, 1 * MiB - 32 * KiB, EFI_SUCCESS, 2 * MiB},
        // A size within a page of 4 GiB is all of it, never no pages: no
        // region here holds it.
        SearchCase{"size_within_a_page_of_4_gib", {{conventional, 0, 16 * MiB, 0}},
                   0xfffff001, 4096, 0, EFI_NOT_FOUND}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return info.param.name; });

// Memory above 4 GiB: a block must end at or below 4 GiB, since every
// address of the stub is 32 bits. The fake cannot back such addresses, so
// the regions there have no memory; nothing is ever allocated in them.
TEST_F(Memory, FirstFitTakesNoBlockBeyondFourGiB) {
  fw.add_region_at(conventional, 0x100200000ull, pages(64 * MiB));
  fw.add_region_at(conventional, 0xfff00000ull, pages(2 * MiB));  // straddles 4 GiB
  uint32_t address = untouched;
  EXPECT_EQ(stub_alloc_pages_first_fit(2 * MiB, 4096, &address, 0), EFI_NOT_FOUND);
  EXPECT_EQ(address, untouched);
  EXPECT_TRUE(calls_of(fw, Service::AllocatePages).empty());
  // The straddling region's part below 4 GiB serves a block that ends
  // exactly there (no memory is behind it: nothing touches it).
  ASSERT_EQ(stub_alloc_pages_first_fit(1 * MiB, 4096, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0xfff00000u);
  EXPECT_EQ(calls_of(fw, Service::AllocatePages),
            (std::vector<std::vector<uint64_t>>{
                {AllocateAddress, EfiLoaderData, pages(1 * MiB), 0xfff00000ull}}));
  stub_free_pages(1 * MiB, address);
  EXPECT_EQ(fw.pages_held(), 0u);
}

// A size within a page of 4 GiB asks for all 4 GiB: only a region that
// covers all of it below 4 GiB fits (no memory is behind it: nothing
// touches it).
TEST_F(Memory, FirstFitCountsASizeNearFourGiBInWholePages) {
  fw.add_region_at(conventional, 0, 0x100000);
  for (uint32_t size : {0xfffff001u, 0xffffffffu}) {
    SCOPED_TRACE(hex(size));
    uint32_t address = untouched;
    ASSERT_EQ(stub_alloc_pages_first_fit(size, 4096, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(calls_of(fw, Service::AllocatePages).back(),
              (std::vector<uint64_t>{AllocateAddress, EfiLoaderData, 0x100000, 0}));
    stub_free_pages(size, address);
    EXPECT_EQ(fw.pages_held(), 0u);
  }
}

// A firmware whose map strides cannot hold a descriptor: the map counts as
// empty (a stride of 0 would divide by zero, which halts the image).
EFI_GET_MEMORY_MAP real_get_memory_map;
UINTN forced_stride;
EFI_STATUS stride_forcing_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                         UINTN *stride, UINT32 *version) {
  const EFI_STATUS status = real_get_memory_map(size, map, key, stride, version);
  if (map != nullptr) *stride = forced_stride;
  return status;
}

TEST_F(Memory, FirstFitReadsNoMapWithAStrideTooSmall) {
  fw.add_region(conventional, 0, pages(1 * MiB));
  real_get_memory_map = fw.boot_services()->GetMemoryMap;
  fw.boot_services()->GetMemoryMap = &stride_forcing_get_memory_map;
  for (UINTN stride : {UINTN{0}, UINTN{1}, UINTN{sizeof(EFI_MEMORY_DESCRIPTOR) - 8}}) {
    forced_stride = stride;
    uint32_t address = untouched;
    EXPECT_EQ(stub_alloc_pages_first_fit(4096, 4096, &address, 0), EFI_NOT_FOUND) << stride;
    EXPECT_EQ(address, untouched);
  }
  fw.boot_services()->GetMemoryMap = real_get_memory_map;
  uint32_t address = untouched;
  EXPECT_EQ(stub_alloc_pages_first_fit(4096, 4096, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(calls_of(fw, Service::AllocatePages).size(), 1u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  stub_free_pages(4096, address);
}

// ------------------------------------------------------------ memory map

TEST_F(Memory, FetchFillsTheRecordTheFirmwareWroteInto) {
  fw.add_region(conventional, 0, 16);
  fw.add_region(EfiBootServicesData, 64 * KiB, 16);
  fw.add_region_at(EfiRuntimeServicesData, 0x100000000ull, 4, EFI_MEMORY_RUNTIME);
  for (bool install : {false, true}) {
    SCOPED_TRACE(install ? "installed" : "not installed");
    const size_t first_call = fw.call_log().size();
    stub_memory_map *map = nullptr;
    ASSERT_EQ(stub_fetch_memory_map(&map, install), EFI_SUCCESS);
    ASSERT_NE(map, nullptr);
    const uint32_t stride = fw.descriptor_size();
    const uint32_t buff_size = 3 * stride + 32 * stride;
    EXPECT_EQ(map->map_size, 3 * stride);
    EXPECT_EQ(map->desc_size, stride);
    EXPECT_EQ(map->desc_ver, 1u);
    EXPECT_EQ(map->map_key, fw.map_key());
    EXPECT_EQ(map->buff_size, buff_size);
    EXPECT_EQ(map->reserved, 0xccccccccu) << "never written: as the pool left it";
    EFI_MEMORY_DESCRIPTOR third;
    std::memcpy(&third, map->descriptors + 2 * stride, sizeof third);
    EXPECT_EQ(third.PhysicalStart, 0x100000000ull);

    // One probe, one fetch; the table is installed before the fetch.
    std::vector<Service> order;
    for (size_t i = first_call; i < fw.call_log().size(); i++) {
      order.push_back(fw.call_log()[i].service);
    }
    std::vector<Service> expected = {Service::GetMemoryMap, Service::AllocatePool};
    if (install) expected.push_back(Service::InstallConfigurationTable);
    expected.push_back(Service::GetMemoryMap);
    EXPECT_EQ(order, expected);

    const Holdings h = fw.holdings();
    ASSERT_EQ(h.pool.size(), 1u);
    EXPECT_EQ(h.pool[0], (fakefw::PoolBlock{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map)),
                                            24 + buff_size,
                                            install ? uint32_t{EfiACPIReclaimMemory}
                                                    : uint32_t{EfiLoaderData}}));
    EXPECT_EQ(fw.find_table(STUB_MEMORY_MAP_TABLE_GUID), install ? map : nullptr);
    if (install) fw.install_table(STUB_MEMORY_MAP_TABLE_GUID, nullptr);
    fw.boot_services()->FreePool(map);
  }
}

// The map may grow by up to 32 descriptors between the probe and the fetch
// (the record's allocation and the table's installation can split regions).
void grow_map_by(fakefw::Firmware &fw, unsigned descriptors) {
  fw.before(Service::GetMemoryMap, [&fw, descriptors](unsigned nth) {
    if (nth == 2) {
      for (unsigned i = 0; i < descriptors; i++) {
        fw.add_region_at(EfiReservedMemoryType, 0x200000000ull + i * 4096ull, 1);
      }
    }
  });
}

TEST_F(Memory, FetchToleratesAMapGrownBy32Descriptors) {
  fw.add_region(conventional, 0, 16);
  grow_map_by(fw, 32);
  stub_memory_map *map = nullptr;
  ASSERT_EQ(stub_fetch_memory_map(&map, true), EFI_SUCCESS);
  EXPECT_EQ(map->map_size, map->buff_size);
  fw.install_table(STUB_MEMORY_MAP_TABLE_GUID, nullptr);
  fw.boot_services()->FreePool(map);
}

struct FetchFailure {
  const char *name;
  bool install;
  Fault fault;      // service 'Count' for none
  unsigned growth;  // descriptors added between probe and fetch
  EFI_STATUS status;
};

std::ostream &operator<<(std::ostream &os, const FetchFailure &c) { return os << c.name; }

class FetchFails : public Memory, public ::testing::WithParamInterface<FetchFailure> {};

// Every failure leaves nothing behind: no record, no table.
TEST_P(FetchFails, GivesEverythingBack) {
  const FetchFailure &c = GetParam();
  fw.add_region(conventional, 0, 16);
  if (c.fault.service != Service::Count) fw.fail(c.fault.service, c.fault.nth, c.fault.status);
  if (c.growth) grow_map_by(fw, c.growth);
  const Holdings before = fw.holdings();
  stub_memory_map *map = reinterpret_cast<stub_memory_map *>(uintptr_t{untouched});
  EXPECT_EQ(stub_fetch_memory_map(&map, c.install), c.status);
  EXPECT_EQ(map, reinterpret_cast<stub_memory_map *>(uintptr_t{untouched}));
  EXPECT_EQ(fw.holdings(), before);
  EXPECT_EQ(console(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchFails,
    ::testing::Values(
        FetchFailure{"probe_success", false, {Service::GetMemoryMap, 1, EFI_SUCCESS}, 0,
                     EFI_LOAD_ERROR},
        FetchFailure{"probe_other_error", true, {Service::GetMemoryMap, 1, EFI_INVALID_PARAMETER},
                     0, EFI_LOAD_ERROR},
        FetchFailure{"pool_refused", true, {Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES}, 0,
                     EFI_OUT_OF_RESOURCES},
        FetchFailure{"install_refused", true,
                     {Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES}, 0,
                     EFI_OUT_OF_RESOURCES},
        FetchFailure{"fetch_fails", false, {Service::GetMemoryMap, 2, EFI_DEVICE_ERROR}, 0,
                     EFI_DEVICE_ERROR},
        FetchFailure{"fetch_fails_installed", true, {Service::GetMemoryMap, 2, EFI_DEVICE_ERROR},
                     0, EFI_DEVICE_ERROR},
        FetchFailure{"grown_by_33", false, {Service::Count, 0, 0}, 33, EFI_BUFFER_TOO_SMALL},
        FetchFailure{"grown_by_33_installed", true, {Service::Count, 0, 0}, 33,
                     EFI_BUFFER_TOO_SMALL}),
    [](const ::testing::TestParamInfo<FetchFailure> &info) { return info.param.name; });

// The installed table is removed again before its record is freed.
TEST_F(Memory, FailedFetchRemovesTheTableBeforeFreeingTheRecord) {
  fw.add_region(conventional, 0, 16);
  grow_map_by(fw, 33);
  stub_memory_map *map = nullptr;
  ASSERT_EQ(stub_fetch_memory_map(&map, true), EFI_BUFFER_TOO_SMALL);
  std::vector<Service> tail;
  for (const fakefw::Call &call : fw.call_log()) tail.push_back(call.service);
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(std::vector<Service>(tail.end() - 2, tail.end()),
            (std::vector<Service>{Service::InstallConfigurationTable, Service::FreePool}));
  EXPECT_EQ(calls_of(fw, Service::InstallConfigurationTable).back()[1], 0u);
}

// ------------------------------------------------------------ page blocks

TEST_F(Memory, AllocBelowPassesTheHighestAddressTheBlockMayReach) {
  fw.add_region(conventional, 0, pages(4 * MiB));
  const uint32_t M = at(2 * MiB);  // a 4 KiB-aligned max
  struct Case {
    uint32_t size, max;
    uint64_t top;
    uint64_t pages;
  } cases[] = {
      {1, 0xffffffff, 0xffffffff, 1},
      {4096, M, M - 1, 1},
      {4097, M - 1, M - 1, 2},
      {8192, M + 0xfff, M + 0xfff, 2},
      {8192, M + 0x1000, M + 0xfff, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(hex(c.max));
    uint32_t address = untouched;
    ASSERT_EQ(stub_alloc_pages_below(c.size, &address, c.max), EFI_SUCCESS);
    EXPECT_EQ(fw.call_log().back().args,
              (std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderData, c.pages, c.top}));
    EXPECT_LE(uint64_t{address} + c.pages * 4096 - 1, c.top);
    EXPECT_EQ(address % 4096, 0u);
    stub_free_pages(c.size, address);
  }
  EXPECT_EQ(fw.pages_held(), 0u);
}

TEST_F(Memory, AllocBelowFailureLeavesTheAddress) {
  fw.add_region(conventional, 16 * MiB, 16);
  uint32_t address = untouched;
  // Nothing free below the limit.
  EXPECT_EQ(stub_alloc_pages_below(4096, &address, at(16 * MiB)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, untouched);
  fw.fail_next(Service::AllocatePages, EFI_DEVICE_ERROR);
  EXPECT_EQ(stub_alloc_pages_below(4096, &address, 0xffffffff), EFI_DEVICE_ERROR);
  EXPECT_EQ(address, untouched);
  // No bytes are no pages, which the firmware refuses.
  EXPECT_EQ(stub_alloc_pages_below(0, &address, 0xffffffff), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.call_log().back().args,
            (std::vector<uint64_t>{AllocateMaxAddress, EfiLoaderData, 0, 0xffffffff}));
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(fw.pages_held(), 0u);
  EXPECT_EQ(console(), "");
}

TEST_F(Memory, FreePagesGivesBackThePagesForTheSize) {
  fw.add_region(conventional, 0, 16);
  EFI_PHYSICAL_ADDRESS block = 0;
  ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &block),
            EFI_SUCCESS);
  const size_t calls = fw.call_log().size();
  stub_free_pages(0, static_cast<uint32_t>(block));
  EXPECT_EQ(fw.call_log().size(), calls) << "a size of 0 calls nothing";
  stub_free_pages(1, static_cast<uint32_t>(block));
  stub_free_pages(4097, static_cast<uint32_t>(block) + 4096);
  EXPECT_EQ(calls_of(fw, Service::FreePages),
            (std::vector<std::vector<uint64_t>>{{block, 1}, {block + 4096, 2}}));
  EXPECT_EQ(fw.pages_held(), 0u);
}

// ------------------------------------------------------------ tables

TEST_F(Memory, FindConfigTableReturnsTheFirstEntryWithTheGuid) {
  int first = 0, second = 0, other = 0;
  const EFI_GUID guid = EFI_RT_PROPERTIES_TABLE_GUID;
  EFI_GUID near = guid;
  near.Data4[7] ^= 1;  // differs in the last byte only
  EFI_CONFIGURATION_TABLE entries[] = {{near, &other}, {guid, &first}, {guid, &second}};
  EFI_SYSTEM_TABLE st = *fw.system_table();
  st.NumberOfTableEntries = 3;
  st.ConfigurationTable = entries;
  stub_system_table = &st;
  EXPECT_EQ(stub_find_config_table(guid), &first);
  EXPECT_EQ(stub_find_config_table(near), &other);
  st.NumberOfTableEntries = 1;  // entries beyond the count are not read
  EXPECT_EQ(stub_find_config_table(guid), nullptr);
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = nullptr;
  EXPECT_EQ(stub_find_config_table(guid), nullptr);
  stub_system_table = fw.system_table();
}

// ------------------------------------------------------------ move low

TEST_F(Memory, MoveImageLow) {
  fw.add_region(conventional, 0, pages(4 * MiB));
  std::vector<uint8_t> image(10000);
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7);
  const uint32_t source = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image.data()));

  uint32_t address = source;
  EXPECT_EQ(stub_move_image_low(nullptr, 1, 1, 0, 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(stub_move_image_low(&address, 0, 4096, at(0), 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(stub_move_image_low(&address, 4097, 4096, at(0), 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.call_log().empty());

  // The preferred address when it is free.
  ASSERT_EQ(stub_move_image_low(&address, 10000, 16384, at(64 * KiB), 4096, 0), EFI_SUCCESS);
  EXPECT_EQ(address, at(64 * KiB));
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(uintptr_t{address}), image.data(), 10000), 0);

  // Else the first fit at the alignment and minimum.
  address = source;
  ASSERT_EQ(stub_move_image_low(&address, 10000, 16384, at(64 * KiB), 64 * KiB, at(8 * KiB)),
            EFI_SUCCESS);
  EXPECT_EQ(address, at(128 * KiB));
  EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(uintptr_t{address}), image.data(), 10000), 0);
  EXPECT_EQ(fw.pages_held(), 8u) << "neither copy is freed";

  // Neither.
  address = source;
  EXPECT_EQ(stub_move_image_low(&address, 10000, 16384, at(64 * KiB), 4096, at(4 * MiB)),
            EFI_NOT_FOUND);
  EXPECT_EQ(address, source);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

}  // namespace
