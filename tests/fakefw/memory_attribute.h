/*
 * A fake EFI_MEMORY_ATTRIBUTE_PROTOCOL: GetMemoryAttributes reports what
 * the test set; every call is recorded with its range and attributes, and
 * takes the firmware's per-call faults (GetMemoryAttributes,
 * SetMemoryAttributes, ClearMemoryAttributes).
 */
#ifndef ZORUN_TESTS_FAKEFW_MEMORY_ATTRIBUTE_H
#define ZORUN_TESTS_FAKEFW_MEMORY_ATTRIBUTE_H

#include <cstdint>
#include <vector>

#include "fakefw.h"

namespace fakefw {

// Lets a test choose the attributes the firmware claims for memory and afterwards check which
// changes were requested. The test calls report first, runs the code under test, then compares
// requests() with what it expects, in call order. Copying is disabled because the installed
// protocol and its owner pointer refer to this very object.
class MemoryAttribute {
 public:
  explicit MemoryAttribute(Firmware &fw);
  MemoryAttribute(const MemoryAttribute &) = delete;
  MemoryAttribute &operator=(const MemoryAttribute &) = delete;

  EFI_HANDLE handle() const { return handle_; }
  // Holds for all later Get calls, whatever their range, until the next report; before the first
  // it is 0.
  void report(uint64_t attributes) { reported_ = attributes; }

  struct Request {
    Service service;
    uint64_t base;
    uint64_t length;
    uint64_t attributes; /* for Get: what was reported */
    // Compares all four fields, so whole request lists can be compared at once.
    bool operator==(const Request &o) const {
      return service == o.service && base == o.base && length == o.length &&
             attributes == o.attributes;
    }
  };
  const std::vector<Request> &requests() const { return requests_; }

 private:
  // What the firmware hands out is the address of protocol. It must stay the first member, since
  // the entries cast that address back to Interface to reach owner.
  struct Interface {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
    MemoryAttribute *owner;
  };
  static EFI_STATUS Get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                        UINT64 length, UINT64 *attributes);
  static EFI_STATUS Set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                        UINT64 length, UINT64 attributes);
  static EFI_STATUS Clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                          UINT64 length, UINT64 attributes);
  EFI_STATUS change(Service service, uint64_t base, uint64_t length, uint64_t attributes);

  Firmware &fw_;
  EFI_HANDLE handle_;
  Interface interface_;
  uint64_t reported_ = 0;
  std::vector<Request> requests_;
};

std::ostream &operator<<(std::ostream &os, const MemoryAttribute::Request &r);

}  // namespace fakefw

#endif
