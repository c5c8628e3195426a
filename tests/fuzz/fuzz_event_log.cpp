// libFuzzer target over the copy of the firmware's TPM event log: a TPM 1.2
// or crypto-agile log and a final-events table whose every byte, and so
// every size field, is the input's, served by the fake TCG2 and
// confidential-computing protocols and copied by stub_save_tpm_event_log as
// the stub runs it.
//
// An independent model of the walk (below, from the log formats, with
// 64-bit sums: a log lies inside the 32-bit address space) says which bytes
// the copy may read, whether a table must come out and what it must hold.
// While the stub runs, only the bytes the model reads are addressable: the
// address sanitizer reports any other read of the log or of the table, and
// any write outside the table's pool block (which has exactly its size).
// Checked: the table (or none), its block's size and type, the messages,
// the protocol calls, and nothing else left allocated.
//
// Input: byte 0 the route (bits 0-1: 0 TCG2, 1 confidential computing, 2
// both, 3 neither; bit 2: a final-events table under the route's GUID;
// bit 3: a decoy table under the other protocol's GUID; bits 4-5: 1 fails
// AllocatePool, 2 fails InstallConfigurationTable; bit 6: the last entry
// is reported as 0; bit 7: the final-events table, not the log, lies in
// the arena that ends nearest to 4 GiB); bytes 1 and 2 how GetEventLog answers for the
// crypto-agile and the TPM 1.2 format (bits 0-1: 1 a device error, 2 no
// answer, else success; bit 2: a failure still writes the outputs; bit 3:
// the log start reported as 0; bit 4: truncated); bytes 3-4 the log start
// and 5-6 the last entry, as u16 offsets into the log image (modulo its
// length + 1); bytes 7-8 the log image's length (modulo what follows + 1).
// Then the log image, then the final-events table's image (its 16-byte
// head included). Memory beyond either image reads as zeros.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cc_measurement.h"
#include "fakefw.h"
#include "stub/log.h"
#include "stub/system_table.h"
#include "stub/tpm.h"
#include "stub_tables.h"
#include "tcg2.h"

namespace {

[[noreturn]] void fault(const char *what) {
  std::fprintf(stderr, "fuzz_event_log: %s\n", what);
  std::abort();
}

constexpr size_t control_bytes = 9;
constexpr uint64_t space_end = uint64_t{1} << 32;

/* Where the images lie: two arenas, one above the other, as close below
 * 4 GiB as the process can map them (the highest pages that a 32-bit
 * process on a 64-bit kernel can map end at 0xffffe000), so that small
 * sizes already reach the end of the address space. Mapped once, so that
 * an input's addresses (which decide where its sizes leave the space) stay
 * the same; the heap serves when those pages are taken. */
constexpr uint32_t arena_bytes = 1u << 18;
constexpr uint32_t highest_mappable_end = 0xffffe000u;
uint8_t *arena(int which) {
  static uint8_t *const low = [] {
    void *p = mmap(reinterpret_cast<void *>(highest_mappable_end - 2 * arena_bytes),
                   2 * arena_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return static_cast<uint8_t *>(p != MAP_FAILED ? p : std::malloc(2 * arena_bytes));
  }();
  return low + which * arena_bytes;
}
constexpr int low_arena = 0;
constexpr int top_arena = 1;

uint64_t address_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }

/* --- Memory as the model reads it -------------------------------------- */

/* The bytes the model reads, as ranges; reading outside both arenas marks
 * the input as one this harness cannot back. */
class Memory {
 public:
  void read(uint64_t address, uint64_t count) {
    if (count == 0) {
      return;
    }
    if (!inside(address, count)) {
      unbacked_ = true;
      return;
    }
    ranges_.push_back({address, count});
  }
  uint32_t byte(uint64_t address) {
    read(address, 1);
    return inside(address, 1) ? *reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address))
                              : 0;
  }
  uint32_t u16(uint64_t address) { return byte(address) | byte(address + 1) << 8; }
  uint32_t u32(uint64_t address) { return u16(address) | u16(address + 2) << 16; }
  uint64_t u64(uint64_t address) { return u32(address) | uint64_t{u32(address + 4)} << 32; }

  bool unbacked() const { return unbacked_; }
  const std::vector<std::pair<uint64_t, uint64_t>> &ranges() const { return ranges_; }
  /* Reads from a mark on are a phase of their own, which can be dropped:
   * its ranges and whether it read beyond the arenas. */
  struct Mark {
    size_t ranges;
    bool unbacked;
  };
  Mark mark() const { return {ranges_.size(), unbacked_}; }
  bool unbacked_since(const Mark &mark) const { return unbacked_ && !mark.unbacked; }
  void drop_since(const Mark &mark) {
    ranges_.resize(mark.ranges);
    unbacked_ = mark.unbacked;
  }

 private:
  static bool inside(uint64_t address, uint64_t count) {
    for (int a = 0; a < 2; a++) {
      const uint64_t base = address_of(arena(a));
      if (address >= base && address + count <= base + arena_bytes) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  bool unbacked_ = false;
};

/* --- The model ---------------------------------------------------------- */

/* The size of an entry, or that it does not fit: it (or the walk to its
 * end) passes the end of the 32-bit space. */
struct EntrySize {
  bool fits;
  uint32_t bytes;
};

/* A crypto-agile entry at e, its digests described by the log's first
 * entry h. Size 0 when h is not a "Spec ID Event03" header (with its
 * algorithm table inside its event data), when e's digest count is not the
 * header's algorithm count, when e names an algorithm the header does not,
 * and when e's EventType and EventSize are both 0. */
EntrySize agile_size(Memory &m, uint64_t e, uint64_t h) {
  if (e + 12 <= space_end) {
    m.read(e, 12); // the fixed head: a stub may read it before the header's tests
  }
  if (h + 60 > space_end) {
    return {true, 0};
  }
  static const char signature[16] = "Spec ID Event03";
  bool header = m.u32(h) == 0 && m.u32(h + 4) == 3;
  for (uint64_t i = 0; i < 20; i++) {
    header = m.byte(h + 8 + i) == 0 && header;
  }
  for (uint64_t i = 0; i < 16; i++) {
    header = m.byte(h + 32 + i) == static_cast<uint8_t>(signature[i]) && header;
  }
  const uint64_t n = m.u32(h + 56);
  const uint64_t header_data = m.u32(h + 28);
  if (!header || n == 0 || 28 + 4 * n > header_data || h + 60 + 4 * n > space_end) {
    return {true, 0};
  }
  if (e + 12 > space_end) {
    return {false, 0};
  }
  if (m.u32(e + 8) != n) {
    return {true, 0};
  }
  uint64_t at = e + 12;
  for (uint64_t d = 0; d < n; d++) {
    if (at + 2 > space_end) {
      return {false, 0};
    }
    const uint32_t id = m.u16(at);
    at += 2;
    uint64_t row = 0;
    while (row < n && m.u16(h + 60 + 4 * row) != id) {
      row++;
    }
    if (row == n) {
      return {true, 0};
    }
    at += m.u16(h + 62 + 4 * row);
  }
  if (at + 4 > space_end) {
    return {false, 0};
  }
  const uint64_t event_size = m.u32(at);
  if (m.u32(e + 4) == 0 && event_size == 0) {
    return {true, 0};
  }
  const uint64_t end = at + 4 + event_size;
  if (end > space_end) {
    return {false, 0};
  }
  return {true, static_cast<uint32_t>(end - e)};
}

struct Outcome {
  bool table;
  std::string message;
  bool allocates;           // AllocatePool for the table is called
  uint32_t allocation_size; // with this size
  uint32_t log_size;
  uint32_t final_size;
  uint8_t format;
  uint64_t start;
};

/* The copy of a log whose start is not 0. */
Outcome model_copy(Memory &m, uint32_t format, uint64_t start, uint64_t last, uint64_t final_table,
                   bool allocation_fails, bool installation_fails, bool *too_large) {
  Outcome o = {false, "", false, 0, 0, 0, static_cast<uint8_t>(format), start};
  static const std::string out_of_range =
      "EFI stub: ERROR: Event log size out of range: not copied\r\n";
  uint64_t log_size = 0;
  if (last != 0) {
    if (last < start) {
      // The last entry's sizes may be read before its place is judged.
      if (format != 2 && last + 32 <= space_end) {
        m.read(last + 28, 4);
      } else if (format == 2) {
        agile_size(m, last, start);
      }
      o.message = out_of_range;
      return o;
    }
    uint64_t last_size = 0;
    if (format != 2) {
      if (last + 32 > space_end) {
        o.message = out_of_range;
        return o;
      }
      last_size = 32 + uint64_t{m.u32(last + 28)};
      if (last + last_size > space_end) {
        o.message = out_of_range;
        return o;
      }
    } else {
      const EntrySize s = agile_size(m, last, start);
      if (!s.fits) {
        o.message = out_of_range;
        return o;
      }
      last_size = s.bytes;
    }
    log_size = last - start + last_size;
    if (log_size + 12 > 0xffffffffu) {
      o.message = out_of_range;
      return o;
    }
  }
  o.allocates = true;
  o.allocation_size = static_cast<uint32_t>(log_size + 12);
  o.log_size = static_cast<uint32_t>(log_size);

  // What the copy reads once its table is held: the final events, then the
  // log. A log or final events that this harness cannot back are left
  // unread: the table's allocation then fails.
  const Memory::Mark phase = m.mark();
  uint64_t final_size = 0;
  if (final_table != 0) {
    m.read(final_table, 16);
    const uint64_t number = m.u64(final_table + 8);
    const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(number));
    for (int32_t k = 0; number != 0 && k < count; k++) {
      const EntrySize s = agile_size(m, final_table + 16 + final_size, start);
      if (!s.fits || s.bytes == 0) {
        break; // every later pass would measure the same entry and add 0
      }
      final_size += s.bytes;
    }
  }
  m.read(start, log_size);
  *too_large = m.unbacked_since(phase);
  if (*too_large) {
    m.drop_since(phase);
    allocation_fails = true;
  }
  if (allocation_fails) {
    o.message = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";
    return o;
  }
  o.final_size = static_cast<uint32_t>(final_size);
  o.table = !installation_fails;
  return o;
}

/* How one GetEventLog call answers. */
struct Answer {
  bool given;
  bool succeeds;
  bool written_on_failure;
  bool start_zero;
  bool truncated;
};
Answer answer_of(uint8_t bits) {
  const unsigned status = bits & 3;
  return {status != 2, status != 1 && status != 2, (bits & 4) != 0, (bits & 8) != 0,
          (bits & 16) != 0};
}

/* --- Poisoning --------------------------------------------------------- */

void poison_all() {
  for (int a = 0; a < 2; a++) {
    ASAN_POISON_MEMORY_REGION(arena(a), arena_bytes);
  }
}
void unpoison_all() {
  for (int a = 0; a < 2; a++) {
    ASAN_UNPOISON_MEMORY_REGION(arena(a), arena_bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < control_bytes) {
    return 0;
  }
  const uint8_t route = data[0];
  const unsigned protocols = route & 3;
  const bool with_tcg2 = protocols == 0 || protocols == 2;
  const bool with_cc = protocols == 1 || protocols == 2;
  const bool with_final = route & 4;
  const bool with_decoy = route & 8;
  const unsigned fault_kind = (route >> 4) & 3;
  const bool last_zero = route & 64;
  const bool final_on_top = route & 128;
  const Answer agile = answer_of(data[1]);
  const Answer tpm12 = answer_of(data[2]);
  const size_t rest = size - control_bytes;
  const size_t log_length = (data[7] | data[8] << 8) % (rest + 1);
  const uint32_t start_offset = (data[3] | data[4] << 8) % (log_length + 1);
  const uint32_t last_offset = (data[5] | data[6] << 8) % (log_length + 1);
  const uint8_t *log_image = data + control_bytes;
  const uint8_t *final_image = log_image + log_length;
  const size_t final_length = rest - log_length;
  if (log_length > arena_bytes || final_length > arena_bytes) {
    return 0;
  }

  uint8_t *log_memory = arena(final_on_top ? low_arena : top_arena);
  uint8_t *final_memory = arena(final_on_top ? top_arena : low_arena);
  std::memset(log_memory, 0, arena_bytes);
  std::memset(final_memory, 0, arena_bytes);
  std::memcpy(log_memory, log_image, log_length);
  std::memcpy(final_memory, final_image, final_length);
  const uint64_t start = address_of(log_memory) + start_offset;
  const uint64_t last = last_zero ? 0 : address_of(log_memory) + last_offset;
  // The decoy: a table no route reads (it stays unaddressable).
  static uint8_t *const decoy = static_cast<uint8_t *>(std::malloc(16));

  // The model of stub_save_tpm_event_log: which answers it asks for and
  // what it does with them.
  Memory m;
  uint64_t got_start = 0;
  uint64_t got_last = 0;
  bool copies = false;
  uint32_t format = 2;
  uint64_t final_table = 0;
  std::vector<uint64_t> formats_asked; // GetEventLog calls, in order
  const auto ask = [&](const Answer &a, uint32_t f) {
    formats_asked.push_back(f);
    if (a.given && (a.succeeds || a.written_on_failure)) {
      got_start = a.start_zero ? 0 : start;
      got_last = last;
    }
    return a.given && a.succeeds;
  };
  if (with_tcg2) {
    if (ask(agile, 2) && got_start != 0) {
      final_table = with_final ? address_of(final_memory) : 0;
      copies = true;
    } else if (ask(tpm12, 1)) {
      format = 1;
      copies = true;
    }
  } else if (with_cc) {
    copies = ask(agile, 2);
    final_table = with_final ? address_of(final_memory) : 0;
  }
  copies = copies && got_start != 0;
  bool too_large = false;
  Outcome expected = {false, "", false, 0, 0, 0, 0, 0};
  if (copies) {
    expected = model_copy(m, format, got_start, got_last, final_table, fault_kind == 1,
                          fault_kind == 2, &too_large);
  }
  if (m.unbacked()) {
    return 0; // the size walk reads beyond what this harness holds
  }

  fakefw::Options options;
  options.arena_bytes = static_cast<uint32_t>(fakefw::page_bytes);
  options.conventional_arena = false;
  fakefw::Firmware fw(options);
  stub_system_table = fw.system_table();
  stub_log_level = STUB_LOG_LEVEL_DEFAULT;
  fakefw::Tcg2 tcg2;
  fakefw::CcMeasurement cc;
  if (with_tcg2) {
    fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, tcg2.protocol());
  }
  if (with_cc) {
    fw.install_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, cc.protocol());
  }
  for (fakefw::MeasuringFake *fake : {static_cast<fakefw::MeasuringFake *>(&tcg2),
                                      static_cast<fakefw::MeasuringFake *>(&cc)}) {
    const Answer answers[2] = {agile, tpm12};
    const uint32_t answer_formats[2] = {2, 1};
    for (int i = 0; i < 2; i++) {
      const Answer &a = answers[i];
      if (a.given) {
        fake->set_event_log(answer_formats[i],
                            {a.succeeds ? EFI_SUCCESS : EFI_DEVICE_ERROR, a.start_zero ? 0 : start,
                             last, a.truncated, a.written_on_failure});
      }
    }
  }
  const EFI_GUID &route_guid = with_tcg2 || !with_cc ? EFI_TCG2_FINAL_EVENTS_TABLE_GUID
                                                     : EFI_CC_FINAL_EVENTS_TABLE_GUID;
  const EFI_GUID &other_guid = with_tcg2 || !with_cc ? EFI_CC_FINAL_EVENTS_TABLE_GUID
                                                     : EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
  if (with_final) {
    fw.install_table(route_guid, final_memory);
  }
  if (with_decoy) {
    std::memset(decoy, 0, 16);
    decoy[8] = 1;
    fw.install_table(other_guid, decoy);
  }
  if (fault_kind == 1 || too_large) {
    fw.fail(fakefw::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  } else if (fault_kind == 2) {
    fw.fail(fakefw::Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  }
  const fakefw::Holdings before = fw.holdings();

  poison_all();
  ASAN_POISON_MEMORY_REGION(decoy, 16);
  for (const auto &r : m.ranges()) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(static_cast<uintptr_t>(r.first)),
                                r.second);
  }
  stub_save_tpm_event_log();
  unpoison_all();
  ASAN_UNPOISON_MEMORY_REGION(decoy, 16);

  // The calls it made.
  std::vector<uint64_t> asked;
  std::vector<uint64_t> allocations;
  for (const fakefw::Call &c : fw.call_log()) {
    if (c.service == fakefw::Service::Tcg2GetEventLog ||
        c.service == fakefw::Service::CcGetEventLog) {
      if ((c.service == fakefw::Service::Tcg2GetEventLog) != with_tcg2) {
        fault("GetEventLog of the wrong protocol");
      }
      asked.push_back(c.args[0]);
    } else if (c.service == fakefw::Service::AllocatePool) {
      if (c.args[0] != EfiACPIReclaimMemory) {
        fault("the table is not ACPI-reclaim memory");
      }
      allocations.push_back(c.args[1]);
    }
  }
  if (asked != formats_asked) {
    fault("GetEventLog asked for other formats");
  }
  if (allocations.size() != (expected.allocates ? 1u : 0u) ||
      (expected.allocates && allocations[0] != expected.allocation_size)) {
    fault("the table's allocation is not log size + 12");
  }
  if (fw.console_text() != fakefw::utf16(expected.message.c_str())) {
    fault("the messages differ");
  }
  if (!fw.misuse().empty()) {
    fault(fw.misuse().front().c_str());
  }

  // The table.
  const uint8_t *table = static_cast<const uint8_t *>(fw.find_table(STUB_EVENT_LOG_TABLE_GUID));
  fakefw::Holdings after = fw.holdings();
  if (!expected.table) {
    if (table != nullptr) {
      fault("a table where none may be");
    }
    if (after != before) {
      fault("something left allocated");
    }
  } else {
    if (table == nullptr) {
      fault("no table");
    }
    uint32_t log_size = 0;
    uint32_t final_size = 0;
    std::memcpy(&log_size, table, 4);
    std::memcpy(&final_size, table + 4, 4);
    if (log_size != expected.log_size) {
      fault("the log size is not where the last entry ends");
    }
    if (final_size != expected.final_size) {
      fault("the final-events size differs");
    }
    if (table[8] != expected.format) {
      fault("the format differs");
    }
    if (std::memcmp(table + 9, reinterpret_cast<const void *>(static_cast<uintptr_t>(expected.start)),
                    log_size) != 0) {
      fault("the copy differs from the log");
    }
    for (uint32_t i = 0; i < 3; i++) {
      if (table[9 + log_size + i] != 0) {
        fault("the tail is not zero");
      }
    }
    bool found = false;
    for (auto it = after.pool.begin(); it != after.pool.end(); ++it) {
      if (it->address == address_of(table)) {
        if (it->size != expected.allocation_size) {
          fault("the table's block is not its size");
        }
        after.pool.erase(it);
        found = true;
        break;
      }
    }
    if (!found) {
      fault("the table is not a pool block");
    }
    std::vector<fakefw::TableEntry> tables;
    for (const fakefw::TableEntry &t : after.tables) {
      if (!efi_guid_equal(t.guid, STUB_EVENT_LOG_TABLE_GUID)) {
        tables.push_back(t);
      }
    }
    after.tables = tables;
    if (after != before) {
      fault("something else left allocated");
    }
  }
  stub_system_table = nullptr;
  return 0;
}
