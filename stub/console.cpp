/*
 * Console output: the one place where the stub writes to the firmware
 * console, and the UTF-8 to UTF-16 conversion in front of it.
 */
#include "stub/console.h"
#include "stub/system_table.h"
#include "uefi/simple_text.h"

extern "C" EFI_STATUS stub_console_out_utf16(const uint16_t *text) {
  /* A firmware without a console-output protocol gets nothing: the stub
   * has no other output, and messages are never a reason to stop. */
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console = stub_system_table->ConOut;
  if (console == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return console->OutputString(console, text);
}

/*
 * UTF-8 to UTF-16 for the console, piece by piece on the stack. A piece is
 * written as soon as it holds more than 125 units, so with a line feed's
 * carriage return or a surrogate pair it never exceeds 127 units and its
 * NUL; a carriage return and its line feed, and the two halves of a pair,
 * always travel in the same piece.
 */

namespace {

constexpr uint32_t piece_units = 130;
constexpr uint32_t flush_above = 125;

/* Leading one bits of a lead byte. */
uint32_t leading_ones(uint8_t byte) {
  uint32_t count = 0;
  while (count < 8 && (byte & (0x80u >> count))) {
    count++;
  }
  return count;
}

/* One character at *text, advancing past it. A sequence that is not the
 * shortest valid UTF-8 form of a scalar value gives its lead byte's value
 * and advances by one byte only. */
uint32_t decode(const uint8_t **text) {
  const uint8_t *at = *text;
  const uint8_t lead = at[0];
  const uint32_t length = leading_ones(lead);
  *text = at + 1;
  if (length < 2 || length > 4) {
    return lead;
  }
  uint32_t code = lead & (0x7fu >> length);
  for (uint32_t i = 1; i < length; i++) {
    if ((at[i] & 0xc0) != 0x80) {
      return lead; /* also stops at the NUL */
    }
    code = code << 6 | (at[i] & 0x3f);
  }
  const uint32_t shortest = code < 0x80 ? 0 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  if (length != shortest || code >= 0x110000 || (code >= 0xd800 && code <= 0xdfff)) {
    return lead;
  }
  *text = at + length;
  return code;
}

}  // namespace

extern "C" void stub_console_out_utf8(const char *text) {
  uint16_t piece[piece_units];
  uint32_t count = 0;
  const uint8_t *at = reinterpret_cast<const uint8_t *>(text);

  while (*at != 0) {
    if (*at == '\n') {
      piece[count++] = '\r';
    }
    const uint32_t code = decode(&at);
    if (code < 0x10000) {
      piece[count++] = static_cast<uint16_t>(code);
    } else {
      piece[count++] = static_cast<uint16_t>(0xd800 + ((code - 0x10000) >> 10));
      piece[count++] = static_cast<uint16_t>(0xdc00 + (code & 0x3ff));
    }
    if (count > flush_above || *at == 0) {
      piece[count] = 0;
      stub_console_out_utf16(piece);
      count = 0;
    }
  }
}
