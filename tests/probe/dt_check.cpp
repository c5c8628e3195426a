/* The device tree the kernel was handed in r2, if any. */
#include "checks.h"
#include "report.h"

namespace {
constexpr uint32_t FDT_MAGIC = 0xd00dfeed;

uint32_t read_be32(const volatile uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
}  // namespace

void check_device_tree(const probe_entry_state &st) {
  const volatile uint8_t *tree = reinterpret_cast<const volatile uint8_t *>(st.r2);
  line_begin();
  // Bytewise: r2 need not be aligned. Addresses near the top of memory
  // cannot hold a header.
  if (st.r2 <= 0xffffffffu - 8 && read_be32(tree) == FDT_MAGIC) {
    put_dec("dtb", 1);
    put_dec("dtb_size", read_be32(tree + 4));
  } else {
    put_dec("dtb", 0);
  }
  line_end();
}
