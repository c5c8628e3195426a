/*
 * What a kernel started through UEFI finds: the tree's /chosen names the
 * EFI system table and the final memory map. The probe reports the system
 * table's header and configuration tables and the memory map's runtime
 * descriptors; the scenario judges them. All reads are guarded: the
 * addresses come from the tree and may be wrong.
 *
 *   efi: efi_systab efi_systab_sig efi_revision efi_runtime efi_boot efi_tables
 *   one line per configuration table (at most 16): efi_table<i>=<guid>
 *     efi_table<i>_addr, followed by the decoded table where the probe
 *     knows it (screen_check.cpp)
 *   efi_mmap efi_mmap_size efi_mmap_desc_size efi_mmap_desc_ver
 *     efi_mmap_entries efi_mmap_runtime
 *   one line per runtime descriptor (at most 16): efi_rt<i>_type _phys
 *     _virt _pages _attr
 */
#include "checks.h"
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
constexpr uint32_t MAX_LISTED = 16;

// Memory descriptor fields.
constexpr uint32_t DESC_TYPE = 0, DESC_PHYS = 8, DESC_VIRT = 16, DESC_PAGES = 24, DESC_ATTR = 32;
constexpr uint32_t DESC_MIN_SIZE = 40;
constexpr uint32_t ATTR_RUNTIME_HI = 0x80000000;  // EFI_MEMORY_RUNTIME, bit 63
constexpr uint32_t MAX_DESCRIPTORS = 4096;
constexpr uint32_t MAX_DESC_SIZE = 4096;

bool word(uint32_t addr, uint32_t *v) { return addr <= 0xfffffffcu && probe_try_read_word(addr, v); }

bool dword(uint32_t addr, uint32_t *hi, uint32_t *lo) {
  return addr <= 0xfffffff8u && word(addr, lo) && word(addr + 4, hi);
}

void put_indexed_key(const char *prefix, uint32_t index, const char *suffix) {
  put_raw(" ");
  put_raw(prefix);
  put_dec_raw(index);
  put_raw(suffix);
  put_raw("=");
}

// GUID as text, 8-4-4-4-12 hex digits, from its in-memory form.
bool put_guid(uint32_t addr) {
  uint8_t b[16];
  for (unsigned i = 0; i < 16; i += 4) {
    uint32_t v;
    if (!word(addr + i, &v)) return false;
    for (unsigned j = 0; j < 4; ++j) b[i + j] = uint8_t(v >> (8 * j));
  }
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
  return true;
}

void report_system_table(uint32_t systab) {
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
  put_dec("efi_systab_sig", lo == SYSTAB_SIGNATURE_LO && hi == SYSTAB_SIGNATURE_HI);
  put_hex("efi_revision", revision);
  put_hex("efi_runtime", runtime);
  put_hex("efi_boot", boot);
  put_dec("efi_tables", count);
  line_end();
  for (uint32_t i = 0; i < count && i < MAX_LISTED; ++i) {
    const uint32_t entry = tables + i * CONFIG_TABLE_ENTRY_SIZE;
    uint32_t pointer;
    line_begin();
    put_indexed_key("efi_table", i, "");
    if (!put_guid(entry) || !word(entry + 16, &pointer)) {
      put_raw("fault");
    } else {
      put_indexed_key("efi_table", i, "_addr");
      put_raw_hex(pointer);
    }
    line_end();
    uint32_t guid[4];
    if (word(entry, &guid[0]) && word(entry + 4, &guid[1]) && word(entry + 8, &guid[2]) &&
        word(entry + 12, &guid[3]) && word(entry + 16, &pointer)) {
      report_config_table_details(guid, pointer);
    }
  }
}

void report_memory_map(uint32_t start, uint32_t size, uint32_t desc_size, uint32_t desc_ver) {
  line_begin();
  put_hex("efi_mmap", start);
  put_dec("efi_mmap_size", size);
  put_dec("efi_mmap_desc_size", desc_size);
  put_dec("efi_mmap_desc_ver", desc_ver);
  // The probe links no division routine; both bounds keep the product small.
  if (desc_size < DESC_MIN_SIZE || desc_size > MAX_DESC_SIZE || size > MAX_DESCRIPTORS * desc_size ||
      start > 0xffffffffu - size) {
    put_dec("efi_mmap_ok", 0);
    line_end();
    return;
  }
  uint32_t entries = 0, runtime = 0;
  bool ok = true;
  for (uint32_t off = 0; off + desc_size <= size; off += desc_size) {
    uint32_t attr_hi, attr_lo;
    if (!dword(start + off + DESC_ATTR, &attr_hi, &attr_lo)) {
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
  if (!ok) return;
  uint32_t listed = 0;
  for (uint32_t off = 0; off + desc_size <= size && listed < MAX_LISTED; off += desc_size) {
    const uint32_t d = start + off;
    uint32_t type, phys_hi, phys_lo, virt_hi, virt_lo, pages_hi, pages_lo, attr_hi, attr_lo;
    if (!word(d + DESC_TYPE, &type) || !dword(d + DESC_PHYS, &phys_hi, &phys_lo) ||
        !dword(d + DESC_VIRT, &virt_hi, &virt_lo) || !dword(d + DESC_PAGES, &pages_hi, &pages_lo) ||
        !dword(d + DESC_ATTR, &attr_hi, &attr_lo) || !(attr_hi & ATTR_RUNTIME_HI))
      continue;
    line_begin();
    put_indexed_key("efi_rt", listed, "_type");
    put_dec_raw(type);
    put_indexed_key("efi_rt", listed, "_phys");
    put_hex64_raw(phys_hi, phys_lo);
    put_indexed_key("efi_rt", listed, "_virt");
    put_hex64_raw(virt_hi, virt_lo);
    put_indexed_key("efi_rt", listed, "_pages");
    put_hex64_raw(pages_hi, pages_lo);
    put_indexed_key("efi_rt", listed, "_attr");
    put_hex64_raw(attr_hi, attr_lo);
    line_end();
    ++listed;
  }
}

}  // namespace

void report_uefi_handover(const efi_handover &h) {
  if (h.has_systab) report_system_table(h.systab);
  if (h.has_mmap) report_memory_map(h.mmap_start, h.mmap_size, h.mmap_desc_size, h.mmap_desc_ver);
}
