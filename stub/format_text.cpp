/*
 * The formatter's character and string conversions c and s, bytes or
 * UTF-16; UTF-16 is written as UTF-8.
 */
#include "stub/format.h"
#include "stub/format_output.h"

namespace {

constexpr char null_text[] = "(null)";
constexpr int32_t null_text_length = 6;
constexpr uint32_t no_limit = 0xffffffff;

uint32_t byte_length(const char *text, int32_t precision) {
  uint32_t length = 0;
  if (precision < 0) {
    while (text[length] != 0) {
      length++;
    }
  } else {
    while (length < static_cast<uint32_t>(precision) && text[length] != 0) {
      length++;
    }
  }
  return length;
}

void pad_left(stub_fmt_output *out, const stub_fmt_spec *spec, uint32_t len) {
  if (!(spec->flags & STUB_FMT_LEFT)) {
    stub_fmt_repeat(out, ' ', stub_fmt_blanks(spec, len));
  }
}

void pad_right(stub_fmt_output *out, const stub_fmt_spec *spec, uint32_t len) {
  if (spec->flags & STUB_FMT_LEFT) {
    stub_fmt_repeat(out, ' ', stub_fmt_blanks(spec, len));
  }
}

void emit_bytes(stub_fmt_output *out, const stub_fmt_spec *spec, const char *text,
                uint32_t len) {
  pad_left(out, spec, len);
  for (uint32_t i = 0; i < len; i++) {
    stub_fmt_put(out, text[i]);
  }
  pad_right(out, spec, len);
}

void emit_wide(stub_fmt_output *out, const stub_fmt_spec *spec, const uint16_t *units,
               uint32_t limit) {
  const uint32_t len = stub_fmt_wide_length(units, limit);
  pad_left(out, spec, len);
  stub_fmt_wide_emit(out, units, len);
  pad_right(out, spec, len);
}

}  // namespace

void stub_fmt_text(stub_fmt_output *out, const stub_fmt_spec *spec, stub_fmt_args *args) {
  const bool wide = spec->qualifier == STUB_FMT_Q_L;
  const uint32_t slot = stub_fmt_next_u32(args);

  if (spec->conversion == 'c') {
    if (wide) {
      const uint16_t unit[2] = {static_cast<uint16_t>(slot), 0};
      emit_wide(out, spec, unit, no_limit);
    } else {
      const char byte = static_cast<char>(slot);
      emit_bytes(out, spec, &byte, 1);
    }
    return;
  }

  if (slot == 0) {
    const bool shown = spec->precision < 0 || spec->precision >= null_text_length;
    emit_bytes(out, spec, null_text, shown ? null_text_length : 0);
  } else if (wide) {
    const uint16_t *units = reinterpret_cast<const uint16_t *>(slot);
    emit_wide(out, spec, units,
              spec->precision < 0 ? no_limit : static_cast<uint32_t>(spec->precision));
  } else {
    const char *text = reinterpret_cast<const char *>(slot);
    emit_bytes(out, spec, text, byte_length(text, spec->precision));
  }
}

/*
 * UTF-16 text as UTF-8 inside the formatter. A counting pass decides how
 * many characters fit the byte limit; the emitting pass writes them and
 * never splits a multi-byte sequence at the end of the buffer.
 */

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
