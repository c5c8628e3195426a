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
 *   the descriptors holding the kernel's entry (pc), the tree (r2) and
 *     the stack pointer the image left (sp: its decompressor's stack):
 *     efi_at_pc_type _phys _pages, efi_at_tree_type _phys _pages,
 *     efi_at_sp_type _phys _pages
 *   the whole kernel (its image and the bss it claims) inside the block
 *     that holds its entry, else FAIL: efi_kernel_bytes efi_kernel_bss
 *     efi_kernel_end efi_kernel_in_block
 *   efi: efi_systab efi_systab_sig efi_revision efi_runtime efi_boot
 *     efi_tables efi_tables_addr efi_tables_phys
 *   one line per configuration table (at most 32): efi_table<i>=<guid>
 *     efi_table<i>_addr
 *   one line per table the stub installs, found by its GUID:
 *     efi_cpu_state: _entry_cpsr _entry_control _exit_cpsr _exit_control
 *     efi_memreserve: _size _count _next
 *     efi_bootmap: _addr _map_size _desc_size _desc_ver _map_key _buff_size
 *     efi_screen: _type _width _height and the rest (screen_check.cpp)
 *     efi_eventlog: _size _final_size _format, then its crypto-agile log
 *       walked: efi_evlog_events efi_evlog_pcr9 efi_evlog_ok, and each
 *       PCR 9 entry (at most 8): efi_ev<i>_type _size [_tag _tag_size _text]
 *     efi_initrd: _base _size, then efi_initrd_crc32 (of the RAM disk's
 *       bytes, at most 64 MiB; "fault" when they cannot be read)
 *     efi_seed: _size, then efi_seed_bytes (hex, at most 64 bytes)
 *   the firmware's runtime-properties table, when it installs one:
 *     efi_rtprop_addr _version _length _supported (the runtime services it
 *     still serves once boot services have ended)
 *   the TPM's final-events table, when there is one: efi_final_events
 *     _count, then per event for PCR 9 (at most 16): efi_final<i>_pcr
 *     _type _sha256 (hex) _data (hex, at most 64 bytes) _data_size
 *   the command register of every PCI-to-PCI bridge on buses 0-3, read
 *   through the virt machine's ECAM window: pci_bridge_<bus>_<dev>_<fn>=
 *   <command>
 *   and from the firmware's debug image table, where each loaded image
 *   lies: efi_image<i>_base _size (at most 128), efi_images
 */
#include "checks.h"
#include "include/stub_tables.h"
#include "report.h"

// The probe's header: the size of the whole unpacked kernel and the bss it
// claims behind itself (entry.S).
extern "C" const uint32_t probe_kernel_bytes, probe_bss_bytes;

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

// The descriptor whose physical range holds addr.
bool find_containing(const memory_map &m, uint32_t addr, descriptor *out) {
  for (uint32_t off = 0; off + m.desc_size <= m.size; off += m.desc_size) {
    if (read_descriptor(m.start + off, out) &&
        holds(out->phys_hi, out->phys_lo, out->pages_hi, out->pages_lo, addr))
      return true;
  }
  return false;
}

void report_containing(const memory_map &m, const char *prefix, uint32_t addr) {
  descriptor d;
  if (!find_containing(m, addr, &d)) return;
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
}

// The whole kernel, from its first byte (pc) to the end of the bss it
// claims, lies in the one block of the final map that holds its entry:
//   efi_kernel_bytes efi_kernel_bss efi_kernel_end (first byte beyond)
//   efi_kernel_in_block
void check_kernel_in_its_block(const memory_map &m, uint32_t pc) {
  const uint64_t end = uint64_t{pc} + probe_kernel_bytes + probe_bss_bytes;
  descriptor d;
  const bool in_block =
      find_containing(m, pc, &d) &&
      end <= uint64_t{d.phys_lo} + (uint64_t{d.pages_lo} << PAGE_SHIFT);
  line_begin();
  put_dec("efi_kernel_bytes", probe_kernel_bytes);
  put_dec("efi_kernel_bss", probe_bss_bytes);
  put_hex64("efi_kernel_end", uint32_t(end >> 32), uint32_t(end));
  put_dec("efi_kernel_in_block", in_block);
  line_end();
  if (!in_block) fail("the kernel runs past the block that holds its entry");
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
  report_containing(m, "efi_at_sp", h.sp);
  check_kernel_in_its_block(m, h.pc);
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

// Little-endian fields of the TPM log, at any alignment.
bool le16(uint32_t addr, uint32_t *v) {
  uint32_t lo, hi;
  if (!byte(addr, &lo) || !byte(addr + 1, &hi)) return false;
  *v = lo | hi << 8;
  return true;
}

bool le32(uint32_t addr, uint32_t *v) {
  uint32_t lo, hi;
  if (!le16(addr, &lo) || !le16(addr + 2, &hi)) return false;
  *v = lo | hi << 16;
  return true;
}

constexpr uint32_t EVENT_LOG_DATA = 9;       // the log copy, after size, final size, format
constexpr uint32_t EVENT_LOG_FORMAT_CRYPTO_AGILE = 2;
constexpr uint32_t TCG_PCR_EVENT_DATA = 32;  // pcr, type, SHA-1 digest, size
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT = 24, SPEC_ID_ALGORITHMS = 28;
constexpr uint32_t MAX_ALGORITHMS = 8, MAX_EVENTS = 512, MAX_PCR_EVENTS_LISTED = 8;
constexpr uint32_t REPORTED_PCR = 9;
constexpr uint32_t MAX_TAG_TEXT = 48;

// The crypto-agile log copied into the event-log table: the number of
// entries after the header, and each PCR 9 entry with its type, its size
// and, for a tagged event, its tag and text:
//   efi_evlog_events efi_evlog_pcr9
//   efi_ev<i>_type _size [_tag _tag_size _text]
void report_event_log(uint32_t table) {
  uint32_t log_size, format;
  if (!word(table, &log_size) || !byte(table + 8, &format) ||
      format != EVENT_LOG_FORMAT_CRYPTO_AGILE)
    return;
  const uint32_t log = table + EVENT_LOG_DATA;
  uint32_t header_size, algorithms;
  if (!le32(log + TCG_PCR_EVENT_DATA - 4, &header_size) ||
      !le32(log + TCG_PCR_EVENT_DATA + SPEC_ID_ALGORITHM_COUNT, &algorithms) ||
      algorithms == 0 || algorithms > MAX_ALGORITHMS)
    return;
  uint32_t ids[MAX_ALGORITHMS], sizes[MAX_ALGORITHMS];
  for (uint32_t a = 0; a < algorithms; ++a) {
    const uint32_t row = log + TCG_PCR_EVENT_DATA + SPEC_ID_ALGORITHMS + 4 * a;
    if (!le16(row, &ids[a]) || !le16(row + 2, &sizes[a])) return;
  }
  uint32_t off = TCG_PCR_EVENT_DATA + header_size, events = 0, pcr_events = 0;
  bool ok = true;
  while (ok && off + 12 <= log_size && events < MAX_EVENTS) {
    uint32_t pcr, type, count;
    ok = le32(log + off, &pcr) && le32(log + off + 4, &type) && le32(log + off + 8, &count) &&
         count == algorithms;
    uint32_t pos = off + 12;
    for (uint32_t d = 0; ok && d < count; ++d) {
      uint32_t id, a = 0;
      ok = le16(log + pos, &id);
      while (ok && a < algorithms && ids[a] != id) ++a;
      ok = ok && a < algorithms;
      if (ok) pos += 2 + sizes[a];
    }
    uint32_t size = 0;
    ok = ok && pos + 4 <= log_size && le32(log + pos, &size) && size <= log_size - pos - 4;
    if (!ok) break;
    const uint32_t data = log + pos + 4;
    ++events;
    if (pcr == REPORTED_PCR && pcr_events < MAX_PCR_EVENTS_LISTED) {
      line_begin();
      put_indexed_key("efi_ev", pcr_events, "_type");
      put_raw_hex(type);
      put_indexed_key("efi_ev", pcr_events, "_size");
      put_dec_raw(size);
      uint32_t tag, tag_size;
      if (size >= 8 && le32(data, &tag) && le32(data + 4, &tag_size) && tag_size <= size - 8) {
        put_indexed_key("efi_ev", pcr_events, "_tag");
        put_raw_hex(tag);
        put_indexed_key("efi_ev", pcr_events, "_tag_size");
        put_dec_raw(tag_size);
        // The text without its NUL; anything but a letter, digit or ':'
        // as '_', so that it stays one value.
        char text[MAX_TAG_TEXT + 1];
        uint32_t n = 0, c = 0;
        while (n < tag_size && n < MAX_TAG_TEXT && byte(data + 8 + n, &c) && c != 0) {
          const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == ':';
          text[n++] = keep ? char(c) : '_';
        }
        text[n] = 0;
        put_indexed_key("efi_ev", pcr_events, "_text");
        put_raw(text);
      }
      line_end();
    }
    if (pcr == REPORTED_PCR) ++pcr_events;
    off = pos + 4 + size;
  }
  line_begin();
  put_dec("efi_evlog_events", events);
  put_dec("efi_evlog_pcr9", pcr_events);
  put_dec("efi_evlog_ok", ok);
  line_end();
}

// EFI_DEBUG_IMAGE_INFO_TABLE, which firmware keeps for debuggers: where
// each loaded image lies (tests find the image's load address there).
constexpr EFI_GUID DEBUG_IMAGE_INFO_TABLE_GUID = {
    0x49152e77, 0x1ada, 0x4764, {0xb7, 0xa2, 0x7a, 0xfe, 0xfe, 0xd9, 0x5e, 0x8b}};
constexpr uint32_t DEBUG_TABLE_SIZE = 4, DEBUG_TABLE_ENTRIES = 8;  // header fields
constexpr uint32_t DEBUG_INFO_LOADED_IMAGE = 4;  // in an EFI_DEBUG_IMAGE_INFO_NORMAL
constexpr uint32_t LOADED_IMAGE_BASE = 32, LOADED_IMAGE_SIZE = 40;
constexpr uint32_t MAX_IMAGES_LISTED = 128;

//   efi_images=N, then efi_image<i>_base _size for each listed image
void report_debug_images(uint32_t table) {
  uint32_t count, entries;
  if (!word(table + DEBUG_TABLE_SIZE, &count) || !word(table + DEBUG_TABLE_ENTRIES, &entries))
    return;
  uint32_t listed = 0;
  for (uint32_t i = 0; i < count && listed < MAX_IMAGES_LISTED; ++i) {
    uint32_t info, image, base, size_hi, size_lo;
    if (!word(entries + 4 * i, &info) || info == 0 ||
        !word(info + DEBUG_INFO_LOADED_IMAGE, &image) || image == 0 ||
        !word(image + LOADED_IMAGE_BASE, &base) ||
        !dword(image + LOADED_IMAGE_SIZE, &size_hi, &size_lo))
      continue;
    line_begin();
    put_indexed_key("efi_image", listed, "_base");
    put_raw_hex(base);
    put_indexed_key("efi_image", listed, "_size");
    put_hex64_raw(size_hi, size_lo);
    line_end();
    ++listed;
  }
  line_begin();
  put_dec("efi_images", listed);
  line_end();
}

void put_hex_bytes(uint32_t addr, uint32_t size) {
  static const char digits[] = "0123456789abcdef";
  char hex[3] = {0, 0, 0};
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t b;
    if (!byte(addr + i, &b)) {
      put_raw("fault");
      return;
    }
    hex[0] = digits[b >> 4];
    hex[1] = digits[b & 15];
    put_raw(hex);
  }
}

constexpr uint32_t MAX_SEED_SHOWN = 64;
void report_seed_bytes(uint32_t table) {
  line_begin();
  put_raw(" efi_seed_bytes=");
  uint32_t size = 0;
  if (!word(table, &size)) size = 0;
  put_hex_bytes(table + 4, size < MAX_SEED_SHOWN ? size : MAX_SEED_SHOWN);
  line_end();
}

// CRC-32 (the zlib polynomial) of the RAM disk the table describes.
constexpr uint32_t MAX_INITRD_CHECKED = 64u << 20;
void report_initrd_checksum(uint32_t table) {
  line_begin();
  uint32_t base = 0, size = 0;
  if (!word(table, &base) || !word(table + 4, &size) || size > MAX_INITRD_CHECKED) {
    put_text("efi_initrd_crc32", "fault");
    line_end();
    return;
  }
  uint32_t crc = 0xffffffffu;
  for (uint32_t i = 0; i < size; ++i) {
    uint32_t b;
    if (!byte(base + i, &b)) {
      put_text("efi_initrd_crc32", "fault");
      line_end();
      return;
    }
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  put_hex("efi_initrd_crc32", ~crc);
  line_end();
}

// The TPM's final-events table (crypto-agile events after the first
// GetEventLog): the events for PCR 9, with their SHA-256 digests.
constexpr EFI_GUID TCG2_FINAL_EVENTS_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr uint32_t MAX_FINAL_EVENTS = 256, MAX_FINAL_SHOWN = 16, MAX_EVENT_DATA_SHOWN = 64;
constexpr uint32_t TPM_ALG_SHA1 = 0x4, TPM_ALG_SHA256 = 0xb, TPM_ALG_SHA384 = 0xc,
                   TPM_ALG_SHA512 = 0xd, TPM_ALG_SM3_256 = 0x12;

uint32_t digest_size(uint32_t alg) {
  switch (alg) {
    case TPM_ALG_SHA1: return 20;
    case TPM_ALG_SHA256: case TPM_ALG_SM3_256: return 32;
    case TPM_ALG_SHA384: return 48;
    case TPM_ALG_SHA512: return 64;
    default: return 0;
  }
}

void report_final_events(uint32_t table) {
  uint32_t count_hi, count;
  line_begin();
  if (!dword(table + 8, &count_hi, &count)) {
    put_text("efi_final_events_count", "fault");
    line_end();
    return;
  }
  put_dec("efi_final_events_count", count);
  line_end();
  uint32_t at = table + 16, shown = 0;
  for (uint32_t i = 0; i < count && i < MAX_FINAL_EVENTS && shown < MAX_FINAL_SHOWN; ++i) {
    uint32_t pcr, type, digests;
    if (!word(at, &pcr) || !word(at + 4, &type) || !word(at + 8, &digests) || digests > 8) return;
    uint32_t d = at + 12, sha256 = 0;
    for (uint32_t k = 0; k < digests; ++k) {
      uint32_t alg;
      if (!halfword(d, &alg) || digest_size(alg) == 0) return;
      if (alg == TPM_ALG_SHA256) sha256 = d + 2;
      d += 2 + digest_size(alg);
    }
    uint32_t data_size;
    if (!word(d, &data_size) || data_size > 0x100000) return;
    if (pcr == 9) {
      line_begin();
      put_indexed_key("efi_final", shown, "_pcr");
      put_dec_raw(pcr);
      put_indexed_key("efi_final", shown, "_type");
      put_raw_hex(type);
      put_indexed_key("efi_final", shown, "_sha256");
      if (sha256) put_hex_bytes(sha256, 32); else put_raw("none");
      put_indexed_key("efi_final", shown, "_data_size");
      put_dec_raw(data_size);
      put_indexed_key("efi_final", shown, "_data");
      put_hex_bytes(d + 4, data_size < MAX_EVENT_DATA_SHOWN ? data_size : MAX_EVENT_DATA_SHOWN);
      line_end();
      ++shown;
    }
    at = d + 4 + data_size;
  }
}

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
    report_event_log(table);
  } else if (same_guid(guid, STUB_INITRD_TABLE_GUID)) {
    table_line("efi_initrd", table).field("base", 0, 4).field("size", 4, 4);
    report_initrd_checksum(table);
  } else if (same_guid(guid, STUB_RANDOM_SEED_TABLE_GUID)) {
    table_line("efi_seed", table).field("size", 0, 4);
    report_seed_bytes(table);
  } else if (same_guid(guid, DEBUG_IMAGE_INFO_TABLE_GUID)) {
    report_debug_images(table);
  } else if (same_guid(guid, EFI_RT_PROPERTIES_TABLE_GUID)) {
    table_line("efi_rtprop", table).field("version", 0, 2).field("length", 2, 2).field("supported", 4, 4);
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
    if (ok && same_guid(guid, TCG2_FINAL_EVENTS_GUID)) report_final_events(pointer);
  }
}

}  // namespace

// The virt machine's ECAM window for 32-bit guests (one 4 KiB page per
// function, bus << 20 | device << 15 | function << 12); reads are guarded,
// so a machine without it reports nothing.
constexpr uint32_t VIRT_ECAM_BASE = 0x3f000000;
constexpr uint32_t PCI_BUSES_SCANNED = 4;
void report_pci_bridges() {
  for (uint32_t bus = 0; bus < PCI_BUSES_SCANNED; ++bus) {
    for (uint32_t dev = 0; dev < 32; ++dev) {
      for (uint32_t fn = 0; fn < 8; ++fn) {
        const uint32_t config = VIRT_ECAM_BASE + (bus << 20 | dev << 15 | fn << 12);
        uint32_t id, command_status, class_word, header;
        if (!word(config, &id)) return;
        if ((id & 0xffff) == 0xffff) {
          if (fn == 0) break;
          continue;
        }
        if (!word(config + 4, &command_status) || !word(config + 8, &class_word) ||
            !word(config + 0x0c, &header))
          return;
        if (class_word >> 16 == 0x0604) {
          line_begin();
          put_raw(" pci_bridge_");
          put_dec_raw(bus);
          put_raw("_");
          put_dec_raw(dev);
          put_raw("_");
          put_dec_raw(fn);
          put_raw("=");
          put_raw_hex(command_status & 0xffff);
          line_end();
        }
        if (fn == 0 && !(header & 0x00800000)) break;  // not multi-function
      }
    }
  }
}

void report_uefi_handover(const efi_handover &h) {
  memory_map m{false, 0, 0, 0};
  if (h.has_mmap) m = report_memory_map(h);
  if (h.has_systab) report_system_table(h.systab, m);
  if (h.has_systab) report_pci_bridges();
}
