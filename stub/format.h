/*
 * The stub's one bounded printf-style formatter. It never stores at or
 * beyond size bytes of the buffer, always NUL-terminates a buffer of size 1
 * or more, and returns the length of the whole output (what did not fit
 * included, the NUL excluded).
 */
#ifndef ZORUN_STUB_FORMAT_H
#define ZORUN_STUB_FORMAT_H

#include <stdint.h>

#include "stub/format_args.h"

extern "C" {

uint32_t stub_format(char *buffer, uint32_t size, const char *format, stub_fmt_args args);
uint32_t stub_format_to(char *buffer, uint32_t size, const char *format, ...);

/* A width or precision at *cursor: decimal digits (32-bit, wrapping), or
 * '*' taking the next int argument, or 0 when neither stands there. */
int32_t stub_fmt_read_int(const char **cursor, stub_fmt_args *args);

/* The four decimal digits of value (below 10000) in the four bytes before
 * end. */
void stub_digits4(char *end, uint32_t value);
/* Writes value mod 10000 as stub_digits4 does and returns value / 10000. */
uint32_t stub_digits4_divmod(char *end, uint32_t value);
}

#endif
