/*
 * The stub's bounded formatter: the walk over the format (literal bytes,
 * %%, and conversion directives: flags, width, precision, qualifier,
 * conversion) and its two entry points. A conversion character outside the
 * table ends the output at once.
 */
#include "stub/format.h"
#include "stub/format_output.h"

namespace {

uint32_t read_flags(const char **cursor) {
  uint32_t flags = 0;
  for (;; (*cursor)++) {
    switch (**cursor) {
      case '-': flags |= STUB_FMT_LEFT; break;
      case '0': flags |= STUB_FMT_ZERO; break;
      case '+': flags |= STUB_FMT_PLUS; break;
      case ' ': flags |= STUB_FMT_SPACE; break;
      case '#': flags |= STUB_FMT_ALT; break;
      default: return flags;
    }
  }
}

stub_fmt_qualifier read_qualifier(const char **cursor) {
  const char first = **cursor;
  if (first != 'h' && first != 'l') {
    return STUB_FMT_Q_NONE;
  }
  (*cursor)++;
  if (**cursor == first) {
    (*cursor)++;
    return first == 'h' ? STUB_FMT_Q_HH : STUB_FMT_Q_LL;
  }
  return first == 'h' ? STUB_FMT_Q_H : STUB_FMT_Q_L;
}

/* Reads the directive after the '%' at *cursor. */
void read_spec(const char **cursor, stub_fmt_args *args, stub_fmt_spec *spec) {
  spec->flags = read_flags(cursor);

  const int32_t width = stub_fmt_read_int(cursor, args);
  if (width < 0) {
    spec->flags |= STUB_FMT_LEFT;
    spec->width = 0 - static_cast<uint32_t>(width);
  } else {
    spec->width = static_cast<uint32_t>(width);
  }

  spec->precision = -1;
  if (**cursor == '.') {
    (*cursor)++;
    const int32_t precision = stub_fmt_read_int(cursor, args);
    spec->precision = precision < 0 ? -1 : precision;
  }

  if ((spec->flags & STUB_FMT_LEFT) || spec->precision >= 0) {
    spec->flags &= ~STUB_FMT_ZERO;
  }
  spec->qualifier = read_qualifier(cursor);
  spec->conversion = **cursor;
}

}  // namespace

extern "C" uint32_t stub_format(char *buffer, uint32_t size, const char *format,
                                stub_fmt_args args) {
  stub_fmt_output out = {buffer, size, 0};
  const char *cursor = format;

  for (bool more = true; more;) {
    const char c = *cursor;
    if (c == 0) {
      break;
    }
    if (c != '%') {
      stub_fmt_put(&out, c);
      cursor++;
      continue;
    }
    if (cursor[1] == '%') {
      stub_fmt_put(&out, '%');
      cursor += 2;
      continue;
    }

    cursor++;
    stub_fmt_spec spec;
    read_spec(&cursor, &args, &spec);
    switch (spec.conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'p':
        stub_fmt_integer(&out, &spec, &args);
        cursor++;
        break;
      case 'c':
      case 's':
        stub_fmt_text(&out, &spec, &args);
        cursor++;
        break;
      default:
        more = false; /* outside the table, NUL and '%' included */
        break;
    }
  }

  if (size != 0) {
    buffer[out.pos < size ? out.pos : size - 1] = 0;
  }
  return out.pos;
}

/* A width or precision of a conversion directive. */

extern "C" int32_t stub_fmt_read_int(const char **cursor, stub_fmt_args *args) {
  const char *at = *cursor;
  if (*at == '*') {
    *cursor = at + 1;
    return static_cast<int32_t>(stub_fmt_next_u32(args));
  }
  /* Wraps in 32 bits without a test, as the caller expects. */
  uint32_t value = 0;
  while (*at >= '0' && *at <= '9') {
    value = value * 10 + static_cast<uint32_t>(*at - '0');
    at++;
  }
  *cursor = at;
  return static_cast<int32_t>(value);
}

/* The formatter with its arguments given directly. */

extern "C" uint32_t stub_format_to(char *buffer, uint32_t size, const char *format, ...) {
  va_list list;
  va_start(list, format);
  const uint32_t length = stub_format(buffer, size, format, stub_fmt_args_from(list));
  va_end(list);
  return length;
}
