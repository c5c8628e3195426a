/*
 * The table header shared by the firmware's tables, the system table and
 * the configuration-table entries, in the 32-bit layout.
 */
#ifndef ZORUN_UEFI_TABLES_H
#define ZORUN_UEFI_TABLES_H

#include <stddef.h>

#include "uefi/guid.h"
#include "uefi/types.h"

struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "table header layout");

/* "IBI SYST", "BOOTSERV" and "RUNTSERV" in memory order. */
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "configuration entry layout");
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "configuration entry layout");

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x24, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2c, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 0x34, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x38, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3c, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x40, "system table layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44, "system table layout");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x48, "system table layout");

/* EFI_RT_PROPERTIES_TABLE: which runtime services stay usable. */
struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  UINT32 RuntimeServicesSupported;
};
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4,
              "runtime properties layout");
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8, "runtime properties layout");

constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3fff;

#endif
