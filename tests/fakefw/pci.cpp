/* The fake PCI I/O protocol of one function. */
#include "pci.h"

#include <cstring>

namespace fakefw {

namespace {

// Models one PCI function behind a PCI I/O protocol: its location and its configuration space can
// be used, while the other slots lead here and are noted as misuse. Reads and writes work on
// config_, which the constructor seeds with the command and class values. Each entry takes the
// firmware's injected failure first, then the fault set on this function, and then checks its
// arguments.
void unused_slot() {
  Firmware::current().note_misuse("a PCI I/O slot the fake does not provide was called");
}

}  // namespace

PciFunction::PciFunction(Firmware &fw, uint32_t bus, uint32_t device, uint32_t function,
                         uint16_t class_code, uint16_t command)
    : fw_(fw), handle_(fw.new_handle()), bus_(bus), device_(device), function_(function) {
  EFI_PCI_IO_PROTOCOL &p = interface_.protocol;
  // Filling these slots turns an unexpected call into a recorded misuse rather than a jump through
  // a null pointer.
  EFI_UNUSED_SERVICE *slots[] = {&p.PollMem, &p.PollIo, &p.Mem.Read, &p.Mem.Write,
                                 &p.Io.Read, &p.Io.Write, &p.CopyMem, &p.Map, &p.Unmap,
                                 &p.AllocateBuffer, &p.FreeBuffer, &p.Flush, &p.Attributes,
                                 &p.GetBarAttributes, &p.SetBarAttributes};
  for (EFI_UNUSED_SERVICE *slot : slots) {
    *slot = &unused_slot;
  }
  p.Pci.Read = &PciFunction::ConfigRead;
  p.Pci.Write = &PciFunction::ConfigWrite;
  p.GetLocation = &PciFunction::GetLocation;
  interface_.owner = this;
  std::memset(config_, 0xff, 4); /* vendor and device: nothing that matters here */
  // Configuration space is little-endian, so the low byte goes first: a command of 0x0107 is
  // stored as 07 01.
  config_[PCI_COMMAND_OFFSET] = static_cast<uint8_t>(command);
  config_[PCI_COMMAND_OFFSET + 1] = static_cast<uint8_t>(command >> 8);
  config_[PCI_CLASS_OFFSET] = static_cast<uint8_t>(class_code);
  config_[PCI_CLASS_OFFSET + 1] = static_cast<uint8_t>(class_code >> 8);
  fw_.install_protocol(handle_, EFI_PCI_IO_PROTOCOL_GUID, &interface_.protocol);
}

// Joins two bytes, low one first: 00 03 reads as 0x0300. The offset is not checked and must be at
// most 254.
uint16_t PciFunction::config16(uint32_t offset) const {
  return static_cast<uint16_t>(config_[offset] | config_[offset + 1] << 8);
}

bool PciFunction::in_space(EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, uint32_t count,
                           uint32_t *bytes) const {
  // The FIFO and fill widths, which follow the four plain ones, are not supported.
  if (width > EfiPciIoWidthUint64) {
    return false;
  }
  // Widths 0 to 3 mean 1, 2, 4 and 8 bytes, so width 1 with count 2 is 4 bytes. The 64-bit product
  // keeps a huge count from wrapping into range.
  const uint64_t total = (uint64_t{1} << width) * count;
  *bytes = static_cast<uint32_t>(total);
  // The offset must be a multiple of the width, and the access may end exactly at byte 256: two
  // bytes at 254 pass, four at 252 pass, four at 254 do not.
  return offset % (1u << width) == 0 && offset + total <= sizeof config_;
}

EFI_STATUS PciFunction::GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus,
                                    UINTN *device, UINTN *function) {
  PciFunction *f = reinterpret_cast<Interface *>(self)->owner;
  const Firmware::Entry call = f->fw_.enter(Service::PciGetLocation);
  if (call.fail) {
    return call.status;
  }
  if (f->location_fault_ != EFI_SUCCESS) {
    return f->fw_.leave(call, f->location_fault_);
  }
  if (!segment || !bus || !device || !function) {
    return f->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  *segment = 0;
  *bus = f->bus_;
  *device = f->device_;
  *function = f->function_;
  return f->fw_.leave(call, EFI_SUCCESS);
}

EFI_STATUS PciFunction::ConfigRead(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                   UINT32 offset, UINTN count, VOID *buffer) {
  PciFunction *f = reinterpret_cast<Interface *>(self)->owner;
  const Firmware::Entry call = f->fw_.enter(Service::PciRead, {width, offset, count});
  if (call.fail) {
    return call.status;
  }
  // A fault matches just the offset at which a read starts; a longer read that begins earlier and
  // runs across it still succeeds.
  auto fault = f->read_faults_.find(offset);
  if (fault != f->read_faults_.end()) {
    return f->fw_.leave(call, fault->second);
  }
  uint32_t bytes = 0;
  if (buffer == nullptr || !f->in_space(width, offset, count, &bytes)) {
    return f->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  std::memcpy(buffer, f->config_ + offset, bytes);
  return f->fw_.leave(call, EFI_SUCCESS);
}

EFI_STATUS PciFunction::ConfigWrite(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                    UINT32 offset, UINTN count, VOID *buffer) {
  PciFunction *f = reinterpret_cast<Interface *>(self)->owner;
  const Firmware::Entry call = f->fw_.enter(Service::PciWrite, {width, offset, count});
  uint32_t bytes = 0;
  const bool valid = buffer != nullptr && f->in_space(width, offset, count, &bytes);
  const uint8_t *data = static_cast<const uint8_t *>(buffer);
  // Logged ahead of the failure checks. An invalid write has no usable length, so it is logged
  // without bytes.
  f->writes_.push_back({offset, static_cast<uint32_t>(width),
                        valid ? std::vector<uint8_t>(data, data + bytes) : std::vector<uint8_t>()});
  if (call.fail) {
    return call.status;
  }
  if (f->write_fault_ != EFI_SUCCESS) {
    return f->fw_.leave(call, f->write_fault_);
  }
  if (!valid) {
    return f->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  // Stored as given, with no read-only bits, so later reads and command() see the new value.
  std::memcpy(f->config_ + offset, data, bytes);
  return f->fw_.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
