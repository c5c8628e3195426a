/*
 * PCI bus-master shutdown before the kernel takes over: the firmware's
 * drivers let go of every function off bus 0 (a VGA display excepted, so
 * the console stays), then every bridge stops forwarding bus-master
 * requests. Also the memory-attribute protection of an image.
 */
#include "stub/pci.h"

#include "stub/log.h"
#include "stub/system_table.h"

namespace {

// Turns a handle into its PCI I/O interface, or null, for both passes of stub_quiesce_pci_dma.
// That function takes one snapshot of the handles, disconnects drivers in the first pass and
// clears bus mastering on bridges in the second. Failures on one device do not stop the passes.
// stub_protect_image_regions shares no state with it and works through the memory-attribute
// protocol instead.
EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL *pci = nullptr;
  if (stub_boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                           reinterpret_cast<VOID **>(&pci)) != EFI_SUCCESS) {
    return nullptr;
  }
  return pci;
}

bool read_config16(EFI_PCI_IO_PROTOCOL *pci, uint32_t offset, uint16_t *value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

}  // namespace

extern "C" void stub_quiesce_pci_dma(void) {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  UINTN size = 0;
  // A size query: with no buffer, existing handles give EFI_BUFFER_TOO_SMALL and the bytes needed
  // in size; EFI_NOT_FOUND means there is no PCI device to quiet.
  EFI_STATUS status =
      bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) {
    return;
  }
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  EFI_HANDLE *handles = nullptr;
  if (bs->AllocatePool(EfiLoaderData, size, reinterpret_cast<VOID **>(&handles)) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles) !=
      EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    bs->FreePool(handles);
    return;
  }
  // The second LocateHandle rewrites size with the bytes it stored, so the count covers filled
  // entries only: 48 bytes of 4-byte handles make 12.
  const uint32_t count = size / sizeof(EFI_HANDLE);

  for (uint32_t i = 0; i < count; i++) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    if (pci == nullptr) {
      continue;
    }
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    uint16_t class_code = 0;
    // A function whose location or class cannot be read keeps its drivers.
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0 ||
        !read_config16(pci, PCI_CLASS_OFFSET, &class_code) || class_code == PCI_CLASS_DISPLAY_VGA) {
      continue;
    }
    // Null driver and child arguments detach every driver from the handle. This comes before the
    // bridges are touched, so that drivers stop while their devices can still complete transfers.
    bs->DisconnectController(handles[i], nullptr, nullptr);
  }

  /* Bridges on every bus, bus 0 included. */
  for (uint32_t i = 0; i < count; i++) {
    // The interface is looked up again, since disconnecting a controller can remove the PCI I/O
    // protocol of handles in the snapshot.
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
    uint16_t class_code = 0;
    uint16_t command = 0;
    if (pci == nullptr || !read_config16(pci, PCI_CLASS_OFFSET, &class_code) ||
        class_code != PCI_CLASS_BRIDGE_P2P || !read_config16(pci, PCI_COMMAND_OFFSET, &command) ||
        !(command & PCI_COMMAND_BUS_MASTER)) {
      continue;
    }
    // Only the bus-master bit goes, the rest of the register is written back as read: 0x0107
    // becomes 0x0103.
    command &= static_cast<uint16_t>(~PCI_COMMAND_BUS_MASTER);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) !=
        EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
  }

  bs->FreePool(handles);
}

extern "C" void stub_protect_image_regions(uint32_t base, uint32_t image_size,
                                           uint32_t code_size) {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory = nullptr;
  if (stub_boot_services()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<VOID **>(&memory)) != EFI_SUCCESS) {
    return;
  }

  UINT64 attributes = 0;
  // Read before any change, because the result decides below which half of the image still needs
  // its execute permission changed.
  const EFI_STATUS status = memory->GetMemoryAttributes(memory, base, image_size, &attributes);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_WARNING
             "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
             status);
    return;
  }
  // Read-only comes first, so code that starts non-executable is not made executable while still
  // writable. On failure the execute permissions stay as they were.
  if (memory->SetMemoryAttributes(memory, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to remap code region read-only\n");
    return;
  }
  // An image that is already non-executable needs only its code opened; otherwise only its data is
  // closed. With base 0x100000, image_size 0x5000 and code_size 0x2000, the latter covers 0x3000
  // bytes from 0x102000. code_size must be below image_size.
  if (attributes & EFI_MEMORY_XP) {
    if (memory->ClearMemoryAttributes(memory, base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS) {
      stub_log(STUB_LOG_WARNING "WARNING: Failed to remap code region executable\n");
    }
  } else if (memory->SetMemoryAttributes(memory, base + code_size,
                                         image_size - code_size,
                                         EFI_MEMORY_XP) != EFI_SUCCESS) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}
