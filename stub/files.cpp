/* Load-option files and the RAM disk. Not built yet: there are never any. */
#include "stub/files.h"

extern "C" {

EFI_STATUS stub_load_option_files(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *, uint32_t, uint32_t,
                                  uint32_t, uint32_t *address, uint32_t *size) {
  if (address == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *address = 0;
  *size = 0;
  return EFI_NOT_READY;
}

EFI_STATUS stub_find_and_load_initrd(EFI_LOADED_IMAGE_PROTOCOL *, uint32_t, uint32_t,
                                     stub_initrd_table **) {
  return EFI_SUCCESS;
}
}
