/*
 * What a kernel started through UEFI finds: the tree's /chosen names the
 * EFI system table and the final memory map. The probe reports the system
 * table's header and configuration tables, the fields of the tables the
 * stub installs, and the memory map's runtime descriptors; the scenario
 * judges them. All reads are guarded: the addresses come from the tree and
 * may be wrong.
 *
 * After SetVirtualAddressMap the firmware's own pointers in the system
 * table (ConfigurationTable among them) are virtual: they are mapped back
 * to physical addresses through the final map's runtime descriptors, as a
 * kernel would before it has mapped them.
 *
 *   efi_mmap efi_mmap_size efi_mmap_desc_size efi_mmap_desc_ver
 *     efi_mmap_ok efi_mmap_entries efi_mmap_runtime
 *   one line per runtime descriptor (at most 64), in map order:
 *     efi_rt<i>_type _phys _virt _pages _attr
 *   the descriptors holding the kernel's entry (pc) and the tree (r2):
 *     efi_at_pc_type _phys _pages, efi_at_tree_type _phys _pages
 *   efi: efi_systab efi_systab_sig efi_revision efi_runtime efi_boot
 *     efi_tables efi_tables_addr efi_tables_phys
 *   one line per configuration table (at most 32): efi_table<i>=<guid>
 *     efi_table<i>_addr
 *   one line per table the stub installs, found by its GUID:
 *     efi_cpu_state: _entry_cpsr _entry_control _exit_cpsr _exit_control
 *     efi_memreserve: _size _count _next
 *     efi_bootmap: _addr _map_size _desc_size _desc_ver _map_key _buff_size
 *     efi_screen: _type _width _height and the rest (screen_check.cpp)
 *     efi_eventlog: _size _final_size _format
 *     efi_initrd: _base _size
 *     efi_seed: _size
 */
#include "checks.h"
#include "include/stub_tables.h"
#include "report.h"

namespace {

// The 32-bit ARM binding of the EFI system table.
constexpr uint32_t SYSTAB_SIGNATURE_LO = 0x20494249;  // "IBI SYST"
constexpr uint32_t SYSTAB_SIGNATURE_HI = 0x54535953;
constexpr uint32_t SYSTAB_REVISION = 0x08;
constexpr uint32_t SYSTAB_RUNTIME_SERVICES = 0x38;
constexpr uint32_t SYSTAB_BOOT_SERVICES = 0x3c;
constexpr uint32_t SYSTAB_TABLE_COUNT = 0x40;
constexpr uint32_t SYSTAB_TABLES = 0x44;
constexpr uint32_t CONFIG_TABLE_ENTRY_SIZE = 20;  // GUID, then a 32-bit pointer
constexpr uint32_t MAX_TABLES_LISTED = 32;
constexpr uint32_t MAX_RUNTIME_LISTED = 64;

// Memory descriptor fields.
constexpr uint32_t DESC_TYPE = 0, DESC_PHYS = 8, DESC_VIRT = 16, DESC_PAGES = 24, DESC_ATTR = 32;
constexpr uint32_t DESC_MIN_SIZE = 40;
constexpr uint32_t ATTR_RUNTIME_HI = 0x80000000;  // EFI_MEMORY_RUNTIME, bit 63
constexpr uint32_t MAX_DESCRIPTORS = 4096;
constexpr uint32_t MAX_DESC_SIZE = 4096;
constexpr uint32_t PAGE_SHIFT = 12;

bool word(uint32_t addr, uint32_t *v) { return addr <= 0xfffffffcu && probe_try_read_word(addr, v); }

bool dword(uint32_t addr, uint32_t *hi, uint32_t *lo) {
  return addr <= 0xfffffff8u && word(addr, lo) && word(addr + 4, hi);
}

bool halfword(uint32_t addr, uint32_t *v) {
  uint32_t w;
  if (!word(addr & ~3u, &w)) return false;
  *v = (w >> (8 * (addr & 2))) & 0xffff;
  return true;
}

bool byte(uint32_t addr, uint32_t *v) {
  uint32_t w;
  if (!word(addr & ~3u, &w)) return false;
  *v = (w >> (8 * (addr & 3))) & 0xff;
  return true;
}

void put_indexed_key(const char *prefix, uint32_t index, const char *suffix) {
  put_raw(" ");
  put_raw(prefix);
  put_dec_raw(index);
  put_raw(suffix);
  put_raw("=");
}

bool read_guid(uint32_t addr, uint8_t b[16]) {
  for (unsigned i = 0; i < 16; i += 4) {
    uint32_t v;
    if (!word(addr + i, &v)) return false;
    for (unsigned j = 0; j < 4; ++j) b[i + j] = uint8_t(v >> (8 * j));
  }
  return true;
}

// GUID as text, 8-4-4-4-12 hex digits, from its in-memory form.
void put_guid(const uint8_t b[16]) {
  static const char hex[] = "0123456789abcdef";
  static const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  char text[37];
  unsigned n = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = hex[b[order[i]] >> 4];
    text[n++] = hex[b[order[i]] & 0xf];
  }
  text[n] = 0;
  put_raw(text);
}

bool same_guid(const uint8_t b[16], const EFI_GUID &g) {
  const uint8_t *w = reinterpret_cast<const uint8_t *>(&g);
  for (unsigned i = 0; i < 16; ++i)
    if (b[i] != w[i]) return false;
  return true;
}

// The final memory map, once checked readable.
struct memory_map {
  bool ok;
  uint32_t start, size, desc_size;
};

struct descriptor {
  uint32_t type, phys_hi, phys_lo, virt_hi, virt_lo, pages_hi, pages_lo, attr_hi, attr_lo;
};

bool read_descriptor(uint32_t d, descriptor *out) {
  return word(d + DESC_TYPE, &out->type) && dword(d + DESC_PHYS, &out->phys_hi, &out->phys_lo) &&
         dword(d + DESC_VIRT, &out->virt_hi, &out->virt_lo) &&
         dword(d + DESC_PAGES, &out->pages_hi, &out->pages_lo) &&
         dword(d + DESC_ATTR, &out->attr_hi, &out->attr_lo);
}

// Whether [start, start + pages) holds addr (all below 4 GiB).
bool holds(uint32_t start_hi, uint32_t start, uint32_t pages_hi, uint32_t pages, uint32_t addr) {
  if (start_hi != 0 || pages_hi != 0 || pages >= (1u << (32 - PAGE_SHIFT))) return false;
  return addr >= start && addr - start < (pages << PAGE_SHIFT);
}

// addr as a physical address: a virtual address inside a runtime region's
// virtual range maps back to its physical range; any other stays as it is.
uint32_t to_physical(const memory_map &m, uint32_t addr) {
  if (!m.ok) return addr;
  for (uint32_t off = 0; off + m.desc_size <= m.size; off += m.desc_size) {
    descriptor d;
    if (!read_descriptor(m.start + off, &d) || !(d.attr_hi & ATTR_RUNTIME_HI)) continue;
    if (holds(d.virt_hi, d.virt_lo, d.pages_hi, d.pages_lo, addr) && d.phys_hi == 0)
      return d.phys_lo + (addr - d.virt_lo);
  }
  return addr;
}

void report_containing(const memory_map &m, const char *prefix, uint32_t addr) {
  for (uint32_t off = 0; off + m.desc_size <= m.size; off += m.desc_size) {
    descriptor d;
    if (!read_descriptor(m.start + off, &d) ||
        !holds(d.phys_hi, d.phys_lo, d.pages_hi, d.pages_lo, addr))
      continue;
    line_begin();
    put_raw(" ");
    put_raw(prefix);
    put_raw("_type=");
    put_dec_raw(d.type);
    put_raw(" ");
    put_raw(prefix);
    put_raw("_phys=");
    put_raw_hex(d.phys_lo);
    put_raw(" ");
    put_raw(prefix);
    put_raw("_pages=");
    put_raw_hex(d.pages_lo);
    line_end();
    return;
  }
}

memory_map report_memory_map(const efi_handover &h) {
  memory_map m{false, h.mmap_start, h.mmap_size, h.mmap_desc_size};
  line_begin();
  put_hex("efi_mmap", m.start);
  put_dec("efi_mmap_size", m.size);
  put_dec("efi_mmap_desc_size", m.desc_size);
  put_dec("efi_mmap_desc_ver", h.mmap_desc_ver);
  // The probe links no division routine; both bounds keep the product small.
  if (m.desc_size < DESC_MIN_SIZE || m.desc_size > MAX_DESC_SIZE ||
      m.size > MAX_DESCRIPTORS * m.desc_size || m.start > 0xffffffffu - m.size) {
    put_dec("efi_mmap_ok", 0);
    line_end();
    return m;
  }
  uint32_t entries = 0, runtime = 0;
  bool ok = true;
  for (uint32_t off = 0; off + m.desc_size <= m.size; off += m.desc_size) {
    uint32_t attr_hi, attr_lo;
    if (!dword(m.start + off + DESC_ATTR, &attr_hi, &attr_lo)) {
      ok = false;
      break;
    }
    ++entries;
    if (attr_hi & ATTR_RUNTIME_HI) ++runtime;
  }
  put_dec("efi_mmap_ok", ok);
  put_dec("efi_mmap_entries", entries);
  put_dec("efi_mmap_runtime", runtime);
  line_end();
  if (!ok) return m;
  m.ok = true;
  uint32_t listed = 0;
  for (uint32_t off = 0; off + m.desc_size <= m.size && listed < MAX_RUNTIME_LISTED;
       off += m.desc_size) {
    descriptor d;
    if (!read_descriptor(m.start + off, &d) || !(d.attr_hi & ATTR_RUNTIME_HI)) continue;
    line_begin();
    put_indexed_key("efi_rt", listed, "_type");
    put_dec_raw(d.type);
    put_indexed_key("efi_rt", listed, "_phys");
    put_hex64_raw(d.phys_hi, d.phys_lo);
    put_indexed_key("efi_rt", listed, "_virt");
    put_hex64_raw(d.virt_hi, d.virt_lo);
    put_indexed_key("efi_rt", listed, "_pages");
    put_hex64_raw(d.pages_hi, d.pages_lo);
    put_indexed_key("efi_rt", listed, "_attr");
    put_hex64_raw(d.attr_hi, d.attr_lo);
    line_end();
    ++listed;
  }
  report_containing(m, "efi_at_pc", h.pc);
  report_containing(m, "efi_at_tree", h.tree);
  return m;
}

// One line of a table's fields, <prefix>_<name>=<value>; the first field
// that cannot be read is reported as "fault" and ends the line. (No table
// of names: the probe's data may hold no addresses.)
class table_line {
 public:
  table_line(const char *prefix, uint32_t table) : prefix_(prefix), table_(table) {
    line_begin();
    key("addr");
    put_raw_hex(table);
  }
  ~table_line() { line_end(); }
  table_line &field(const char *name, uint32_t offset, uint32_t width) {
    if (fault_) return *this;
    uint32_t lo = 0, hi = 0;
    bool ok;
    switch (width) {
      case 1: ok = byte(table_ + offset, &lo); break;
      case 2: ok = halfword(table_ + offset, &lo); break;
      case 8: ok = dword(table_ + offset, &hi, &lo); break;
      default: ok = word(table_ + offset, &lo); break;
    }
    key(name);
    if (ok) {
      put_hex64_raw(hi, lo);
    } else {
      put_raw("fault");
      fault_ = true;
    }
    return *this;
  }

 private:
  void key(const char *name) {
    put_raw(" ");
    put_raw(prefix_);
    put_raw("_");
    put_raw(name);
    put_raw("=");
  }
  const char *prefix_;
  uint32_t table_;
  bool fault_ = false;
};

void report_stub_table(const uint8_t guid[16], uint32_t table) {
  if (same_guid(guid, STUB_CPU_STATE_TABLE_GUID)) {
    table_line("efi_cpu_state", table)
        .field("entry_cpsr", 0, 4)
        .field("entry_control", 4, 4)
        .field("exit_cpsr", 8, 4)
        .field("exit_control", 12, 4);
  } else if (same_guid(guid, STUB_MEMRESERVE_TABLE_GUID)) {
    table_line("efi_memreserve", table).field("size", 0, 4).field("count", 4, 4).field("next", 8, 8);
  } else if (same_guid(guid, STUB_MEMORY_MAP_TABLE_GUID)) {
    table_line("efi_bootmap", table)
        .field("map_size", 0, 4)
        .field("desc_size", 4, 4)
        .field("desc_ver", 8, 4)
        .field("map_key", 12, 4)
        .field("buff_size", 16, 4);
  } else if (same_guid(guid, STUB_DISPLAY_INFO_TABLE_GUID)) {
    report_screen_info(table);
  } else if (same_guid(guid, STUB_EVENT_LOG_TABLE_GUID)) {
    table_line("efi_eventlog", table).field("size", 0, 4).field("final_size", 4, 4).field("format", 8, 1);
  } else if (same_guid(guid, STUB_INITRD_TABLE_GUID)) {
    table_line("efi_initrd", table).field("base", 0, 4).field("size", 4, 4);
  } else if (same_guid(guid, STUB_RANDOM_SEED_TABLE_GUID)) {
    table_line("efi_seed", table).field("size", 0, 4);
  }
}

void report_system_table(uint32_t systab, const memory_map &m) {
  line_begin();
  put_hex("efi_systab", systab);
  uint32_t lo, hi, revision, runtime, boot, count, tables;
  const bool readable = dword(systab, &hi, &lo) && word(systab + SYSTAB_REVISION, &revision) &&
                        word(systab + SYSTAB_RUNTIME_SERVICES, &runtime) &&
                        word(systab + SYSTAB_BOOT_SERVICES, &boot) &&
                        word(systab + SYSTAB_TABLE_COUNT, &count) &&
                        word(systab + SYSTAB_TABLES, &tables);
  if (!readable) {
    put_text("efi_systab_sig", "fault");
    line_end();
    return;
  }
  const uint32_t tables_phys = to_physical(m, tables);
  put_dec("efi_systab_sig", lo == SYSTAB_SIGNATURE_LO && hi == SYSTAB_SIGNATURE_HI);
  put_hex("efi_revision", revision);
  put_hex("efi_runtime", runtime);
  put_hex("efi_boot", boot);
  put_dec("efi_tables", count);
  put_hex("efi_tables_addr", tables);
  put_hex("efi_tables_phys", tables_phys);
  line_end();
  for (uint32_t i = 0; i < count && i < MAX_TABLES_LISTED; ++i) {
    const uint32_t entry = tables_phys + i * CONFIG_TABLE_ENTRY_SIZE;
    uint8_t guid[16];
    uint32_t pointer;
    line_begin();
    put_indexed_key("efi_table", i, "");
    const bool ok = read_guid(entry, guid) && word(entry + 16, &pointer);
    if (!ok) {
      put_raw("fault");
    } else {
      put_guid(guid);
      put_indexed_key("efi_table", i, "_addr");
      put_raw_hex(pointer);
    }
    line_end();
    if (ok) report_stub_table(guid, pointer);
  }
}

}  // namespace

void report_uefi_handover(const efi_handover &h) {
  memory_map m{false, 0, 0, 0};
  if (h.has_mmap) m = report_memory_map(h);
  if (h.has_systab) report_system_table(h.systab, m);
}
