/*
 * The processor state at the stub's start and at the hand-over, published
 * for the kernel, and the refusal of processors without the
 * large-physical-address extension.
 */
#ifndef ZORUN_STUB_CPU_STATE_H
#define ZORUN_STUB_CPU_STATE_H

#include <stdint.h>

#include "stub_tables.h"
#include "uefi/uefi.h"

extern "C" {

/* The installed table, null until its allocation succeeds. */
extern stub_cpu_state_table *stub_cpu_state;
/* Its GUID, kept in the stub's read/write data. */
extern EFI_GUID stub_cpu_state_table_guid;

EFI_STATUS stub_check_cpu_state(void);
void stub_record_exit_cpu_state(void);

/* The processor registers the stub reads (the image reads the real ones;
 * host tests supply their own). */
uint32_t stub_read_cpsr(void);
uint32_t stub_read_sctlr(void);
uint32_t stub_read_hsctlr(void);
uint32_t stub_read_id_mmfr0(void);
}

#endif
