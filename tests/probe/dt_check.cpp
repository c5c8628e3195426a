/*
 * The device tree the kernel was handed in r2, if any.
 *
 * Tests can also ask the probe to read memory for them: each address in
 * the u32 list of /chosen "probe,peek" is read as a word and reported as
 * peek_<address>=<value> (for example, to see what an image left behind).
 * The tree is walked here without a library: the probe depends on nothing.
 */
#include "checks.h"
#include "report.h"

namespace {
constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_HEADER_SIZE = 40;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
constexpr unsigned MAX_PEEKS = 16;

uint32_t read_be32(const volatile uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Compares the NUL-terminated text at s (at most limit bytes) with want.
bool text_equals(const volatile uint8_t *s, uint32_t limit, const char *want) {
  uint32_t i = 0;
  for (; want[i]; ++i)
    if (i >= limit || s[i] != uint8_t(want[i])) return false;
  return i < limit && s[i] == 0;
}

uint32_t text_length(const volatile uint8_t *s, uint32_t limit) {
  uint32_t i = 0;
  while (i < limit && s[i]) ++i;
  return i;
}

constexpr uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

// Finds /chosen "probe,peek"; returns its value and length, or null.
const volatile uint8_t *find_peek_list(const volatile uint8_t *tree, uint32_t size,
                                       uint32_t *length) {
  const uint32_t off_struct = read_be32(tree + 8);
  const uint32_t off_strings = read_be32(tree + 12);
  const uint32_t size_strings = read_be32(tree + 32);
  const uint32_t size_struct = read_be32(tree + 36);
  if (off_struct >= size || size_struct > size - off_struct || off_strings >= size ||
      size_strings > size - off_strings)
    return nullptr;
  const volatile uint8_t *strings = tree + off_strings;
  uint32_t pos = off_struct;
  const uint32_t end = off_struct + size_struct;
  int depth = 0;
  bool in_chosen = false;
  while (pos + 4 <= end) {
    const uint32_t token = read_be32(tree + pos);
    pos += 4;
    if (token == FDT_BEGIN_NODE) {
      const uint32_t len = text_length(tree + pos, end - pos);
      ++depth;
      if (depth == 2) in_chosen = text_equals(tree + pos, end - pos, "chosen");
      pos = align4(pos + len + 1);
    } else if (token == FDT_END_NODE) {
      if (depth == 2) in_chosen = false;
      --depth;
    } else if (token == FDT_PROP) {
      if (pos + 8 > end) return nullptr;
      const uint32_t len = read_be32(tree + pos);
      const uint32_t name = read_be32(tree + pos + 4);
      pos += 8;
      if (len > end - pos) return nullptr;
      if (in_chosen && depth == 2 && name < size_strings &&
          text_equals(strings + name, size_strings - name, "probe,peek")) {
        *length = len;
        return tree + pos;
      }
      pos = align4(pos + len);
    } else if (token == FDT_NOP) {
      continue;
    } else {
      return nullptr;  // FDT_END or garbage
    }
  }
  return nullptr;
}

void report_peeks(const volatile uint8_t *list, uint32_t length) {
  line_begin();
  for (uint32_t i = 0; i < length / 4 && i < MAX_PEEKS; ++i) {
    const uint32_t addr = read_be32(list + 4 * i);
    put_raw(" peek_");
    put_raw_hex(addr);
    put_raw("=");
    put_raw_hex(*reinterpret_cast<const volatile uint32_t *>(addr & ~3u));
  }
  line_end();
}
}  // namespace

void check_device_tree(const probe_entry_state &st) {
  const volatile uint8_t *tree = reinterpret_cast<const volatile uint8_t *>(st.r2);
  line_begin();
  // Bytewise: r2 need not be aligned. Addresses near the top of memory
  // cannot hold a header.
  if (st.r2 > 0xffffffffu - FDT_HEADER_SIZE || read_be32(tree) != FDT_MAGIC) {
    put_dec("dtb", 0);
    line_end();
    return;
  }
  const uint32_t size = read_be32(tree + 4);
  put_dec("dtb", 1);
  put_dec("dtb_size", size);
  uint32_t peek_length = 0;
  const volatile uint8_t *peeks = nullptr;
  if (size >= FDT_HEADER_SIZE && size <= 0xffffffffu - st.r2)
    peeks = find_peek_list(tree, size, &peek_length);
  if (peeks) put_dec("dtb_peeks", peek_length / 4);
  line_end();
  if (peeks && peek_length >= 4) report_peeks(peeks, peek_length);
}
