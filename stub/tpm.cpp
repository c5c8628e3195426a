/* TPM event log and measurements. Not built yet: no TPM is ever found. */
#include "stub/tpm.h"

extern "C" {

void stub_save_tpm_event_log(void) {}

EFI_STATUS stub_measure_to_pcr(uint32_t, uint32_t, uint32_t) { return EFI_UNSUPPORTED; }
}
