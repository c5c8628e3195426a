/* The character and string conversions c and s, bytes or UTF-16. */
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
