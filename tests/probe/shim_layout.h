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
 *   0x1c  flags: SHIM_FLAG_MONITOR stands in for a debug monitor that
 *         serves the semihosting call "switch to SVC mode" (SVC 0x123456
 *         with r0 = 0x17) made from user mode, which QEMU does not serve.
 *         It points VBAR at the shim's vectors, so it needs a processor
 *         with VBAR (the Security Extensions) and a shim address that is
 *         a multiple of 32.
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
#define SHIM_PARAM_FLAGS  0x1c
#define SHIM_PARAM_END    0x20

#define SHIM_FLAG_MONITOR 0x1

/* The semihosting call the monitor stand-in serves. */
#define SEMIHOSTING_SVC          0x123456
#define SEMIHOSTING_ENTER_SVC    0x17

#endif
