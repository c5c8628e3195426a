/*
 * The formatter's output position: every byte of the output advances it,
 * only bytes below size are stored. Shared by the conversions.
 */
#ifndef ZORUN_STUB_FORMAT_OUTPUT_H
#define ZORUN_STUB_FORMAT_OUTPUT_H

#include <stdint.h>

#include "stub/format_args.h"

struct stub_fmt_output {
  char *buffer;
  uint32_t size;
  uint32_t pos;
};

inline void stub_fmt_put(stub_fmt_output *out, char c) {
  if (out->pos < out->size) {
    out->buffer[out->pos] = c;
  }
  out->pos++;
}

/* count copies of c. Past the end of the buffer only the position moves,
 * so a huge width costs no time. */
inline void stub_fmt_repeat(stub_fmt_output *out, char c, uint32_t count) {
  while (count != 0 && out->pos < out->size) {
    out->buffer[out->pos++] = c;
    count--;
  }
  out->pos += count;
}

/* Flag bits of a conversion directive. */
enum : uint32_t {
  STUB_FMT_LEFT = 0x01,  /* '-' */
  STUB_FMT_ZERO = 0x02,  /* '0' */
  STUB_FMT_PLUS = 0x04,  /* '+' */
  STUB_FMT_SPACE = 0x08, /* ' ' */
  STUB_FMT_ALT = 0x10,   /* '#' */
};

/* Size qualifiers. */
enum stub_fmt_qualifier : uint32_t {
  STUB_FMT_Q_NONE,
  STUB_FMT_Q_HH,
  STUB_FMT_Q_H,
  STUB_FMT_Q_L,
  STUB_FMT_Q_LL,
};

struct stub_fmt_spec {
  uint32_t flags;
  uint32_t width;    /* the magnitude of the width read */
  int32_t precision; /* -1: none */
  stub_fmt_qualifier qualifier;
  char conversion;
};

/* Blanks before (right-justified) or after (left-justified) a field of len
 * bytes: width - len of them when that is positive. */
inline uint32_t stub_fmt_blanks(const stub_fmt_spec *spec, uint32_t len) {
  return spec->width > len ? spec->width - len : 0;
}

/* The conversions: each reads its arguments and writes its padded field. */
void stub_fmt_integer(stub_fmt_output *out, const stub_fmt_spec *spec, stub_fmt_args *args);
void stub_fmt_text(stub_fmt_output *out, const stub_fmt_spec *spec, stub_fmt_args *args);

/* Wide (UTF-16) text as UTF-8: the number of bytes of the characters that
 * fit in limit bytes, and their output. */
uint32_t stub_fmt_wide_length(const uint16_t *units, uint32_t limit);
void stub_fmt_wide_emit(stub_fmt_output *out, const uint16_t *units, uint32_t length);

/* The decimal digits of a non-zero value, most significant first, ending at
 * end; returns where they start. 64-bit values with 32-bit arithmetic. */
char *stub_fmt_decimal(char *end, uint64_t value);

#endif
