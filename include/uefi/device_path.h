/*
 * Device-path nodes: a header of type, subtype and a 16-bit length (stored
 * as two bytes, so nodes need no alignment), followed by the node's data.
 */
#ifndef ZORUN_UEFI_DEVICE_PATH_H
#define ZORUN_UEFI_DEVICE_PATH_H

#include "uefi/types.h"

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1,
              "device-path node header layout");

constexpr UINT8 EFI_MEDIA_DEVICE_PATH = 4;
constexpr UINT8 EFI_MEDIA_VENDOR_DP = 3;
constexpr UINT8 EFI_MEDIA_FILEPATH_DP = 4;
constexpr UINT8 EFI_END_DEVICE_PATH_TYPE = 0x7f;
constexpr UINT8 EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

#endif
