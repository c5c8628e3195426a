/*
 * The section table the image leaves in the 16 KiB below the kernel: a
 * flat map of 1 MiB short-descriptor sections. Each entry n must be one of
 *   (n << 20) | 0xc02 | attr          in the cacheable window
 *   (n << 20) | 0xc00 | attr | 0x4    the two sections of the image's code
 *   (n << 20) | 0xc12                 every other section
 * with attr 0x1e or 0x0e. The first two are the same value, so a code
 * section can only be told apart when it lies outside the window; the
 * window is where the table's own address says it must be.
 */
#include "checks.h"
#include "cp15.h"
#include "report.h"

namespace {
constexpr uint32_t TABLE_SIZE = 0x4000;
constexpr uint32_t ENTRIES = 4096;
constexpr uint32_t SECTION_SHIFT = 20;
constexpr uint32_t SECTION_BASE_MASK = 0xfff00000;
constexpr uint32_t SECTION_TYPE_MASK = 0x3;
constexpr uint32_t SECTION_TYPE = 0x2;
constexpr uint32_t WINDOW_ALIGN_MASK = 0x3ffff;  // 256 KiB
constexpr uint32_t WINDOW_SIZE = 0x10000000;     // 256 MiB
constexpr uint32_t ENTRY_OTHER = 0xc12;
constexpr uint32_t ENTRY_CACHED_BASE = 0xc00;    // | attr (| 0x4)
constexpr uint32_t ATTR_V4_V6 = 0x1e;
constexpr uint32_t ATTR_V7 = 0x0e;
constexpr unsigned MAX_CODE_LISTED = 4;
// A table is recognised when most entries carry their own section base and
// the section type; anything less is not a table at all (tt=0).
constexpr uint32_t RECOGNISED_MIN = ENTRIES * 3 / 4;
}  // namespace

void check_section_table(const probe_entry_state &st, const probe_cpu &cpu) {
  line_begin();
  if (st.pc < TABLE_SIZE) {
    put_dec("tt", 0);
    line_end();
    return;
  }
  const uint32_t base = (st.pc - TABLE_SIZE) & ~(TABLE_SIZE - 1);
  const volatile uint32_t *table = reinterpret_cast<const volatile uint32_t *>(base);

  uint32_t recognised = 0;
  for (uint32_t n = 0; n < ENTRIES; ++n)
    if ((table[n] & (SECTION_BASE_MASK | SECTION_TYPE_MASK)) == ((n << SECTION_SHIFT) | SECTION_TYPE))
      ++recognised;
  if (recognised < RECOGNISED_MIN) {
    put_dec("tt", 0);
    line_end();
    return;
  }

  const uint32_t window_start = base & ~WINDOW_ALIGN_MASK;
  const uint32_t window_end = window_start + WINDOW_SIZE;  // wraps: empty window
  uint32_t attr = 0, cached = 0, other = 0, bad = 0, first_bad = 0, bad_value = 0;
  uint32_t in_window = 0, win_first = 0, win_last = 0, runs = 0;
  uint32_t code[MAX_CODE_LISTED];
  unsigned code_count = 0;
  bool prev_cached = false;
  for (uint32_t n = 0; n < ENTRIES; ++n) {
    const uint32_t e = table[n];
    const uint32_t section = n << SECTION_SHIFT;
    const uint32_t low = e & ~SECTION_BASE_MASK;
    bool is_cached = false;
    if ((e & SECTION_BASE_MASK) != section) {
      // wrong base: bad
    } else if (low == ENTRY_OTHER) {
      ++other;
    } else if (low == (ENTRY_CACHED_BASE | ATTR_V4_V6) || low == (ENTRY_CACHED_BASE | ATTR_V7)) {
      if (attr == 0) attr = low & ~ENTRY_CACHED_BASE;
      is_cached = (low & ~ENTRY_CACHED_BASE) == attr;
    }
    if (is_cached) {
      ++cached;
      if (!prev_cached) ++runs;
      const bool inside = window_start < window_end && section >= window_start && section < window_end;
      if (inside) {
        if (in_window++ == 0) win_first = section;
        win_last = section;
      } else if (code_count < MAX_CODE_LISTED) {
        code[code_count++] = section;
      } else {
        ++code_count;
      }
    } else if (low != ENTRY_OTHER || (e & SECTION_BASE_MASK) != section) {
      if (bad++ == 0) {
        first_bad = n;
        bad_value = e;
      }
    }
    prev_cached = is_cached;
  }

  put_dec("tt", 1);
  put_hex("tt_base", base);
  put_hex("tt_attr", attr);
  put_dec("tt_cached", cached);
  put_raw(" tt_window=");
  if (in_window) {
    put_raw_hex(win_first);
    put_raw("-");
    put_raw_hex(win_last | ~SECTION_BASE_MASK);
  } else {
    put_raw("none");
  }
  const uint32_t window_sections = window_start < window_end ? WINDOW_SIZE >> SECTION_SHIFT : 0;
  put_dec("tt_window_full", in_window == window_sections);
  put_dec("tt_runs", runs);
  put_raw(" tt_code=");
  if (code_count == 0) put_raw("none");
  for (unsigned i = 0; i < code_count && i < MAX_CODE_LISTED; ++i) {
    if (i) put_raw(",");
    put_raw_hex(code[i]);
  }
  if (code_count > MAX_CODE_LISTED) put_raw(",...");
  put_dec("tt_other", other);
  put_dec("tt_bad", bad);
  if (bad) {
    put_hex("tt_bad_first", first_bad);
    put_hex("tt_bad_value", bad_value);
  }
  // The registers that go with the table, as the image left them.
  if (cpu.privileged && cpu.vmsa) {
    put_hex("ttbr0", read_ttbr0());
    put_hex("dacr", read_dacr());
    if (cpu.cpuid_scheme) put_hex("ttbcr", read_ttbcr());
  }
  line_end();
}
