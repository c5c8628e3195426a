/* The fake's protocol database and configuration tables. */
#include <cstdio>
#include <cstdlib>

#include "services.h"

namespace fakefw {

// Keeps the handles, the protocols installed on them and the configuration tables, both for the
// test's setup and for the boot services that query them. Each handle is the address of its own
// heap object, so it stays valid as handles_ grows. Lookups walk the lists in insertion order and
// compare GUIDs. Setup methods act directly and abort or do nothing on bad input, while the
// services go through enter and leave and return a status.
EFI_HANDLE Firmware::new_handle() {
  handles_.push_back(std::make_unique<Handle>());
  return handles_.back().get();
}

// Compares addresses without following the pointer, so a made-up handle gives null instead of a
// crash.
Firmware::Handle *Firmware::handle_of(EFI_HANDLE handle) {
  for (auto &h : handles_) {
    if (h.get() == handle) {
      return h.get();
    }
  }
  return nullptr;
}

void Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  Handle *h = handle_of(handle);
  if (h == nullptr) {
    std::fprintf(stderr, "fakefw: install_protocol on an unknown handle\n");
    std::abort();
  }
  // A GUID occurs at most once per handle: installing it again swaps the interface in place.
  for (TableEntry &p : h->protocols) {
    if (efi_guid_equal(p.guid, guid)) {
      p.table = interface;
      return;
    }
  }
  h->protocols.push_back({guid, interface});
}

// Removing from an unknown handle, or a protocol that is not there, does nothing.
void Firmware::remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  Handle *h = handle_of(handle);
  if (h == nullptr) {
    return;
  }
  for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it) {
    if (efi_guid_equal(it->guid, guid)) {
      h->protocols.erase(it);
      return;
    }
  }
}

// Must run after each change to tables_: adding may move the array and removing changes the count,
// and the system table holds copies of both. With no tables the pointer is null.
void Firmware::refresh_tables() {
  system_table_.NumberOfTableEntries = static_cast<UINTN>(tables_.size());
  system_table_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

// Adds, replaces or removes by GUID. A null table removes the entry, or does nothing if there is
// none, so no entry is stored with a null table.
void Firmware::install_table(const EFI_GUID &guid, void *table) {
  for (auto it = tables_.begin(); it != tables_.end(); ++it) {
    if (efi_guid_equal(it->VendorGuid, guid)) {
      if (table == nullptr) {
        tables_.erase(it);
      } else {
        it->VendorTable = table;
      }
      refresh_tables();
      return;
    }
  }
  if (table != nullptr) {
    tables_.push_back({guid, table});
  }
  refresh_tables();
}

void *Firmware::find_table(const EFI_GUID &guid) const {
  for (const EFI_CONFIGURATION_TABLE &t : tables_) {
    if (efi_guid_equal(t.VendorGuid, guid)) {
      return t.VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS Services::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                    VOID **interface) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::HandleProtocol,
      {reinterpret_cast<uintptr_t>(handle), protocol ? protocol->Data1 : 0});
  if (call.fail) {
    return call.status;
  }
  if (interface == nullptr || protocol == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  *interface = nullptr;
  Firmware::Handle *h = fw.handle_of(handle);
  if (h == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  // A known handle without the protocol gives EFI_UNSUPPORTED, unlike an unknown handle, which is
  // an invalid parameter. In both cases the caller's pointer has already been cleared.
  for (const TableEntry &p : h->protocols) {
    if (efi_guid_equal(p.guid, *protocol)) {
      *interface = p.table;
      return fw.leave(call, EFI_SUCCESS);
    }
  }
  return fw.leave(call, EFI_UNSUPPORTED);
}

EFI_STATUS Services::LocateHandle(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *protocol,
                                  VOID *key, UINTN *buffer_size, EFI_HANDLE *buffer) {
  (void)key;
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::LocateHandle,
      {search, protocol ? protocol->Data1 : 0, buffer_size ? *buffer_size : 0});
  if (call.fail) {
    return call.status;
  }
  if (buffer_size == nullptr || search > ByProtocol ||
      (search == ByProtocol && protocol == nullptr)) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_HANDLE> found;
  if (search != ByRegisterNotify) { /* no registrations are modelled */
    for (auto &h : fw.handles_) {
      bool match = search == AllHandles;
      for (const TableEntry &p : h->protocols) {
        // For AllHandles match is already true, so protocol is not followed; it may be null in
        // that search.
        match = match || efi_guid_equal(p.guid, *protocol);
      }
      if (match) {
        found.push_back(h.get());
      }
    }
  }
  // With no match the caller's size is left as it was, whatever the buffer.
  if (found.empty()) {
    return fw.leave(call, EFI_NOT_FOUND);
  }
  const UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
  // Three handles of 4 bytes need 12. The size is judged before the buffer pointer, so a first
  // call with size 0 and a null buffer learns the size.
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return fw.leave(call, EFI_BUFFER_TOO_SMALL);
  }
  if (buffer == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  for (size_t i = 0; i < found.size(); i++) {
    buffer[i] = found[i];
  }
  *buffer_size = needed;
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::LocateProtocol(const EFI_GUID *protocol, VOID *registration,
                                    VOID **interface) {
  (void)registration;
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::LocateProtocol, {protocol ? protocol->Data1 : 0});
  if (call.fail) {
    return call.status;
  }
  if (interface == nullptr || protocol == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  // Takes the first match in the order the handles were made, so the oldest handle wins when
  // several carry the protocol.
  for (auto &h : fw.handles_) {
    for (const TableEntry &p : h->protocols) {
      if (efi_guid_equal(p.guid, *protocol)) {
        *interface = p.table;
        return fw.leave(call, EFI_SUCCESS);
      }
    }
  }
  *interface = nullptr;
  return fw.leave(call, EFI_NOT_FOUND);
}

EFI_STATUS Services::InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::InstallConfigurationTable,
      {guid ? guid->Data1 : 0, reinterpret_cast<uintptr_t>(table)});
  if (call.fail) {
    return call.status;
  }
  if (guid == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  // A null result from find_table means there is no such entry, since install_table stores no null
  // tables.
  if (table == nullptr && fw.find_table(*guid) == nullptr) {
    return fw.leave(call, EFI_NOT_FOUND);
  }
  // The reserved capacity is the limit, so this service does not make the array move under a
  // caller that is holding its address. With 8 entries in a capacity of 8, a new GUID fails, but
  // replacing or removing one still works.
  if (table != nullptr && fw.find_table(*guid) == nullptr &&
      fw.tables_.size() == fw.tables_.capacity()) {
    return fw.leave(call, EFI_OUT_OF_RESOURCES);
  }
  fw.install_table(*guid, table);
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver,
                                          EFI_HANDLE child) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::DisconnectController,
      {reinterpret_cast<uintptr_t>(controller), reinterpret_cast<uintptr_t>(driver),
       reinterpret_cast<uintptr_t>(child)});
  if (call.fail) {
    return call.status;
  }
  if (fw.handle_of(controller) == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  // Just noted for the test: the controller keeps its protocols, and driver and child go no
  // further than the call record.
  fw.disconnected_.push_back(controller);
  return fw.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
