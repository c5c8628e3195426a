/* The kernel's device tree and the hand-over. Not built yet: the boot
 * stops here and returns its failure to the firmware. */
#include "stub/tree.h"

#include "stub/log.h"

extern "C" EFI_STATUS stub_tree_build_and_exit(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *, uint32_t,
                                               const char *) {
  stub_log(STUB_LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}
