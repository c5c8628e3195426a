/*
 * The processor as the stub sees it on the host: the registers it reads
 * (program status, system control, HYP system control, memory model
 * feature 0), settable by tests and counted per read, the running
 * addresses the image finds relative to the program counter (its first
 * byte, the end of its loaded bytes, its stack end and heap limit, its
 * payload's size word and its extension table), the
 * step into a copy of the image (copy.cpp), and the image's hand-written
 * helpers that have nothing to do on the host.
 *
 * The values start as edk2 leaves a Cortex-A15 for an application: SVC
 * mode with interrupts unmasked, MMU and caches on, the large-physical-
 * address extension present. Every Firmware starts from them again, and
 * places the image's heap in the top 64 KiB of its arena (place_heap).
 */
#ifndef ZORUN_TESTS_FAKEFW_CPU_H
#define ZORUN_TESTS_FAKEFW_CPU_H

#include <cstddef>
#include <cstdint>

namespace fakefw {

constexpr uint32_t cpsr_svc = 0x00000113;      /* SVC, A masked, I and F clear */
constexpr uint32_t cpsr_hyp = 0x0000011a;      /* HYP, A masked */
constexpr uint32_t sctlr_mmu_caches_on = 0x10c5187d;
constexpr uint32_t hsctlr_mmu_caches_on = 0x30c5187d;
constexpr uint32_t id_mmfr0_cortex_a15 = 0x10201105;
constexpr uint32_t image_heap_bytes = 0x10000;
/* Where the stack end lies in its page, as in the image (not page-aligned). */
constexpr uint32_t image_stack_end_in_page = 0x618;
/* From the end of the loaded bytes to the stack end: the zero-initialised
 * data and the stack, as in the image. */
constexpr uint32_t image_bss_and_stack_bytes = 0x1418;
/* The image's pages below the heap's (as place_heap puts them). */
constexpr uint32_t image_pages = 16;
/* The kernel the fake image carries unless a test says otherwise: the
 * size of a real one, which fits in 32 MiB with its bss. */
constexpr uint32_t kernel_image_bytes = 15304232;
constexpr uint32_t kernel_bss_bytes = 0x5aea8;

struct Cpu {
  uint32_t cpsr = cpsr_svc;
  uint32_t sctlr = sctlr_mmu_caches_on;
  uint32_t hsctlr = 0;
  uint32_t id_mmfr0 = id_mmfr0_cortex_a15;
  /* The image's first byte and the end of its loaded bytes, its stack end
   * and heap limit: the heap lies between the last two. */
  uint32_t image_start = 0;
  uint32_t image_loaded_end = 0;
  uint32_t stack_end = 0;
  uint32_t heap_limit = 0;
  /* The payload's unpacked-size word (little-endian bytes) and the
   * extension table, whose word 3 is the kernel's bss size. */
  uint8_t kernel_size_word[4] = {kernel_image_bytes & 0xff, (kernel_image_bytes >> 8) & 0xff,
                                 (kernel_image_bytes >> 16) & 0xff, kernel_image_bytes >> 24};
  uint32_t extension_table[7] = {6, 0x5a534c4b, 0, kernel_bss_bytes, 0x8000, 0x10000, 0};
  /* Reads so far, per register. */
  unsigned cpsr_reads = 0;
  unsigned sctlr_reads = 0;
  unsigned hsctlr_reads = 0;
  unsigned id_mmfr0_reads = 0;
  /* rt_fdt_stack_guard_set calls, and the firmware call-log length at the
   * first one (how many services ran before it). */
  unsigned stack_guard_sets = 0;
  std::size_t calls_before_stack_guard = 0;
  /* stub_call_in_copy calls: the offset of the last, the firmware
   * call-log length at it, and the canary-reference sets made while the
   * continuation ran. */
  unsigned copy_calls = 0;
  uint32_t copy_offset = 0;
  std::size_t calls_before_copy = 0;
  unsigned stack_guard_sets_in_copy = 0;
  bool in_copy = false;
};

/* The one processor; reset by every Firmware's constructor. */
Cpu &cpu();

/* Places the image so that its heap's pages start at heap_pages (a page
 * boundary): the stack end lies in the page below, the heap limit in the
 * heap's last page, so the heap's pages are [heap_pages, + 64 KiB); the
 * image's own pages are the image_pages below heap_pages. */
void place_heap(uint32_t heap_pages);

/* The kernel the image carries: its unpacked size (the size word) and its
 * bss size (the extension table's word). */
void set_kernel_extent(uint32_t image_bytes, uint32_t bss_bytes);

}  // namespace fakefw

#endif
