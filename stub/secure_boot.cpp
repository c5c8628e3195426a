/*
 * Whether UEFI Secure Boot is in force: "SecureBoot" on and the platform
 * out of setup mode, unless a first-stage loader's volatile "MokSBStateRT" says
 * that verification was turned off.
 */
#include "stub/secure_boot.h"

#include "stub/log.h"
#include "stub/system_table.h"

namespace {

constexpr EFI_GUID mok_state_vendor_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

constexpr char16_t secure_boot_name[] = u"SecureBoot";
constexpr char16_t setup_mode_name[] = u"SetupMode";
constexpr char16_t mok_state_name[] = u"MokSBStateRT";

const CHAR16 *name(const char16_t *text) { return reinterpret_cast<const CHAR16 *>(text); }

}  // namespace

extern "C" stub_secure_boot_state stub_read_secure_boot_state(void) {
  EFI_RUNTIME_SERVICES *rt = stub_runtime_services();

  /* A value the firmware reports but does not write counts as on. */
  uint8_t secure_boot = 1;
  UINTN size = 1;
  EFI_STATUS status = rt->GetVariable(name(secure_boot_name), &EFI_GLOBAL_VARIABLE_GUID, nullptr,
                                      &size, &secure_boot);
  if (status == EFI_NOT_FOUND) {
    return stub_sb_disabled;
  }
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return stub_sb_undetermined;
  }

  uint8_t setup_mode = 0;
  size = 1;
  rt->GetVariable(name(setup_mode_name), &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &setup_mode);

  if (secure_boot == 0 || setup_mode == 1) {
    return stub_sb_disabled;
  }

  uint8_t mok_state = 0;
  UINT32 attributes = 0;
  size = 1;
  status = rt->GetVariable(name(mok_state_name), &mok_state_vendor_guid, &attributes, &size,
                           &mok_state);
  if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1) {
    return stub_sb_disabled;
  }

  stub_log(STUB_LOG_INFO "UEFI Secure Boot is enabled.\n");
  return stub_sb_enabled;
}
