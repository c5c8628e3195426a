/* The entry state: registers, mode, control registers, generic timer. */
#include "checks.h"
#include "cp15.h"
#include "report.h"

probe_cpu probe_identify(const probe_entry_state &st) {
  probe_cpu cpu{};
  const uint32_t mode = st.cpsr & PSR_MODE_MASK;
  cpu.privileged = mode != PSR_MODE_USR;
  cpu.hyp = mode == PSR_MODE_HYP;
  if (!cpu.privileged) return cpu;
  cpu.midr = read_midr();
  cpu.cpuid_scheme = ((cpu.midr >> MIDR_ARCH_SHIFT) & 0xf) == MIDR_ARCH_CPUID;
  if (cpu.cpuid_scheme) {
    cpu.gentimer = ((read_id_pfr1() >> ID_PFR1_GENTIMER_SHIFT) & 0xf) != 0;
    cpu.vmsa = (read_id_mmfr0() & 0xf) != 0;
    cpu.vbar = (cpu.midr & MIDR_CORTEX_A_MASK) == MIDR_CORTEX_A ||
               ((read_id_pfr1() >> ID_PFR1_SECURITY_SHIFT) & 0xf) != 0;
  } else {
    // Before the CPUID scheme every core this probe runs on with an MMU
    // has short-descriptor tables; the protection-unit cores (part 0x94x,
    // 0x74x) have none.
    const uint32_t part = (cpu.midr >> 4) & 0xff0;
    cpu.vmsa = part != 0x940 && part != 0x740;
  }
  return cpu;
}

void check_entry_state(const probe_entry_state &st, const probe_cpu &cpu) {
  line_begin();
  put_hex("pc", st.pc);
  put_hex("r0", st.r0);
  put_hex("r1", st.r1);
  put_hex("r2", st.r2);
  put_hex("cpsr", st.cpsr);
  put_hex("sp", st.sp);
  uint32_t sctlr = 0;
  if (cpu.privileged) {
    sctlr = read_sctlr();
    put_hex("midr", cpu.midr);
    put_hex("sctlr", sctlr);
  }
  uint32_t hsctlr = 0;
  if (cpu.hyp) {
    hsctlr = read_hsctlr();
    put_hex("hsctlr", hsctlr);
    put_hex("hvbar", read_hvbar());
  }
  line_end();

  if (st.r0 != 0) fail("r0 is not 0");
  if (sctlr & SCTLR_M) fail("MMU on");
  if (sctlr & SCTLR_C) fail("data cache on");
  // In HYP mode the kernel runs under HSCTLR: the same two bits apply.
  if (hsctlr & HSCTLR_M) fail("HYP MMU on");
  if (hsctlr & HSCTLR_C) fail("HYP data cache on");
}

void check_interrupt_masks(const probe_entry_state &st, bool from_uefi) {
  // A kernel handed over from UEFI keeps the masks its firmware left:
  // the scenario compares them with what the firmware left.
  if (from_uefi) return;
  if ((st.cpsr & PSR_MODE_MASK) == PSR_MODE_SVC && (st.cpsr & (PSR_I | PSR_F)) != (PSR_I | PSR_F))
    fail("IRQ or FIQ not masked in SVC mode");
}

extern "C" const uint32_t probe_vectors[];

void install_trap_vectors(const probe_cpu &cpu) {
  const uint32_t base = reinterpret_cast<uint32_t>(probe_vectors);
  if (cpu.hyp) {
    write_hvbar(base);
  } else if (cpu.privileged && cpu.vbar) {
    write_vbar(base);
  } else {
    return;
  }
  cp15_isb();
}

void check_timer(const probe_entry_state &st, const probe_cpu &cpu) {
  if (!cpu.gentimer) return;
  line_begin();
  put_hex("cntfrq", read_cntfrq());
  put_hex64("cntvct", st.cntvct_hi, st.cntvct_lo);
  line_end();
  if (!st.timer_valid) fail("generic timer not read at entry");
}
