/* The fake firmware's tables, bookkeeping and fault injection. */
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "services.h"

namespace fakefw {

namespace {

// Builds the UEFI system, boot and runtime tables, reserves the arena that stands for memory, and
// keeps the call log, counters, hooks and faults. The service functions get no object passed to
// them, so they reach the firmware through this pointer, which the constructor sets and the
// destructor clears; hence only one firmware can exist at a time. A service call starts with
// enter, which counts and logs it and decides whether it fails, and ends with leave, which stores
// its status. String helpers for UTF-16 and UTF-8 close the file.
Firmware *current_firmware = nullptr;

constexpr uint32_t arena_alignment = 2u << 20; /* kernel placement works in 2 MiB */
// The major version is in the upper 16 bits and the minor in the lower: 0x20046 is UEFI 2.70.
constexpr uint32_t uefi_revision = (2u << 16) | 70;
constexpr size_t table_capacity = 64;

// Indexed by the value of Service, so the order must follow the enum. The assertion below compares
// only the counts and does not notice two names swapped.
const char *const service_names[] = {
    "AllocatePages",    "FreePages",         "GetMemoryMap",
    "AllocatePool",     "FreePool",          "CreateEvent",
    "SetTimer",         "WaitForEvent",      "CloseEvent",
    "HandleProtocol",   "LocateHandle",      "LocateDevicePath",
    "InstallConfigurationTable", "ExitBootServices", "Stall",
    "DisconnectController", "LocateProtocol", "GetVariable",
    "SetVariable",      "SetVirtualAddressMap", "OutputString",
    "ReadKeyStroke",
    "Tcg2GetEventLog",  "Tcg2HashLogExtendEvent", "CcGetEventLog",
    "CcHashLogExtendEvent", "CcMapPcrToMrIndex", "GopQueryMode",
    "GopSetMode",       "ConvertTextToDevicePath", "OpenVolume",
    "FileOpen",         "FileClose",         "FileRead",
    "FileGetInfo",      "LoadFile",          "GetRNG",
    "PciGetLocation",   "PciRead",           "PciWrite",
    "GetMemoryAttributes", "SetMemoryAttributes", "ClearMemoryAttributes",
};
static_assert(sizeof(service_names) / sizeof(service_names[0]) ==
                  static_cast<unsigned>(Service::Count),
              "a name for every service");

// Gives the one catch-all function the type of whichever slot it is to fill.
template <typename Slot>
Slot unused_slot() {
  return reinterpret_cast<Slot>(&Services::Unused);
}

}  // namespace

const char *service_name(Service service) {
  return service_names[static_cast<unsigned>(service)];
}

// Everything but these three counts as a boot service, protocol calls such as FileRead included,
// so enter refuses them after ExitBootServices.
bool is_boot_service(Service service) {
  return service != Service::GetVariable && service != Service::SetVariable &&
         service != Service::SetVirtualAddressMap;
}

void Services::Unused() {
  Firmware::current().note_misuse("a service slot the fake does not provide was called");
}

Firmware::Firmware() : Firmware(Options{}) {}

Firmware::Firmware(const Options &options) : options_(options) {
  if (current_firmware != nullptr) {
    std::fprintf(stderr, "fakefw: only one firmware at a time\n");
    std::abort();
  }
  current_firmware = this;
  // Starts from a default Cpu, so nothing set under an earlier firmware carries over.
  cpu() = Cpu{};

  /* The arena: reserved, committed page by page as tests touch it. */
  arena_mapping_bytes_ = options_.arena_bytes + arena_alignment;
  // One alignment unit larger than the arena, so that arena_bytes still fit behind the base after
  // it is rounded up.
  arena_mapping_ = mmap(nullptr, arena_mapping_bytes_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (arena_mapping_ == MAP_FAILED) {
    std::perror("fakefw: arena");
    std::abort();
  }
  const uint32_t mapped = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arena_mapping_));
  // Rounds up to the next 2 MiB boundary: 0xf6123000 becomes 0xf6200000, while an address already
  // on a boundary stays.
  arena_base_ = (mapped + arena_alignment - 1) & ~(arena_alignment - 1);
  // Describes the whole arena as a single conventional region, its length in pages. Without the
  // option the constructor adds no region here.
  if (options_.conventional_arena) {
    add_region(EfiConventionalMemory, 0, options_.arena_bytes / page_bytes);
  }
  /* The image's heap in the arena's top 64 KiB, away from where the first
   * fits lie. */
  place_heap(arena_base_ + options_.arena_bytes - image_heap_bytes);

  // Slots without an implementation get unused_slot, so that calling one is noted as misuse
  // instead of jumping through a null pointer.
  EFI_BOOT_SERVICES &bs = boot_services_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = uefi_revision;
  bs.Hdr.HeaderSize = sizeof(bs);
  bs.RaiseTPL = unused_slot<EFI_UNUSED_SERVICE>();
  bs.RestoreTPL = unused_slot<EFI_UNUSED_SERVICE>();
  bs.AllocatePages = &Services::AllocatePages;
  bs.FreePages = &Services::FreePages;
  bs.GetMemoryMap = &Services::GetMemoryMap;
  bs.AllocatePool = &Services::AllocatePool;
  bs.FreePool = &Services::FreePool;
  bs.CreateEvent = &Services::CreateEvent;
  bs.SetTimer = &Services::SetTimer;
  bs.WaitForEvent = &Services::WaitForEvent;
  bs.SignalEvent = unused_slot<EFI_UNUSED_SERVICE>();
  bs.CloseEvent = &Services::CloseEvent;
  bs.CheckEvent = unused_slot<EFI_UNUSED_SERVICE>();
  bs.InstallProtocolInterface = unused_slot<EFI_INSTALL_PROTOCOL_INTERFACE>();
  bs.ReinstallProtocolInterface = unused_slot<EFI_UNUSED_SERVICE>();
  bs.UninstallProtocolInterface = unused_slot<EFI_UNUSED_SERVICE>();
  bs.HandleProtocol = &Services::HandleProtocol;
  bs.RegisterProtocolNotify = unused_slot<EFI_UNUSED_SERVICE>();
  bs.LocateHandle = &Services::LocateHandle;
  bs.LocateDevicePath = &Services::LocateDevicePath;
  bs.InstallConfigurationTable = &Services::InstallConfigurationTable;
  bs.LoadImage = unused_slot<EFI_IMAGE_LOAD>();
  bs.StartImage = unused_slot<EFI_IMAGE_START>();
  bs.Exit = unused_slot<EFI_UNUSED_SERVICE>();
  bs.UnloadImage = unused_slot<EFI_UNUSED_SERVICE>();
  bs.ExitBootServices = &Services::ExitBootServices;
  bs.GetNextMonotonicCount = unused_slot<EFI_UNUSED_SERVICE>();
  bs.Stall = &Services::Stall;
  bs.SetWatchdogTimer = unused_slot<EFI_UNUSED_SERVICE>();
  bs.ConnectController = unused_slot<EFI_UNUSED_SERVICE>();
  bs.DisconnectController = &Services::DisconnectController;
  bs.OpenProtocol = unused_slot<EFI_UNUSED_SERVICE>();
  bs.CloseProtocol = unused_slot<EFI_UNUSED_SERVICE>();
  bs.OpenProtocolInformation = unused_slot<EFI_UNUSED_SERVICE>();
  bs.ProtocolsPerHandle = unused_slot<EFI_UNUSED_SERVICE>();
  bs.LocateHandleBuffer = unused_slot<EFI_UNUSED_SERVICE>();
  bs.LocateProtocol = &Services::LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = unused_slot<EFI_UNUSED_SERVICE>();
  bs.UninstallMultipleProtocolInterfaces = unused_slot<EFI_UNUSED_SERVICE>();
  bs.CalculateCrc32 = unused_slot<EFI_UNUSED_SERVICE>();
  bs.CopyMem = unused_slot<EFI_UNUSED_SERVICE>();
  bs.SetMem = unused_slot<EFI_UNUSED_SERVICE>();
  bs.CreateEventEx = unused_slot<EFI_UNUSED_SERVICE>();

  // The three services implemented here are the ones is_boot_service lets through after
  // ExitBootServices.
  EFI_RUNTIME_SERVICES &rt = runtime_services_;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = uefi_revision;
  rt.Hdr.HeaderSize = sizeof(rt);
  rt.GetTime = unused_slot<EFI_UNUSED_SERVICE>();
  rt.SetTime = unused_slot<EFI_UNUSED_SERVICE>();
  rt.GetWakeupTime = unused_slot<EFI_UNUSED_SERVICE>();
  rt.SetWakeupTime = unused_slot<EFI_UNUSED_SERVICE>();
  rt.SetVirtualAddressMap = &Services::SetVirtualAddressMap;
  rt.ConvertPointer = unused_slot<EFI_UNUSED_SERVICE>();
  rt.GetVariable = &Services::GetVariable;
  rt.GetNextVariableName = unused_slot<EFI_UNUSED_SERVICE>();
  rt.SetVariable = &Services::SetVariable;
  rt.GetNextHighMonotonicCount = unused_slot<EFI_UNUSED_SERVICE>();
  rt.ResetSystem = unused_slot<EFI_UNUSED_SERVICE>();
  rt.UpdateCapsule = unused_slot<EFI_UNUSED_SERVICE>();
  rt.QueryCapsuleCapabilities = unused_slot<EFI_UNUSED_SERVICE>();
  rt.QueryVariableInfo = unused_slot<EFI_UNUSED_SERVICE>();

  console_mode_.MaxMode = 1;
  console_out_.Reset = unused_slot<EFI_UNUSED_SERVICE>();
  console_out_.OutputString = &Services::OutputString;
  console_out_.TestString = unused_slot<EFI_UNUSED_SERVICE>();
  console_out_.QueryMode = unused_slot<EFI_UNUSED_SERVICE>();
  console_out_.SetMode = unused_slot<EFI_UNUSED_SERVICE>();
  console_out_.SetAttribute = unused_slot<EFI_UNUSED_SERVICE>();
  console_out_.ClearScreen = unused_slot<EFI_UNUSED_SERVICE>();
  console_out_.SetCursorPosition = unused_slot<EFI_UNUSED_SERVICE>();
  console_out_.EnableCursor = unused_slot<EFI_UNUSED_SERVICE>();
  console_out_.Mode = &console_mode_;
  console_in_.Reset = unused_slot<EFI_UNUSED_SERVICE>();
  console_in_.ReadKeyStroke = &Services::ReadKeyStroke;
  console_in_.WaitForKey = &key_event_; /* signalled while a key is queued */

  // Up to this many entries can be added without the vector moving its storage, which keeps
  // pointers into it valid.
  tables_.reserve(table_capacity);
  vendor_ = u"Zorun fake firmware";

  EFI_SYSTEM_TABLE &st = system_table_;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = uefi_revision;
  st.Hdr.HeaderSize = sizeof(st);
  // Points into vendor_, so that string must not change while the table is in use. The cast is
  // needed because the field is not const.
  st.FirmwareVendor = const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(vendor_.c_str()));
  st.FirmwareRevision = 0x10000;
  st.ConsoleInHandle = new_handle();
  install_protocol(st.ConsoleInHandle, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &console_in_);
  st.ConIn = &console_in_;
  st.ConsoleOutHandle = new_handle();
  install_protocol(st.ConsoleOutHandle, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &console_out_);
  // The GUID alone marks the handle as a console output device; there is no interface behind it.
  install_protocol(st.ConsoleOutHandle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  st.ConOut = &console_out_;
  // Standard error shares the console's handle and protocol, so both kinds of output reach the
  // same OutputString.
  st.StandardErrorHandle = st.ConsoleOutHandle;
  st.StdErr = &console_out_;
  st.RuntimeServices = &runtime_services_;
  st.BootServices = &boot_services_;
  refresh_tables();

  image_handle_ = new_handle();
  loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded_image_.SystemTable = &system_table_;
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;
  loaded_image_.Unload = unused_slot<EFI_UNUSED_SERVICE>();
  install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);
}

// Frees the pool blocks still held, whose addresses are the keys of pool_. The arena is unmapped
// from the address mmap returned, not from the aligned base. Clearing the pointer lets the next
// firmware be constructed.
Firmware::~Firmware() {
  for (auto &entry : pool_) {
    std::free(reinterpret_cast<void *>(static_cast<uintptr_t>(entry.first)));
  }
  munmap(arena_mapping_, arena_mapping_bytes_);
  current_firmware = nullptr;
}

Firmware &Firmware::current() {
  if (current_firmware == nullptr) {
    std::fprintf(stderr, "fakefw: a firmware service was called with no firmware\n");
    std::abort();
  }
  return *current_firmware;
}

// Keeps its own copy, since the loaded image only points at the units; a later call replaces them,
// so earlier pointers must not be kept. The size is in bytes: abc with its terminator is 4 units
// and 8 bytes. An empty string without a terminator gives a null pointer and size 0.
void Firmware::set_load_options(const std::u16string &units, bool nul_terminated) {
  load_options_.assign(units.begin(), units.end());
  if (nul_terminated) {
    load_options_.push_back(0);
  }
  loaded_image_.LoadOptionsSize = static_cast<UINT32>(load_options_.size() * 2);
  loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
}

// Calls are numbered from 1 and the range includes both ends: nth 3 with times 2 fails calls 3 and
// 4. forever is kept as it is, because adding nth to it would wrap.
void Firmware::fail(Service service, unsigned nth, EFI_STATUS status, unsigned times) {
  const unsigned last = times == forever ? forever : nth + times - 1;
  faults_.push_back({service, nth, last, status});
}

// Several hooks may watch one service; they run in the order they were added. A hook should not
// add another, as enter is walking the list while it runs.
void Firmware::before(Service service, std::function<void(unsigned)> hook) {
  hooks_.emplace_back(service, std::move(hook));
}

// Callers must test fail first and, if it is set, return status without calling leave. Otherwise
// they do their work and pass the result through leave.
Firmware::Entry Firmware::enter(Service service, std::initializer_list<uint64_t> args) {
  // Counted before the hooks run, so a hook sees this call's own number. A hook that calls the
  // same service enters here again with the next number, and needs to check the number to avoid
  // endless recursion.
  const unsigned nth = ++counts_[static_cast<unsigned>(service)];
  /* Hooks run first: a service they call is logged before this one. */
  for (auto &hook : hooks_) {
    if (hook.first == service) {
      hook.second(nth);
    }
  }
  // Takes the log's size before the entry is added, which is that entry's index. An index stays
  // right when the log grows, where a pointer might not.
  Entry call = {call_log_.size(), false, EFI_SUCCESS};
  call_log_.push_back({service, EFI_SUCCESS, std::vector<uint64_t>(args)});
  // Tested before the faults, so after ExitBootServices a boot service gives EFI_UNSUPPORTED even
  // if another status was set up for it.
  if (exited_ && is_boot_service(service)) {
    note_misuse(std::string(service_name(service)) + " after ExitBootServices");
    call.fail = true;
    call.status = leave(call, EFI_UNSUPPORTED);
    return call;
  }
  // The first matching fault in the order of the fail calls decides the status.
  for (const Fault &fault : faults_) {
    if (fault.service == service && nth >= fault.first && nth <= fault.last) {
      call.fail = true;
      call.status = leave(call, fault.status);
      return call;
    }
  }
  return call;
}

// Overwrites the EFI_SUCCESS that enter logged provisionally. The index finds the right entry even
// if other calls were logged in between.
EFI_STATUS Firmware::leave(const Entry &call, EFI_STATUS status) {
  call_log_[call.index].status = status;
  return status;
}

std::ostream &operator<<(std::ostream &os, const Holdings &h) {
  os << "{pages:";
  for (const PageBlock &b : h.pages) {
    // Switches back to decimal after each address, since hex would otherwise stay set on the
    // stream for the counts and whatever is printed next.
    os << " [0x" << std::hex << b.start << " +" << std::dec << b.pages << " type " << b.type
       << "]";
  }
  os << " pool:";
  for (const PoolBlock &b : h.pool) {
    os << " [0x" << std::hex << b.address << std::dec << " " << b.size << " bytes type "
       << b.type << "]";
  }
  os << " tables: " << h.tables.size() << "}";
  return os;
}

std::u16string utf16(const char *ascii) {
  std::u16string units;
  for (; *ascii; ascii++) {
    // Without the cast a byte above 0x7f could be sign-extended, 0xe9 becoming 0xffe9. Each byte
    // becomes one unit; UTF-8 sequences are not decoded.
    units.push_back(static_cast<unsigned char>(*ascii));
  }
  return units;
}

// Stops at the terminator, and gives an empty string for null.
std::u16string units_of(const CHAR16 *text) {
  std::u16string units;
  for (; text != nullptr && *text != 0; text++) {
    units.push_back(*text);
  }
  return units;
}

std::string to_utf8(const std::u16string &units) {
  std::string out;
  for (size_t i = 0; i < units.size(); i++) {
    uint32_t code = units[i];
    // Joins a high and a low surrogate: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
    // A surrogate without its partner goes on unchanged and is written as three bytes.
    if (code >= 0xd800 && code <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      code = 0x10000 + ((code - 0xd800) << 10) + (units[i + 1] - 0xdc00);
      // Steps over the low half, which is already part of the code.
      i++;
    }
    append_utf8(out, code);
  }
  return out;
}

// The first byte's top bits tell the length and each further byte carries six bits, highest first.
void append_utf8(std::string &out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // 0xe9 becomes c3 a9.
    out += static_cast<char>(0xc0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    // 0x20ac becomes e2 82 ac.
    out += static_cast<char>(0xe0 | code >> 12);
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    // 0x1f600 becomes f0 9f 98 80.
    out += static_cast<char>(0xf0 | code >> 18);
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

}  // namespace fakefw
