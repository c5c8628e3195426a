/* Page attributes of memory ranges (read-only, execute-protected). */
#ifndef ZORUN_UEFI_MEMORY_ATTRIBUTE_H
#define ZORUN_UEFI_MEMORY_ATTRIBUTE_H

#include <stddef.h>

#include "uefi/guid.h"
#include "uefi/types.h"

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;

typedef EFI_STATUS (*EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                UINT64 *Attributes);
typedef EFI_STATUS (*EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                UINT64 Attributes);
typedef EFI_STATUS (*EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                  EFI_PHYSICAL_ADDRESS BaseAddress,
                                                  UINT64 Length, UINT64 Attributes);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
  EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 4,
              "memory attribute layout");
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 8,
              "memory attribute layout");
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 12, "memory attribute layout");

constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

#endif
