/*
 * The runtime services table, every slot in the firmware's order; the
 * services the stub calls have their full prototypes.
 */
#ifndef ZORUN_UEFI_RUNTIME_SERVICES_H
#define ZORUN_UEFI_RUNTIME_SERVICES_H

#include <stddef.h>

#include "uefi/guid.h"
#include "uefi/memory.h"
#include "uefi/tables.h"
#include "uefi/types.h"

/* Variable attributes. */
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

typedef EFI_STATUS (*EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                  UINT32 DescriptorVersion,
                                                  EFI_MEMORY_DESCRIPTOR *VirtualMap);
typedef EFI_STATUS (*EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef EFI_STATUS (*EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, const VOID *Data);

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  /* Time */
  EFI_UNUSED_SERVICE GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  /* Virtual memory */
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_UNUSED_SERVICE ConvertPointer;
  /* Variables */
  EFI_GET_VARIABLE GetVariable;
  EFI_UNUSED_SERVICE GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  /* Miscellaneous */
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_UNUSED_SERVICE ResetSystem;
  /* Capsules */
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  /* Variable information */
  EFI_UNUSED_SERVICE QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x28,
              "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x30, "runtime services layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x38, "runtime services layout");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x50, "runtime services layout");

#endif
