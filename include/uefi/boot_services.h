/*
 * The boot services table, every slot in the firmware's order. Services the
 * stub calls have their full prototypes; the others are opaque slots that
 * only keep the layout. Pointer arguments that the firmware only reads are
 * declared const: the calling convention does not change with it.
 */
#ifndef ZORUN_UEFI_BOOT_SERVICES_H
#define ZORUN_UEFI_BOOT_SERVICES_H

#include <stddef.h>

#include "uefi/device_path.h"
#include "uefi/guid.h"
#include "uefi/memory.h"
#include "uefi/tables.h"
#include "uefi/types.h"

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4, "search type is a 32-bit value");

enum EFI_TIMER_DELAY : UINT32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};
static_assert(sizeof(EFI_TIMER_DELAY) == 4, "timer kind is a 32-bit value");

constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr EFI_TPL TPL_APPLICATION = 4;

typedef VOID (*EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

typedef EFI_STATUS (*EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                         UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS (*EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
typedef EFI_STATUS (*EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                         UINTN *MapKey, UINTN *DescriptorSize,
                                         UINT32 *DescriptorVersion);
typedef EFI_STATUS (*EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS (*EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS (*EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *Event);
typedef EFI_STATUS (*EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
typedef EFI_STATUS (*EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS (*EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS (*EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                          VOID **Interface);
typedef EFI_STATUS (*EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                        const EFI_GUID *Protocol, VOID *SearchKey,
                                        UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS (*EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol,
                                             EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                             EFI_HANDLE *Device);
typedef EFI_STATUS (*EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
typedef EFI_STATUS (*EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS (*EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS (*EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle,
                                                EFI_HANDLE DriverImageHandle,
                                                EFI_HANDLE ChildHandle);
enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};
static_assert(sizeof(EFI_INTERFACE_TYPE) == 4, "interface type is a 32-bit value");

/* Called by the project's test applications, which act as a boot manager;
 * the stub itself never installs a protocol or starts an image. */
typedef EFI_STATUS (*EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                     EFI_INTERFACE_TYPE InterfaceType,
                                                     VOID *Interface);
typedef EFI_STATUS (*EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                     EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                     UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS (*EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                      CHAR16 **ExitData);
typedef EFI_STATUS (*EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration,
                                          VOID **Interface);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  /* Task priority */
  EFI_UNUSED_SERVICE RaiseTPL;
  EFI_UNUSED_SERVICE RestoreTPL;
  /* Memory */
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  /* Events and timers */
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_UNUSED_SERVICE SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;
  /* Protocol handlers */
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNUSED_SERVICE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  VOID *Reserved;
  EFI_UNUSED_SERVICE RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  /* Images */
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  /* Miscellaneous */
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  /* Driver support */
  EFI_UNUSED_SERVICE ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  /* Open and close protocol */
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  /* Library */
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_UNUSED_SERVICE LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  /* CRC */
  EFI_UNUSED_SERVICE CalculateCrc32;
  /* Memory helpers */
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE SetMem;
  EFI_UNUSED_SERVICE CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x20, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x28, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x30, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x44, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x58, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0x64, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0x6c,
              "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0x80, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0x88, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x94, "boot services layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0xac, "boot services layout");
static_assert(sizeof(EFI_BOOT_SERVICES) == 0xc8, "boot services layout");

#endif
