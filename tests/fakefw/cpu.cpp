/* The fake processor's registers and the image's hand-written helpers. */
#include "cpu.h"

#include "fakefw.h"

namespace fakefw {

// One shared object, created on first use; the tests and the stub_ functions below all work on
// this same state.
Cpu &cpu() {
  static Cpu the_cpu;
  return the_cpu;
}

void place_heap(uint32_t heap_pages) {
  // The stack end must be set before the two values derived from it. For heap_pages 0x40100000,
  // the image starts at 0x400f0000, the stack ends at 0x400ff618, the loaded bytes end at
  // 0x400fe200 and the heap limit is 0x4010f618.
  cpu().image_start = heap_pages - image_pages * EFI_PAGE_SIZE;
  cpu().stack_end = heap_pages - EFI_PAGE_SIZE + image_stack_end_in_page;
  cpu().image_loaded_end = cpu().stack_end - image_bss_and_stack_bytes;
  cpu().heap_limit = cpu().stack_end + image_heap_bytes;
}

void set_kernel_extent(uint32_t image_bytes, uint32_t bss_bytes) {
  for (unsigned i = 0; i < 4; i++) {
    // Stores the lowest byte first whatever the host's byte order: 15304232 is 0xe98628 and
    // becomes 28 86 e9 00.
    cpu().kernel_size_word[i] = static_cast<uint8_t>(image_bytes >> (8 * i));
  }
  cpu().extension_table[3] = bss_bytes;
}

}  // namespace fakefw

using fakefw::cpu;

extern "C" {

uint32_t stub_read_cpsr(void) {
  cpu().cpsr_reads++;
  return cpu().cpsr;
}

uint32_t stub_read_sctlr(void) {
  cpu().sctlr_reads++;
  return cpu().sctlr;
}

uint32_t stub_read_hsctlr(void) {
  cpu().hsctlr_reads++;
  return cpu().hsctlr;
}

uint32_t stub_read_id_mmfr0(void) {
  cpu().id_mmfr0_reads++;
  return cpu().id_mmfr0;
}

uint32_t stub_image_start(void) { return cpu().image_start; }

uint32_t stub_image_loaded_end(void) { return cpu().image_loaded_end; }

uint32_t stub_image_stack_end(void) { return cpu().stack_end; }

uint32_t stub_image_heap_limit(void) { return cpu().heap_limit; }

// Returns the address of the size word, not its value, so a later set_kernel_extent shows through
// an address fetched earlier.
uint32_t stub_image_kernel_size_word(void) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cpu().kernel_size_word));
}

uint32_t stub_image_extension_table(void) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cpu().extension_table));
}

/* The image sets the device-tree library's canary reference here; the
 * host's libfdt needs nothing. */
void rt_fdt_stack_guard_set(void) {
  // The increment happens on every call, but only the first one, which still sees 0, records the
  // call-log length.
  if (cpu().stack_guard_sets++ == 0) {
    cpu().calls_before_stack_guard = fakefw::Firmware::current().call_log().size();
  }
  if (cpu().in_copy) {
    cpu().stack_guard_sets_in_copy++;
  }
}
}
