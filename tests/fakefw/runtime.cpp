/* The fake's runtime services: variables and the virtual address map. */
#include <cstring>

#include "services.h"

namespace fakefw {

// The GUID goes into the string as raw bytes with an explicit length, so zero bytes inside it
// don't cut the key short.
Firmware::VariableKey Firmware::variable_key(const std::u16string &name, const EFI_GUID &guid) {
  return {name, std::string(reinterpret_cast<const char *>(&guid), sizeof guid)};
}

// Stores directly, replacing any earlier value. It bypasses enter/leave, so a test's setup is
// neither counted nor open to injected faults.
void Firmware::set_variable(const std::u16string &name, const EFI_GUID &guid,
                            uint32_t attributes, const std::vector<uint8_t> &data) {
  variables_[variable_key(name, guid)] = {attributes, data};
}

// The result points into variables_, so it must not be used after the variable is deleted.
const Variable *Firmware::variable(const std::u16string &name, const EFI_GUID &guid) const {
  auto found = variables_.find(variable_key(name, guid));
  return found == variables_.end() ? nullptr : &found->second;
}

// The refusal stays in place for every later delete of this key, but it does not stop SetVariable
// from overwriting the value.
void Firmware::refuse_delete(const std::u16string &name, const EFI_GUID &guid,
                             EFI_STATUS status) {
  refused_deletes_[variable_key(name, guid)] = status;
}

EFI_STATUS Services::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                 UINTN *data_size, VOID *data) {
  Firmware &fw = Firmware::current();
  // The arguments are logged before they are validated, hence the null guards here.
  const Firmware::Entry call = fw.enter(Service::GetVariable,
      {guid ? guid->Data1 : 0, data_size ? *data_size : 0});
  if (call.fail) {
    return call.status;
  }
  if (name == nullptr || guid == nullptr || data_size == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  auto found = fw.variables_.find(Firmware::variable_key(units_of(name), *guid));
  // After ExitBootServices a variable without runtime access looks exactly like a missing one,
  // though it stays in the map.
  if (found == fw.variables_.end() ||
      (fw.exited_ && !(found->second.attributes & EFI_VARIABLE_RUNTIME_ACCESS))) {
    return fw.leave(call, EFI_NOT_FOUND);
  }
  const Variable &v = found->second;
  const UINTN size = static_cast<UINTN>(v.data.size());
  // This must come before the null check on data, because callers probe for the size with a null
  // buffer. For a 10-byte variable, a call with *data_size 0 sets it to 10 and returns
  // EFI_BUFFER_TOO_SMALL, leaving attributes unwritten.
  if (*data_size < size) {
    *data_size = size;
    return fw.leave(call, EFI_BUFFER_TOO_SMALL);
  }
  if (data == nullptr && size != 0) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  // An empty variable may be read with a null data pointer, which memcpy must not be given.
  if (size != 0) {
    std::memcpy(data, v.data.data(), size);
  }
  *data_size = size;
  if (attributes != nullptr) {
    *attributes = v.attributes;
  }
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                 UINTN data_size, const VOID *data) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::SetVariable,
      {guid ? guid->Data1 : 0, attributes, data_size});
  if (call.fail) {
    return call.status;
  }
  if (name == nullptr || name[0] == 0 || guid == nullptr ||
      (data_size != 0 && data == nullptr)) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  const Firmware::VariableKey key = Firmware::variable_key(units_of(name), *guid);
  const uint32_t access = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  // Two forms mean delete: no data, or attributes with neither access bit. Four bytes written with
  // attributes 0 therefore remove the variable rather than store it.
  if (data_size == 0 || (attributes & access) == 0) {
    auto refused = fw.refused_deletes_.find(key);
    // A refusal counts only while the variable exists; deleting a missing one still answers
    // EFI_NOT_FOUND.
    if (refused != fw.refused_deletes_.end() && fw.variables_.count(key) != 0) {
      return fw.leave(call, refused->second);
    }
    if (fw.variables_.erase(key) == 0) {
      return fw.leave(call, EFI_NOT_FOUND);
    }
    return fw.leave(call, EFI_SUCCESS);
  }
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  fw.variables_[key] = {attributes, std::vector<uint8_t>(bytes, bytes + data_size)};
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size,
                                          UINT32 descriptor_version,
                                          EFI_MEMORY_DESCRIPTOR *virtual_map) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::SetVirtualAddressMap,
      {map_size, descriptor_size, descriptor_version});
  if (call.fail) {
    return call.status;
  }
  // The recorded calls double as the "already done" flag. A call that is refused or faulted is not
  // recorded, so a valid one can still follow it.
  if (!fw.exited_ || !fw.virtual_map_calls_.empty()) {
    fw.note_misuse("SetVirtualAddressMap before ExitBootServices or twice");
    return fw.leave(call, EFI_UNSUPPORTED);
  }
  VirtualMapCall record{map_size, descriptor_size, descriptor_version, {}};
  // The map is kept as raw bytes because entries are descriptor_size apart, which may be more than
  // the size of the struct. A null or empty map is still recorded, with no descriptors, and
  // succeeds.
  if (virtual_map != nullptr && map_size != 0) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(virtual_map);
    record.descriptors.assign(bytes, bytes + map_size);
  }
  fw.virtual_map_calls_.push_back(record);
  return fw.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
