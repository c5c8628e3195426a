/*
 * Conversion of device-path text into a device path. The firmware's
 * functions take no interface argument; the path they return is a pool
 * allocation that the caller gives back.
 */
#ifndef ZORUN_UEFI_DEVICE_PATH_TEXT_H
#define ZORUN_UEFI_DEVICE_PATH_TEXT_H

#include <stddef.h>

#include "uefi/device_path.h"
#include "uefi/guid.h"
#include "uefi/types.h"

typedef EFI_DEVICE_PATH_PROTOCOL *(*EFI_DEVICE_PATH_FROM_TEXT_PATH)(const CHAR16 *TextDevicePath);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_UNUSED_SERVICE ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 4,
              "device-path-from-text layout");
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 8, "device-path-from-text layout");

constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

#endif
