/* The fake memory-attribute protocol. */
#include "memory_attribute.h"

#include <ostream>

namespace fakefw {

// Publishes the memory-attribute protocol on a new handle and logs what is asked of it. The three
// static entries find their object through the owner beside the protocol table; Set and Clear
// share change, while Get answers from reported_. No page attributes are modelled, so setting or
// clearing does not alter what Get reports.
MemoryAttribute::MemoryAttribute(Firmware &fw) : fw_(fw), handle_(fw.new_handle()) {
  interface_.protocol.GetMemoryAttributes = &MemoryAttribute::Get;
  interface_.protocol.SetMemoryAttributes = &MemoryAttribute::Set;
  interface_.protocol.ClearMemoryAttributes = &MemoryAttribute::Clear;
  interface_.owner = this;
  fw_.install_protocol(handle_, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &interface_.protocol);
}

EFI_STATUS MemoryAttribute::Get(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                UINT64 length, UINT64 *attributes) {
  MemoryAttribute *m = reinterpret_cast<Interface *>(self)->owner;
  const Firmware::Entry call = m->fw_.enter(Service::GetMemoryAttributes, {base, length});
  // Logged before any check, so failed and invalid calls show up as well, with the value Get would
  // have given.
  m->requests_.push_back({Service::GetMemoryAttributes, base, length, m->reported_});
  if (call.fail) {
    return call.status;
  }
  if (attributes == nullptr || length == 0) {
    return m->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  *attributes = m->reported_;
  return m->fw_.leave(call, EFI_SUCCESS);
}

// Set and Clear differ just in the service they name, which selects the injected failure and marks
// the log entry.
EFI_STATUS MemoryAttribute::change(Service service, uint64_t base, uint64_t length,
                                   uint64_t attributes) {
  const Firmware::Entry call = fw_.enter(service, {base, length, attributes});
  requests_.push_back({service, base, length, attributes});
  if (call.fail) {
    return call.status;
  }
  // An empty range is refused, yet it is already in the log.
  return fw_.leave(call, length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
}

EFI_STATUS MemoryAttribute::Set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                UINT64 length, UINT64 attributes) {
  return reinterpret_cast<Interface *>(self)->owner->change(Service::SetMemoryAttributes, base,
                                                            length, attributes);
}

EFI_STATUS MemoryAttribute::Clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                  UINT64 length, UINT64 attributes) {
  return reinterpret_cast<Interface *>(self)->owner->change(Service::ClearMemoryAttributes, base,
                                                            length, attributes);
}

// Prints a request in readable form, such as Name(0x1000, 0x2000, 0x0), and leaves the stream in
// decimal.
std::ostream &operator<<(std::ostream &os, const MemoryAttribute::Request &r) {
  return os << service_name(r.service) << "(0x" << std::hex << r.base << ", 0x" << r.length
            << ", 0x" << r.attributes << std::dec << ")";
}

}  // namespace fakefw
