/*
 * UTF-16 text as UTF-8 inside the formatter. A counting pass decides how
 * many characters fit the byte limit; the emitting pass writes them and
 * never splits a multi-byte sequence at the end of the buffer.
 */
#include "stub/format.h"
#include "stub/format_output.h"

namespace {

constexpr uint32_t replacement_character = 0xfffd;

bool is_high_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }
bool is_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdfff; }

uint32_t unit_bytes(uint32_t unit) { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

/* One character from *units (a unit, or a surrogate pair), advancing. */
uint32_t next_code_point(const uint16_t **units) {
  const uint32_t unit = (*units)[0];
  if (is_high_surrogate(unit) && is_low_surrogate((*units)[1])) {
    const uint32_t low = (*units)[1];
    *units += 2;
    return 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
  }
  *units += 1;
  return is_surrogate(unit) ? replacement_character : unit;
}

}  // namespace

uint32_t stub_fmt_wide_length(const uint16_t *units, uint32_t limit) {
  uint32_t length = 0;
  while (length < limit && *units != 0) {
    const uint32_t unit = *units;
    uint32_t bytes = unit_bytes(unit);
    if (length + bytes > limit) {
      break;
    }
    uint32_t step = 1;
    if (is_high_surrogate(unit)) {
      /* Room for 3 bytes but not 4 ends the text here, whether or not a
       * low surrogate follows. */
      if (length + 3 == limit) {
        break;
      }
      if (is_low_surrogate(units[1])) {
        bytes = 4;
        step = 2;
      }
    }
    length += bytes;
    units += step;
  }
  return length;
}

void stub_fmt_wide_emit(stub_fmt_output *out, const uint16_t *units, uint32_t length) {
  const uint32_t end = out->pos + length;
  while (out->pos != end) {
    const uint32_t code = next_code_point(&units);
    if (code < 0x80) {
      stub_fmt_put(out, static_cast<char>(code));
      continue;
    }
    char sequence[4];
    uint32_t bytes;
    if (code < 0x800) {
      sequence[0] = static_cast<char>(0xc0 | code >> 6);
      bytes = 2;
    } else if (code < 0x10000) {
      sequence[0] = static_cast<char>(0xe0 | code >> 12);
      bytes = 3;
    } else {
      sequence[0] = static_cast<char>(0xf0 | code >> 18);
      bytes = 4;
    }
    for (uint32_t i = 1; i < bytes; i++) {
      sequence[i] = static_cast<char>(0x80 | ((code >> (6 * (bytes - 1 - i))) & 0x3f));
    }

    /* A sequence is stored whole or not at all: a NUL first marks the end
     * of the text in case the last byte would not lie before size - 1. */
    const uint32_t start = out->pos;
    if (start < out->size) {
      out->buffer[start] = 0;
    }
    if (start + bytes < out->size) {
      for (uint32_t i = 0; i < bytes; i++) {
        out->buffer[start + i] = sequence[i];
      }
    }
    out->pos = start + bytes;
  }
}
