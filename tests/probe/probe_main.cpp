/*
 * The probe kernel: reports the state it was entered in, checks what always
 * holds for a kernel entry, and exits with a status that tells the result.
 */
#include "checks.h"
#include "report.h"

// Reached from probe_trap: an exception the probe did not expect, reported
// by its vector offset (0x10 a data abort, for instance).
extern "C" uint32_t probe_exception(uint32_t slot, uint32_t return_address, uint32_t spsr) {
  line_begin();
  put_hex("exception_vector", slot * 4);
  put_hex("exception_lr", return_address);
  put_hex("exception_spsr", spsr);
  line_end();
  line_begin();
  put_raw(" FAIL unexpected exception (vector ");
  put_raw_hex(slot * 4);
  put_raw(")");
  line_end();
  return ADP_STOPPED_RUN_TIME_ERROR_UNKNOWN;
}

extern "C" uint32_t probe_main(const probe_entry_state *st) {
  const probe_cpu cpu = probe_identify(*st);
  check_entry_state(*st, cpu);
  install_trap_vectors(cpu);
  check_timer(*st, cpu);
  check_interrupt_masks(*st, check_device_tree(*st));
  check_section_table(*st, cpu);
  check_padding(*st);

  return report_verdict();
}
