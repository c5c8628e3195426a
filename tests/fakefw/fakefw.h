/*
 * A fake UEFI firmware for host tests of the stub: a system table with boot
 * and runtime services, a memory map of typed regions with page and pool
 * allocation and full accounting, configuration tables, a protocol
 * database, variables, a recording console, a call log and fault
 * injection.
 *
 * Host tests are 32-bit, so the fake's "physical" addresses are real host
 * pointers: page allocations are carved out of one big aligned arena whose
 * host addresses form the physical map, pool blocks come from the host
 * heap. One Firmware exists at a time; its services reach it through
 * Firmware::current(), since firmware services get no context argument.
 *
 * Misuse by the code under test (freeing what was never allocated, boot
 * services after ExitBootServices, unmodelled services) never crashes the
 * test: it is recorded in misuse() for the test to assert on.
 */
#ifndef ZORUN_TESTS_FAKEFW_H
#define ZORUN_TESTS_FAKEFW_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace fakefw {

enum class Service : unsigned {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  SetTimer,
  WaitForEvent,
  CloseEvent,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  InstallConfigurationTable,
  ExitBootServices,
  Stall,
  DisconnectController,
  LocateProtocol,
  GetVariable,
  SetVariable,
  SetVirtualAddressMap,
  OutputString,
  ReadKeyStroke,
  /* Protocol functions: each protocol fake counts its calls and takes
   * faults through Firmware::enter and Firmware::leave under these. */
  Tcg2GetEventLog,
  Tcg2HashLogExtendEvent,
  CcGetEventLog,
  CcHashLogExtendEvent,
  CcMapPcrToMrIndex,
  GopQueryMode,
  GopSetMode,
  ConvertTextToDevicePath,
  OpenVolume,
  FileOpen,
  FileClose,
  FileRead,
  FileGetInfo,
  LoadFile,
  GetRNG,
  PciGetLocation,
  PciRead,
  PciWrite,
  GetMemoryAttributes,
  SetMemoryAttributes,
  ClearMemoryAttributes,
  Count,
};
const char *service_name(Service service);
bool is_boot_service(Service service);

constexpr uint64_t page_bytes = EFI_PAGE_SIZE;
constexpr unsigned forever = ~0u;

/* One descriptor of the memory map, in map order. */
struct Region {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
  uint64_t virtual_start;
  bool allocated; /* by AllocatePages (only such pages may be freed) */
  unsigned origin; /* the region the test added that this piece came from */
};

/* Everything the code under test holds: compare two snapshots to check that
 * a path gave back exactly what it took. */
struct PageBlock {
  uint64_t start;
  uint64_t pages;
  uint32_t type;
  bool operator==(const PageBlock &o) const {
    return start == o.start && pages == o.pages && type == o.type;
  }
};
struct PoolBlock {
  uint32_t address;
  uint32_t size;
  uint32_t type;
  bool operator==(const PoolBlock &o) const {
    return address == o.address && size == o.size && type == o.type;
  }
};
struct TableEntry {
  EFI_GUID guid;
  void *table;
  bool operator==(const TableEntry &o) const {
    return efi_guid_equal(guid, o.guid) && table == o.table;
  }
};
struct Holdings {
  std::vector<PageBlock> pages; /* in address order, contiguous blocks merged */
  std::vector<PoolBlock> pool;  /* in address order */
  std::vector<TableEntry> tables;
  bool operator==(const Holdings &o) const {
    return pages == o.pages && pool == o.pool && tables == o.tables;
  }
  bool operator!=(const Holdings &o) const { return !(*this == o); }
};
std::ostream &operator<<(std::ostream &os, const Holdings &h);

/* One service call: its status and its main scalar arguments, in the
 * order of the prototype (a pointer's target where the firmware reads one,
 * a GUID as its Data1):
 *   AllocatePages: type, memory type, pages, *Memory
 *   FreePages: memory, pages              AllocatePool: type, size
 *   FreePool: buffer                      GetMemoryMap: *MemoryMapSize
 *   ExitBootServices: handle, map key     HandleProtocol: handle, guid
 *   LocateHandle: search, guid, *size     LocateProtocol: guid
 *   InstallConfigurationTable: guid, table
 *   GetVariable: guid, *DataSize          SetVariable: guid, attributes, size
 *   SetVirtualAddressMap: map size, descriptor size, version
 *   Stall: microseconds
 *   CreateEvent: type, notify TPL, notify function, context
 *   SetTimer: event, delay type, trigger    WaitForEvent: count
 *   CloseEvent: event                       GopQueryMode, GopSetMode: mode */
struct Call {
  Service service;
  EFI_STATUS status;
  std::vector<uint64_t> args;
};

struct Variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct VirtualMapCall {
  uint32_t map_size;
  uint32_t descriptor_size;
  uint32_t descriptor_version;
  std::vector<uint8_t> descriptors; /* a copy of what was passed */
};

struct Options {
  uint32_t arena_bytes = 128u << 20;   /* host memory behind the map */
  uint32_t descriptor_size = 48;       /* larger than the record, as firmware may */
  bool conventional_arena = true;      /* start with the whole arena free */
};

struct Services; /* the service implementations */

class Firmware {
 public:
  Firmware();
  explicit Firmware(const Options &options);
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  static Firmware &current();

  EFI_SYSTEM_TABLE *system_table() { return &system_table_; }
  EFI_BOOT_SERVICES *boot_services() { return &boot_services_; }
  EFI_RUNTIME_SERVICES *runtime_services() { return &runtime_services_; }

  /* The image that the firmware started: a handle with a loaded-image
   * protocol whose load options tests set. */
  EFI_HANDLE image_handle() const { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image() { return &loaded_image_; }
  void set_load_options(const std::u16string &units, bool nul_terminated = true);

  /* Memory map. add_region places a region at an offset of the arena (its
   * pages are real host memory); add_region_at places one anywhere, with no
   * memory behind it (for device regions or memory above 4 GiB). Both
   * return the region's physical start and change the map key. */
  uint32_t arena_base() const { return arena_base_; }
  uint32_t arena_bytes() const { return options_.arena_bytes; }
  void clear_map();
  uint64_t add_region(uint32_t type, uint32_t arena_offset, uint64_t pages,
                      uint64_t attribute = 0, uint64_t virtual_start = 0);
  uint64_t add_region_at(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0,
                         uint64_t virtual_start = 0);
  const std::vector<Region> &map() const { return map_; }
  UINTN map_key() const { return map_key_; }
  /* A new map key for an unchanged map: as if an event had allocated and
   * freed memory since the last GetMemoryMap. */
  void change_map_key() { map_changed(); }
  uint32_t descriptor_size() const { return options_.descriptor_size; }

  /* Accounting. */
  Holdings holdings() const;
  uint64_t pages_held() const;
  size_t pool_blocks_held() const { return pool_.size(); }

  /* Configuration tables, directly (no service call is counted). */
  void install_table(const EFI_GUID &guid, void *table);
  void *find_table(const EFI_GUID &guid) const;

  /* Protocol database, directly. */
  EFI_HANDLE new_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid);
  /* Gives the handle a device path (a copy the firmware keeps), as the
   * device-path protocol that LocateDevicePath matches against. */
  void install_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path);
  /* Controllers that DisconnectController was called for, in call order. */
  const std::vector<EFI_HANDLE> &disconnected() const { return disconnected_; }

  /* Variables, directly. */
  void set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                    const std::vector<uint8_t> &data);
  const Variable *variable(const std::u16string &name, const EFI_GUID &guid) const;
  /* SetVariable that would delete this variable fails with status (the
   * variable stays). */
  void refuse_delete(const std::u16string &name, const EFI_GUID &guid, EFI_STATUS status);

  /* Console: every OutputString call's units (up to its NUL). */
  const std::vector<std::u16string> &console_writes() const { return console_writes_; }
  std::u16string console_text() const;
  void clear_console() { console_writes_.clear(); }
  void remove_console(); /* ConOut and its handle become null */
  void remove_console_in(); /* ConIn and its handle become null */
  /* Keys wait in ConIn in order; a queued key signals WaitForKey. */
  void push_key(EFI_INPUT_KEY key) { keys_.push_back(key); }
  size_t keys_queued() const { return keys_.size(); }

  /* Events (events.cpp): the ones the code under test created and has not
   * closed, and the time that WaitForEvent let pass by firing timers, in
   * 100 ns units. A queued key signals ConIn's WaitForKey at once; an armed
   * timer fires when nothing else is signalled. */
  size_t events_open() const { return events_.size(); }
  uint64_t waited_100ns() const { return waited_; }

  /* Fault injection: calls nth .. nth + times - 1 of service (counted from 1
   * over the firmware's life) return status and do nothing else. */
  void fail(Service service, unsigned nth, EFI_STATUS status, unsigned times = 1);
  /* The next call of service fails. */
  void fail_next(Service service, EFI_STATUS status) { fail(service, calls(service) + 1, status); }
  /* Runs before every call of service, before fault injection; the
   * argument is the call's number. */
  void before(Service service, std::function<void(unsigned)> hook);

  unsigned calls(Service service) const { return counts_[static_cast<unsigned>(service)]; }
  const std::vector<Call> &call_log() const { return call_log_; }
  const std::vector<std::string> &misuse() const { return misuse_; }
  bool boot_services_exited() const { return exited_; }
  const std::vector<VirtualMapCall> &virtual_map_calls() const { return virtual_map_calls_; }
  uint64_t stalled_microseconds() const { return stalled_; }

  /* Service bookkeeping, for every service and protocol function of the
   * fake: enter() counts and logs the call and runs the hooks; when the
   * call must fail without effect (fault injection, boot services gone) it
   * says so and leave() has been done. Otherwise the function does its
   * work and returns leave(call, status). */
  struct Entry {
    size_t index; /* in the call log */
    bool fail;
    EFI_STATUS status;
  };
  Entry enter(Service service, std::initializer_list<uint64_t> args = {});
  EFI_STATUS leave(const Entry &call, EFI_STATUS status);
  void note_misuse(const std::string &what) { misuse_.push_back(what); }
  /* A pool block handed out by a protocol fake as firmware hands out
   * memory it allocated (no service call is counted); FreePool frees it. */
  void *pool_allocate(uint32_t type, uint32_t size);

 private:
  friend struct Services;

  struct Handle {
    std::vector<TableEntry> protocols; /* guid and interface */
  };
  struct Fault {
    Service service;
    unsigned first;
    unsigned last;
    EFI_STATUS status;
  };
  using VariableKey = std::pair<std::u16string, std::string>;
  static VariableKey variable_key(const std::u16string &name, const EFI_GUID &guid);


  /* Memory map work. */
  void map_changed() { map_key_++; }
  uint64_t add_region_entry(Region region);
  bool find_free_range(EFI_ALLOCATE_TYPE type, uint64_t pages, uint64_t *start) const;
  /* Changes [start, start + pages) to type/allocated; the range must lie in
   * one region. Splits and merges neighbours. */
  void retype_range(size_t index, uint64_t start, uint64_t pages, uint32_t type, bool allocated);
  void merge_neighbours();
  int region_index(uint64_t start, uint64_t pages) const;
  Handle *handle_of(EFI_HANDLE handle);
  void refresh_tables();

  Options options_;
  void *arena_mapping_ = nullptr;
  uint32_t arena_mapping_bytes_ = 0;
  uint32_t arena_base_ = 0;

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_out_{};
  SIMPLE_TEXT_OUTPUT_MODE console_mode_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL console_in_{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::u16string vendor_;
  std::vector<uint16_t> load_options_;

  std::vector<Region> map_;
  UINTN map_key_ = 1;
  unsigned next_origin_ = 0;
  std::map<uint32_t, PoolBlock> pool_;

  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  std::vector<std::unique_ptr<Handle>> handles_;
  EFI_HANDLE image_handle_ = nullptr;
  std::map<VariableKey, Variable> variables_;
  std::map<VariableKey, EFI_STATUS> refused_deletes_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> device_paths_;
  std::vector<EFI_HANDLE> disconnected_;

  std::vector<std::u16string> console_writes_;
  std::vector<EFI_INPUT_KEY> keys_;

  struct Event {
    uint32_t type;
    bool armed;       /* a timer set and not yet fired or cancelled */
    uint32_t delay;   /* EFI_TIMER_DELAY of the arming */
    uint64_t trigger; /* 100 ns units */
  };
  Event *event_of(EFI_EVENT event);
  Event key_event_{};
  std::vector<std::unique_ptr<Event>> events_;
  uint64_t waited_ = 0;

  unsigned counts_[static_cast<unsigned>(Service::Count)] = {};
  std::vector<Fault> faults_;
  std::vector<std::pair<Service, std::function<void(unsigned)>>> hooks_;
  std::vector<Call> call_log_;
  std::vector<std::string> misuse_;
  bool exited_ = false;
  std::vector<VirtualMapCall> virtual_map_calls_;
  uint64_t stalled_ = 0;
};

/* UTF-16 test helpers. to_utf8 joins surrogate pairs and writes any other
 * unit as its code point. */
std::u16string utf16(const char *ascii);
/* The units of a NUL-terminated UTF-16 text the code under test passed
 * (none for a null pointer). */
std::u16string units_of(const CHAR16 *text);
std::string to_utf8(const std::u16string &units);
/* The UTF-8 bytes of one code point (1 to 4 of them), appended to out. */
void append_utf8(std::string &out, uint32_t code);

}  // namespace fakefw

#endif
