/*
 * The device tree the kernel was handed in r2, if any.
 *
 * Every property of /chosen is reported, one line each: a 4- or 8-byte
 * value as chosen_<name>=<value> (name with every character other than a
 * letter or digit turned into '_'), anything else as chosen_<name>_len=N;
 * "bootargs" also as a line `probe-text: bootargs=<text>`, which the key
 * parser does not read (the text may hold '=' of its own).
 *
 * Tests can also ask the probe to read memory for them: each address in
 * the u32 list of /chosen "probe,peek" is read as a word and reported as
 * peek_<address>=<value> (for example, to see what an image left behind).
 * A /chosen "probe,trap" property makes the probe execute an undefined
 * instruction once the tree is reported: the test of its trap vectors.
 * Also reported: the number of memory-reservation entries (dtb_rsv), of
 * nodes (dtb_nodes), and the root's subnodes by name (`probe-text:
 * nodes=...`).
 * The tree is walked here without a library: the probe depends on nothing.
 */
#include "checks.h"
#include "report.h"

namespace {
constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_HEADER_SIZE = 40;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
constexpr unsigned MAX_PEEKS = 16;
constexpr uint32_t MAX_RESERVATIONS = 64;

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

struct chosen_property {
  const volatile uint8_t *name;  // NUL-terminated, inside the strings block
  uint32_t name_limit;
  const volatile uint8_t *value;
  uint32_t length;
};

// Calls visit(property) for each property of /chosen; false when the tree
// is malformed (what was visited stands).
template <typename Visit>
bool for_each_chosen_property(const volatile uint8_t *tree, uint32_t size, Visit visit) {
  const uint32_t off_struct = read_be32(tree + 8);
  const uint32_t off_strings = read_be32(tree + 12);
  const uint32_t size_strings = read_be32(tree + 32);
  const uint32_t size_struct = read_be32(tree + 36);
  if (off_struct >= size || size_struct > size - off_struct || off_strings >= size ||
      size_strings > size - off_strings)
    return false;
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
      if (pos + 8 > end) return false;
      const uint32_t len = read_be32(tree + pos);
      const uint32_t name = read_be32(tree + pos + 4);
      pos += 8;
      if (len > end - pos || name >= size_strings) return false;
      if (in_chosen && depth == 2)
        visit(chosen_property{strings + name, size_strings - name, tree + pos, len});
      pos = align4(pos + len);
    } else if (token == FDT_NOP) {
      continue;
    } else {
      return token == FDT_END;
    }
  }
  return false;
}

// Calls visit(depth, name, limit) for each node (the root at depth 1);
// false when the tree is malformed.
template <typename Visit>
bool for_each_node(const volatile uint8_t *tree, uint32_t size, Visit visit) {
  const uint32_t off_struct = read_be32(tree + 8);
  const uint32_t size_struct = read_be32(tree + 36);
  if (off_struct >= size || size_struct > size - off_struct) return false;
  uint32_t pos = off_struct;
  const uint32_t end = off_struct + size_struct;
  int depth = 0;
  while (pos + 4 <= end) {
    const uint32_t token = read_be32(tree + pos);
    pos += 4;
    if (token == FDT_BEGIN_NODE) {
      const uint32_t len = text_length(tree + pos, end - pos);
      visit(++depth, tree + pos, end - pos);
      pos = align4(pos + len + 1);
    } else if (token == FDT_END_NODE) {
      --depth;
    } else if (token == FDT_PROP) {
      if (pos + 8 > end) return false;
      const uint32_t len = read_be32(tree + pos);
      pos += 8;
      if (len > end - pos) return false;
      pos = align4(pos + len);
    } else if (token != FDT_NOP) {
      return token == FDT_END;
    }
  }
  return false;
}

// The entries of the memory-reservation block up to its terminator, or
// MAX_RESERVATIONS + 1 when there is none in reach.
uint32_t count_reservations(const volatile uint8_t *tree, uint32_t size) {
  const uint32_t off = read_be32(tree + 16);
  uint32_t n = 0;
  for (uint32_t at = off; at <= size && size - at >= 16 && n <= MAX_RESERVATIONS; at += 16, ++n) {
    bool zero = true;
    for (uint32_t i = 0; i < 16; i += 4) zero = zero && read_be32(tree + at + i) == 0;
    if (zero) return n;
  }
  return MAX_RESERVATIONS + 1;
}

// The root's subnodes by name: `probe-text: nodes=<name> <name> ...`,
// written a name at a time (the line may be longer than any buffer).
void report_nodes(const volatile uint8_t *tree, uint32_t size) {
  semihosting_write0("probe-text: nodes=");
  bool first = true;
  for_each_node(tree, size, [&](int depth, const volatile uint8_t *name, uint32_t limit) {
    if (depth != 2) return;
    char text[64];
    uint32_t n = 0;
    if (!first) text[n++] = ' ';
    first = false;
    for (uint32_t i = 0; i < limit && name[i] && n + 1 < sizeof text; ++i) text[n++] = char(name[i]);
    text[n] = 0;
    semihosting_write0(text);
  });
  semihosting_write0("\n");
}

void put_chosen_key(const chosen_property &p, const char *suffix) {
  char key[64] = "chosen_";
  unsigned n = 7;
  for (uint32_t i = 0; i < p.name_limit && p.name[i] && n + 1 < sizeof key - 8; ++i) {
    const char c = char(p.name[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    key[n++] = keep ? c : '_';
  }
  for (const char *t = suffix; *t; ++t) key[n++] = *t;
  key[n] = 0;
  put_raw(" ");
  put_raw(key);
  put_raw("=");
}

void report_chosen_property(const chosen_property &p) {
  line_begin();
  if (p.length == 4) {
    put_chosen_key(p, "");
    put_raw_hex(read_be32(p.value));
  } else if (p.length == 8) {
    put_chosen_key(p, "");
    put_hex64_raw(read_be32(p.value), read_be32(p.value + 4));
  } else {
    put_chosen_key(p, "_len");
    put_dec_raw(p.length);
  }
  line_end();
  if (text_equals(p.name, p.name_limit, "bootargs") && p.length > 0) {
    // The text as it is, up to its NUL or the property's end.
    char text[256];
    uint32_t n = 0;
    while (n < p.length && n + 1 < sizeof text && p.value[n]) {
      text[n] = char(p.value[n]);
      ++n;
    }
    text[n] = 0;
    semihosting_write0("probe-text: bootargs=");
    semihosting_write0(text);
    semihosting_write0("\n");
  }
}

void report_peeks(const volatile uint8_t *list, uint32_t length) {
  line_begin();
  for (uint32_t i = 0; i < length / 4 && i < MAX_PEEKS; ++i) {
    const uint32_t addr = read_be32(list + 4 * i);
    put_raw(" peek_");
    put_raw_hex(addr);
    put_raw("=");
    uint32_t value;
    if (probe_try_read_word(addr, &value))
      put_raw_hex(value);
    else
      put_raw("fault");
  }
  line_end();
}
}  // namespace

bool check_device_tree(const probe_entry_state &st) {
  const volatile uint8_t *tree = reinterpret_cast<const volatile uint8_t *>(st.r2);
  line_begin();
  // r2 may hold anything (the raw road passes it on as the boot loader
  // left it): the first read is guarded, and when r2 points into a hole
  // that is reported, not taken for a tree. Addresses near the top of
  // memory cannot hold a header.
  uint32_t magic = 0;
  const bool readable = st.r2 <= 0xffffffffu - FDT_HEADER_SIZE && probe_try_read_be32(st.r2, &magic);
  if (!readable || magic != FDT_MAGIC) {
    put_dec("dtb", 0);
    if (!readable) put_dec("dtb_fault", 1);
    line_end();
    return false;
  }
  const uint32_t size = read_be32(tree + 4);
  put_dec("dtb", 1);
  put_dec("dtb_size", size);
  bool well_formed = false;
  bool trap = false;
  efi_handover efi{};
  bool from_uefi = false;
  efi.pc = st.pc;
  efi.tree = st.r2;
  efi.sp = st.sp;
  unsigned mmap_parts = 0;
  bool mmap_start_ok = false;
  const volatile uint8_t *peeks = nullptr;
  uint32_t peek_length = 0;
  const bool walkable = size >= FDT_HEADER_SIZE && size <= 0xffffffffu - st.r2;
  if (walkable) {
    well_formed = for_each_chosen_property(tree, size, [&](const chosen_property &p) {
      if (text_equals(p.name, p.name_limit, "probe,peek")) {
        peeks = p.value;
        peek_length = p.length;
      }
      if (text_equals(p.name, p.name_limit, "probe,trap")) trap = true;
      const auto is = [&](const char *name, uint32_t length) {
        return p.length == length && text_equals(p.name, p.name_limit, name);
      };
      if (text_equals(p.name, p.name_limit, "zorun,uefi-system-table")) from_uefi = true;
      if (is("zorun,uefi-system-table", 8) && read_be32(p.value) == 0) {
        efi.has_systab = true;
        efi.systab = read_be32(p.value + 4);
      } else if (is("zorun,uefi-mmap-start", 8)) {
        ++mmap_parts;
        mmap_start_ok = read_be32(p.value) == 0;
        efi.mmap_start = read_be32(p.value + 4);
      } else if (is("zorun,uefi-mmap-size", 4)) {
        ++mmap_parts;
        efi.mmap_size = read_be32(p.value);
      } else if (is("zorun,uefi-mmap-desc-size", 4)) {
        ++mmap_parts;
        efi.mmap_desc_size = read_be32(p.value);
      } else if (is("zorun,uefi-mmap-desc-ver", 4)) {
        ++mmap_parts;
        efi.mmap_desc_ver = read_be32(p.value);
      }
    });
  }
  put_dec("dtb_ok", well_formed);
  if (peeks) put_dec("dtb_peeks", peek_length / 4);
  uint32_t nodes = 0;
  if (walkable) {
    put_dec("dtb_rsv", count_reservations(tree, size));
    for_each_node(tree, size, [&](int, const volatile uint8_t *, uint32_t) { ++nodes; });
    put_dec("dtb_nodes", nodes);
  }
  line_end();
  if (walkable) report_nodes(tree, size);
  if (walkable) for_each_chosen_property(tree, size, report_chosen_property);
  if (peeks && peek_length >= 4) report_peeks(peeks, peek_length);
  efi.has_mmap = mmap_parts == 4 && mmap_start_ok;
  report_uefi_handover(efi);
  if (trap) asm volatile(".word 0xe7f000f0");  // permanently undefined
  return from_uefi;
}
