/*
 * PCI I/O of one PCI function: its configuration space and its location.
 * Only those services have prototypes; the other slots keep the layout.
 */
#ifndef ZORUN_UEFI_PCI_IO_H
#define ZORUN_UEFI_PCI_IO_H

#include <stddef.h>

#include "uefi/guid.h"
#include "uefi/types.h"

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4, "PCI width is a 32-bit value");

struct EFI_PCI_IO_PROTOCOL;

typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                 EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                                 UINTN Count, VOID *Buffer);
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This,
                                                       UINTN *SegmentNumber, UINTN *BusNumber,
                                                       UINTN *DeviceNumber,
                                                       UINTN *FunctionNumber);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_UNUSED_SERVICE Read;
  EFI_UNUSED_SERVICE Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 8, "PCI access layout");

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 8, "PCI config access layout");

struct EFI_PCI_IO_PROTOCOL {
  EFI_UNUSED_SERVICE PollMem;
  EFI_UNUSED_SERVICE PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE Map;
  EFI_UNUSED_SERVICE Unmap;
  EFI_UNUSED_SERVICE AllocateBuffer;
  EFI_UNUSED_SERVICE FreeBuffer;
  EFI_UNUSED_SERVICE Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  EFI_UNUSED_SERVICE Attributes;
  EFI_UNUSED_SERVICE GetBarAttributes;
  EFI_UNUSED_SERVICE SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 68, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72, "PCI I/O layout");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80, "PCI I/O layout");
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88, "PCI I/O layout");

constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

/* Configuration-space registers and values. */
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
constexpr UINT32 PCI_CLASS_OFFSET = 0x0a; /* sub-class, then base class */
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr UINT16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr UINT16 PCI_CLASS_BRIDGE_P2P = 0x0604;

#endif
