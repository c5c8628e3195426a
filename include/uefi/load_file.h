/*
 * LoadFile2: a file (not a boot image) that a device path names, read
 * into a caller's buffer; a call with too small a buffer gives the size.
 */
#ifndef ZORUN_UEFI_LOAD_FILE_H
#define ZORUN_UEFI_LOAD_FILE_H

#include <stddef.h>

#include "uefi/device_path.h"
#include "uefi/guid.h"
#include "uefi/types.h"

struct EFI_LOAD_FILE2_PROTOCOL;

typedef EFI_STATUS (*EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This,
                                     EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                     UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4, "load file 2 layout");

constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

#endif
