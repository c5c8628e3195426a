/*
 * Files named in the load options ("initrd=", "dtb=") and the initial RAM
 * disk, from the firmware's LoadFile2 device path or from those files.
 */
#ifndef ZORUN_STUB_FILES_H
#define ZORUN_STUB_FILES_H

#include <stdint.h>

#include "stub_tables.h"
#include "uefi/uefi.h"

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;

extern "C" {

/* The RAM disk's vendor media device path (24 bytes). */
extern const uint8_t stub_initrd_device_path[24];

/* Located on first use and kept. */
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *stub_devpath_from_text;

/* Every file named after prefix (UTF-16, prefix_bytes long) in the load
 * options, concatenated in one page block. EFI_SUCCESS: *address, *size
 * hold the block and the bytes loaded; EFI_NOT_READY: 0 and 0. */
EFI_STATUS stub_load_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *prefix,
                                  uint32_t prefix_bytes, uint32_t soft_limit,
                                  uint32_t hard_limit, uint32_t *address, uint32_t *size);

/* The RAM disk (LoadFile2 first, then "initrd=" files), published as the
 * RAM-disk table. EFI_SUCCESS also when there is none. */
EFI_STATUS stub_find_and_load_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                     uint32_t soft_limit, uint32_t hard_limit,
                                     stub_initrd_table **out);
}

#endif
