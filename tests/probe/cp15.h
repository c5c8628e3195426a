/*
 * Processor registers the probe reads, each named once. Only call an
 * accessor on a processor that has the register (see entry_checks.cpp).
 */
#ifndef ZORUN_PROBE_CP15_H
#define ZORUN_PROBE_CP15_H
#include <stdint.h>

#define PROBE_CP15_READ(name, opc1, crn, crm, opc2)                          \
  static inline uint32_t read_##name() {                                     \
    uint32_t v;                                                              \
    asm volatile("mrc p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2        \
                 : "=r"(v));                                                 \
    return v;                                                                \
  }

PROBE_CP15_READ(midr, 0, c0, c0, 0)
PROBE_CP15_READ(id_pfr1, 0, c0, c1, 1)
PROBE_CP15_READ(id_mmfr0, 0, c0, c1, 4)
PROBE_CP15_READ(sctlr, 0, c1, c0, 0)
PROBE_CP15_READ(ttbr0, 0, c2, c0, 0)
PROBE_CP15_READ(ttbcr, 0, c2, c0, 2)
PROBE_CP15_READ(dacr, 0, c3, c0, 0)
PROBE_CP15_READ(hsctlr, 4, c1, c0, 0)
PROBE_CP15_READ(hvbar, 4, c12, c0, 0)
PROBE_CP15_READ(cntfrq, 0, c14, c0, 0)

#undef PROBE_CP15_READ

#define PROBE_CP15_WRITE(name, opc1, crn, crm, opc2)                         \
  static inline void write_##name(uint32_t v) {                              \
    asm volatile("mcr p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2        \
                 :: "r"(v) : "memory");                                      \
  }

PROBE_CP15_WRITE(vbar, 0, c12, c0, 0)
PROBE_CP15_WRITE(hvbar, 4, c12, c0, 0)

#undef PROBE_CP15_WRITE

// Flush the pipeline after a vector base change (CP15 barrier: ARMv6 on,
// and ISB where it exists; the probe runs both only on cores with VBAR).
static inline void cp15_isb() { asm volatile("mcr p15, 0, %0, c7, c5, 4" :: "r"(0) : "memory"); }

static inline uint32_t read_cpsr() {
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

/* Program status register and control register bits the checks use. */
constexpr uint32_t PSR_MODE_MASK = 0x1f;
constexpr uint32_t PSR_MODE_USR = 0x10;
constexpr uint32_t PSR_MODE_SVC = 0x13;
constexpr uint32_t PSR_MODE_HYP = 0x1a;
constexpr uint32_t PSR_F = 0x40;
constexpr uint32_t PSR_I = 0x80;
constexpr uint32_t SCTLR_M = 1u << 0;
constexpr uint32_t SCTLR_C = 1u << 2;
constexpr uint32_t HSCTLR_M = 1u << 0;
constexpr uint32_t HSCTLR_C = 1u << 2;
constexpr uint32_t MIDR_ARCH_SHIFT = 16;
constexpr uint32_t MIDR_ARCH_CPUID = 0xf;
constexpr uint32_t ID_PFR1_SECURITY_SHIFT = 4;
constexpr uint32_t ID_PFR1_VIRT_SHIFT = 12;
// Implementer ARM, part 0xc0x: every such Cortex-A core has the Security
// Extensions (and VBAR), even where QEMU hides them in ID_PFR1.
constexpr uint32_t MIDR_CORTEX_A_MASK = 0xff00ff00;
constexpr uint32_t MIDR_CORTEX_A = 0x4100c000;
constexpr uint32_t ID_PFR1_GENTIMER_SHIFT = 16;

#endif
