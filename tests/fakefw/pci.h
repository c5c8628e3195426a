/*
 * A fake PCI function: a handle with EFI_PCI_IO_PROTOCOL, a location and
 * 256 bytes of configuration space (class and command register set by the
 * test). Faults per function: GetLocation, a read at one offset, writes;
 * the firmware's per-call faults (PciGetLocation, PciRead, PciWrite) apply
 * as well.
 */
#ifndef ZORUN_TESTS_FAKEFW_PCI_H
#define ZORUN_TESTS_FAKEFW_PCI_H

#include <cstdint>
#include <map>
#include <vector>

#include "fakefw.h"

namespace fakefw {

class PciFunction {
 public:
  PciFunction(Firmware &fw, uint32_t bus, uint32_t device, uint32_t function,
              uint16_t class_code, uint16_t command);
  PciFunction(const PciFunction &) = delete;
  PciFunction &operator=(const PciFunction &) = delete;

  EFI_HANDLE handle() const { return handle_; }
  uint16_t config16(uint32_t offset) const;
  uint16_t command() const { return config16(PCI_COMMAND_OFFSET); }

  void fail_location(EFI_STATUS status) { location_fault_ = status; }
  void fail_read(uint32_t offset, EFI_STATUS status) { read_faults_[offset] = status; }
  void fail_writes(EFI_STATUS status) { write_fault_ = status; }

  struct Write {
    uint32_t offset;
    uint32_t width;
    std::vector<uint8_t> bytes;
  };
  /* Writes attempted, failed ones included. */
  const std::vector<Write> &writes() const { return writes_; }

 private:
  struct Interface {
    EFI_PCI_IO_PROTOCOL protocol;
    PciFunction *owner;
  };
  static EFI_STATUS GetLocation(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus,
                                UINTN *device, UINTN *function);
  static EFI_STATUS ConfigRead(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                               UINT32 offset, UINTN count, VOID *buffer);
  static EFI_STATUS ConfigWrite(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                UINT32 offset, UINTN count, VOID *buffer);
  bool in_space(EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, uint32_t count,
                uint32_t *bytes) const;

  Firmware &fw_;
  EFI_HANDLE handle_;
  Interface interface_{};
  uint32_t bus_, device_, function_;
  uint8_t config_[256] = {};
  EFI_STATUS location_fault_ = EFI_SUCCESS;
  std::map<uint32_t, EFI_STATUS> read_faults_;
  EFI_STATUS write_fault_ = EFI_SUCCESS;
  std::vector<Write> writes_;
};

}  // namespace fakefw

#endif
