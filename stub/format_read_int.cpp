/* A width or precision of a conversion directive. */
#include "stub/format.h"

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
