/*
 * The firmware's TPM event log copied for the kernel, and measurements of
 * what the stub hands on into PCR 9 as tagged events.
 */
#ifndef ZORUN_STUB_TPM_H
#define ZORUN_STUB_TPM_H

#include <stdint.h>

#include "uefi/uefi.h"

/* One row of the tagged-event table. */
struct stub_tagged_event {
  uint32_t pcr_index;
  uint32_t tag_id;
  uint32_t description_size; /* NUL included */
  char description[52];
};
static_assert(sizeof(stub_tagged_event) == 64, "tagged-event row layout");

/* Rows of stub_tagged_event_table. */
constexpr uint32_t STUB_TAGGED_EVENT_INITRD = 0;
constexpr uint32_t STUB_TAGGED_EVENT_LOAD_OPTIONS = 1;

extern "C" {

extern const stub_tagged_event stub_tagged_event_table[2];

void stub_save_tpm_event_log(void);
void stub_copy_event_log_table(uint32_t log_format, uint64_t log_start, uint64_t last_entry,
                               uint8_t truncated, const void *final_events);

/* EFI_UNSUPPORTED, silently, when the firmware has no measuring protocol. */
EFI_STATUS stub_measure_to_pcr(uint32_t data, uint32_t size, uint32_t row);
}

#endif
