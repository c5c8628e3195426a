/* The processor-state table. Not built yet: nothing is checked or published. */
#include "stub/cpu_state.h"

extern "C" {

stub_cpu_state_table *stub_cpu_state = nullptr;

EFI_STATUS stub_check_cpu_state(void) { return EFI_SUCCESS; }
void stub_record_exit_cpu_state(void) {}
}
