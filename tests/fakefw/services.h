/* The fake's service implementations, one per table slot the stub uses. */
#ifndef ZORUN_TESTS_FAKEFW_SERVICES_H
#define ZORUN_TESTS_FAKEFW_SERVICES_H

#include "fakefw.h"

namespace fakefw {

// The functions are static so that their addresses fit the firmware tables' plain function
// pointers. Having no object, they find their state through Firmware::current(). A modelled
// service calls enter first, returns call.status at once if a fault was injected, and otherwise
// passes its result through leave. New services should keep that order so that counting and fault
// injection work.
struct Services {
  /* memory.cpp */
  static EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                  UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  static EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // In UEFI the key returned here is what ExitBootServices expects, and a later change to the
  // memory map makes it stale.
  static EFI_STATUS GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                 UINTN *descriptor_size, UINT32 *descriptor_version);
  static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFI_STATUS FreePool(VOID *buffer);
  static EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key);

  /* protocols.cpp */
  static EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                   VOID **interface);
  // In UEFI buffer_size is in bytes, not handles: three 8-byte handles need 24.
  static EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *protocol,
                                 VOID *key, UINTN *buffer_size, EFI_HANDLE *buffer);
  static EFI_STATUS LocateProtocol(const EFI_GUID *protocol, VOID *registration,
                                   VOID **interface);
  static EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, VOID *table);
  static EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver,
                                         EFI_HANDLE child);

  /* device_path.cpp */
  static EFI_STATUS LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                     EFI_HANDLE *device);

  /* runtime.cpp */
  static EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                UINTN *data_size, VOID *data);
  // Also deletes: a zero data_size, or attributes with neither boot nor runtime access, removes
  // the variable.
  static EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                UINTN data_size, const VOID *data);
  // Accepted once, and only after ExitBootServices; otherwise it notes a misuse and answers
  // EFI_UNSUPPORTED.
  static EFI_STATUS SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size,
                                         UINT32 descriptor_version,
                                         EFI_MEMORY_DESCRIPTOR *virtual_map);

  /* console.cpp */
  static EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
  static EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);

  /* events.cpp */
  static EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                VOID *context, EFI_EVENT *event);
  // UEFI counts trigger in units of 100 ns, so one second is 10,000,000, whereas Stall takes
  // microseconds.
  static EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger);
  static EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index);
  static EFI_STATUS CloseEvent(EFI_EVENT event);

  /* unmodelled.cpp: Stall adds up the time asked for; Unmodelled answers
   * for any service the fake does not model. */
  static EFI_STATUS Stall(UINTN microseconds);
  // The argument picks the service the call is counted under and the name in the misuse note. An
  // injected fault returns before the note is made.
  static EFI_STATUS Unmodelled(Service service);
  /* Any slot the stub has no business calling. */
  static void Unused();
};

}  // namespace fakefw

#endif
