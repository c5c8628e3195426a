/*
 * The screen-info table that the UEFI road installs: its 64 bytes as the
 * kernel reads them, decoded and raw, for the scenario to hold against the
 * firmware's own account of the display.
 *
 *   efi_screen: _addr _type _width _height _depth _base (64 bits) _size
 *     _line _colours (size/position of red, green, blue, reserved) _pages
 *     _flags _bytes (hex, byte 0 first, ':' after every fourth byte)
 *   or _addr _fault=1 when the record cannot be read.
 */
#include "checks.h"
#include "report.h"

namespace {

constexpr uint32_t RECORD_BYTES = 64;

uint32_t u16_at(const uint8_t *b, uint32_t at) { return b[at] | uint32_t(b[at + 1]) << 8; }
uint32_t u32_at(const uint8_t *b, uint32_t at) { return u16_at(b, at) | u16_at(b, at + 2) << 16; }

}  // namespace

void report_screen_info(uint32_t addr) {
  line_begin();
  put_hex("efi_screen_addr", addr);
  uint8_t b[RECORD_BYTES];
  for (uint32_t i = 0; i < RECORD_BYTES; i += 4) {
    uint32_t v;
    if ((addr & 3) != 0 || addr > 0xffffffffu - RECORD_BYTES ||
        !probe_try_read_word(addr + i, &v)) {
      put_dec("efi_screen_fault", 1);
      line_end();
      return;
    }
    for (uint32_t j = 0; j < 4; ++j) b[i + j] = uint8_t(v >> (8 * j));
  }
  put_hex("efi_screen_type", b[0x0f]);
  put_dec("efi_screen_width", u16_at(b, 0x12));
  put_dec("efi_screen_height", u16_at(b, 0x14));
  put_dec("efi_screen_depth", u16_at(b, 0x16));
  put_hex64("efi_screen_base", u32_at(b, 0x3a), u32_at(b, 0x18));
  put_dec("efi_screen_size", u32_at(b, 0x1c));
  put_dec("efi_screen_line", u16_at(b, 0x24));
  put_text("efi_screen_colours", "");
  for (uint32_t i = 0; i < 8; ++i) {
    if (i != 0) put_raw((i & 1) ? "/" : ",");
    put_dec_raw(b[0x26 + i]);
  }
  put_dec("efi_screen_pages", u16_at(b, 0x32));
  put_hex("efi_screen_flags", u32_at(b, 0x36));
  // Four bytes a group, so that the value never reads as a number.
  static const char hex[] = "0123456789abcdef";
  char bytes[3 * RECORD_BYTES];
  unsigned n = 0;
  for (uint32_t i = 0; i < RECORD_BYTES; ++i) {
    if (i != 0 && (i & 3) == 0) bytes[n++] = ':';
    bytes[n++] = hex[b[i] >> 4];
    bytes[n++] = hex[b[i] & 0xf];
  }
  bytes[n] = 0;
  put_text("efi_screen_bytes", bytes);
  line_end();
}
