/*
 * Parameter block of the loader shim, at the shim's start. The test
 * harness patches these words in a copy of shim.bin.
 *
 *   0x00  branch over the block
 *   0x04  SHIM_MAGIC
 *   0x08  entry address (A32)
 *   0x0c  r0
 *   0x10  r1
 *   0x14  r2
 *   0x18  the CPSR to enter with (mode and I/F/A masks; other bits 0)
 */
#ifndef ZORUN_PROBE_SHIM_LAYOUT_H
#define ZORUN_PROBE_SHIM_LAYOUT_H

#define SHIM_MAGIC        0x4d48535a /* "ZSHM" */
#define SHIM_PARAM_MAGIC  0x04
#define SHIM_PARAM_ENTRY  0x08
#define SHIM_PARAM_R0     0x0c
#define SHIM_PARAM_R1     0x10
#define SHIM_PARAM_R2     0x14
#define SHIM_PARAM_CPSR   0x18
#define SHIM_PARAM_END    0x1c

#endif
