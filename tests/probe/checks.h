/* The probe's checks, one topic (one report line) each. */
#ifndef ZORUN_PROBE_CHECKS_H
#define ZORUN_PROBE_CHECKS_H
#include "probe_layout.h"

/* What the processor offers, decided once from the mode and the IDs. */
struct probe_cpu {
  bool privileged;   // not user mode: processor registers can be read
  bool cpuid_scheme; // MIDR architecture 0xf: ID registers exist
  bool hyp;          // entered in HYP mode
  bool gentimer;     // ID_PFR1 reports the generic timer
  bool vmsa;         // an MMU with short-descriptor tables
  bool vbar;         // VBAR exists (the Security Extensions)
  uint32_t midr;
};

/* Reads of memory that may not be there: false when the read aborted
 * (only where the trap vectors are installed; elsewhere an abort stops the
 * probe as before). */
extern "C" bool probe_try_read_be32(uint32_t addr, uint32_t *value);
extern "C" bool probe_try_read_word(uint32_t addr, uint32_t *value);

probe_cpu probe_identify(const probe_entry_state &st);
void check_entry_state(const probe_entry_state &st, const probe_cpu &cpu);
/* Points the vector base at the probe's trap vectors where the processor
 * has one (VBAR, or HVBAR in HYP mode); after the entry state is read. */
void install_trap_vectors(const probe_cpu &cpu);
void check_timer(const probe_entry_state &st, const probe_cpu &cpu);
/* The raw road's masks: IRQ and FIQ masked in SVC mode. Not judged for a
 * kernel handed over from UEFI, which gets the firmware's masks. */
void check_interrupt_masks(const probe_entry_state &st, bool from_uefi);
/* Reports the tree at r2; true when its /chosen names a UEFI system table
 * (zorun,uefi-system-table): a kernel handed over from UEFI. */
bool check_device_tree(const probe_entry_state &st);
/* The UEFI hand-over the tree's /chosen describes (zorun,uefi-*): filled
 * by check_device_tree, reported by report_uefi_handover. An address is
 * taken only when it fits 32 bits; the memory map only when all four of
 * its properties are there and its start is not the placeholder. */
struct efi_handover {
  bool has_systab;
  uint32_t systab;
  bool has_mmap;
  uint32_t mmap_start, mmap_size, mmap_desc_size, mmap_desc_ver;
  uint32_t pc, tree; /* the kernel's entry and r2, located in the map */
  uint32_t sp;       /* and the stack pointer the image left */
};
void report_uefi_handover(const efi_handover &h);
/* The screen-info table's line (screen_check.cpp). */
void report_screen_info(uint32_t table);

void check_section_table(const probe_entry_state &st, const probe_cpu &cpu);
void check_padding(const probe_entry_state &st);

#endif
