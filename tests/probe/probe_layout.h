/*
 * The probe kernel's header and entry-state record, shared by its entry
 * code, its C++ code and the tools that patch or read it.
 *
 * Header (at the probe's first byte, which is also its entry point):
 *   0x00  branch over the header
 *   0x04  PROBE_MAGIC
 *   0x08  filler bytes that follow the image (0 in the plain probe; the
 *         padding tool patches it)
 *   0x0c  size of the image in bytes: the filler starts there
 *   0x10  size of the whole unpacked kernel: the image, its filler and any
 *         zero bytes after the filler (the image size in the plain probe;
 *         the padding tool patches it)
 *   0x14  size of the zero-initialised data the kernel claims behind
 *         itself (its bss; 0 in the plain probe, patched by the padding
 *         tool to what the boot image's extension table says)
 */
#ifndef ZORUN_PROBE_LAYOUT_H
#define ZORUN_PROBE_LAYOUT_H

#define PROBE_MAGIC            0x42525a50 /* "PZRB" */
#define PROBE_HDR_MAGIC        0x04
#define PROBE_HDR_PAD_BYTES    0x08
#define PROBE_HDR_IMAGE_SIZE   0x0c
#define PROBE_HDR_KERNEL_BYTES 0x10
#define PROBE_HDR_BSS_BYTES    0x14

/* Entry-state record: what the entry code saw, before anything changed. */
#define PROBE_ST_R0            0x00
#define PROBE_ST_R1            0x04
#define PROBE_ST_R2            0x08
#define PROBE_ST_PC            0x0c
#define PROBE_ST_CPSR          0x10
#define PROBE_ST_TIMER_VALID   0x14   /* 1: the generic timer was read */
#define PROBE_ST_CNTVCT_LO     0x18
#define PROBE_ST_CNTVCT_HI     0x1c
#define PROBE_ST_SP            0x20   /* what the image left in sp */
#define PROBE_ST_SIZE          0x24

#ifndef __ASSEMBLER__
#include <stdint.h>

struct probe_entry_state {
  uint32_t r0, r1, r2, pc, cpsr;
  uint32_t timer_valid, cntvct_lo, cntvct_hi;
  uint32_t sp;
};
static_assert(sizeof(probe_entry_state) == PROBE_ST_SIZE, "entry-state layout");
static_assert(__builtin_offsetof(probe_entry_state, cpsr) == PROBE_ST_CPSR, "entry-state layout");
static_assert(__builtin_offsetof(probe_entry_state, cntvct_lo) == PROBE_ST_CNTVCT_LO, "entry-state layout");
static_assert(__builtin_offsetof(probe_entry_state, sp) == PROBE_ST_SP, "entry-state layout");
#endif

#endif
