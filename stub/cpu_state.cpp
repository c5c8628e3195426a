/*
 * The processor state the firmware started the stub in and the one the
 * stub leaves for the decompressor, published in one table for the kernel;
 * and the refusal of a processor without the large-physical-address
 * extension, which the kernel needs.
 */
#include "stub/cpu_state.h"

#include "stub/log.h"
#include "stub/system_table.h"

namespace {

constexpr uint32_t psr_mode_mask = 0x1f;
constexpr uint32_t psr_mode_hyp = 0x1a;
constexpr uint32_t control_mmu_enable = 1u << 0; /* SCTLR.M and HSCTLR.M */
constexpr uint32_t id_mmfr0_vmsa_mask = 0xf;
/* VMSA support field values 5 to 7 have the long-descriptor format; the
 * field is read as a signed 4-bit number, so 8 to 15 (negative) fail too. */
constexpr int32_t id_mmfr0_vmsa_lpae = 5;

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & psr_mode_mask) == psr_mode_hyp; }

/* The control register of the mode the processor is in. */
uint32_t read_control(uint32_t cpsr) {
  return in_hyp_mode(cpsr) ? stub_read_hsctlr() : stub_read_sctlr();
}

int32_t vmsa_support(uint32_t id_mmfr0) {
  const int32_t field = static_cast<int32_t>(id_mmfr0 & id_mmfr0_vmsa_mask);
  return field >= 8 ? field - 16 : field;
}

}  // namespace

extern "C" {

stub_cpu_state_table *stub_cpu_state = nullptr;
EFI_GUID stub_cpu_state_table_guid = STUB_CPU_STATE_TABLE_GUID;

EFI_STATUS stub_check_cpu_state(void) {
  const uint32_t cpsr = stub_read_cpsr();
  const uint32_t control = read_control(cpsr);
  stub_log(STUB_LOG_INFO "Entering in %s mode with MMU %sabled\n",
           in_hyp_mode(cpsr) ? "HYP" : "SVC", (control & control_mmu_enable) ? "en" : "dis");

  EFI_BOOT_SERVICES *bs = stub_boot_services();
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(stub_cpu_state_table),
                                       reinterpret_cast<VOID **>(&stub_cpu_state));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  /* The exit words stay as the pool left them until the hand-over. */
  stub_cpu_state->entry_cpsr = cpsr;
  stub_cpu_state->entry_control = control;

  status = bs->InstallConfigurationTable(&stub_cpu_state_table_guid, stub_cpu_state);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: install_configuration_table() failed\n");
    bs->FreePool(stub_cpu_state);
    return status;
  }

  if (vmsa_support(stub_read_id_mmfr0()) < id_mmfr0_vmsa_lpae) {
    stub_log(STUB_LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
    /* Out of the table first: no entry may point to freed pool. */
    bs->InstallConfigurationTable(&stub_cpu_state_table_guid, nullptr);
    bs->FreePool(stub_cpu_state);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

/* After boot services: no firmware call, only the registers. */
void stub_record_exit_cpu_state(void) {
  const uint32_t cpsr = stub_read_cpsr();
  stub_cpu_state->exit_cpsr = cpsr;
  stub_cpu_state->exit_control = read_control(cpsr);
}
}
