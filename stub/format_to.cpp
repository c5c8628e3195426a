/* The formatter with its arguments given directly. */
#include "stub/format.h"

extern "C" uint32_t stub_format_to(char *buffer, uint32_t size, const char *format, ...) {
  va_list list;
  va_start(list, format);
  const uint32_t length = stub_format(buffer, size, format, stub_fmt_args_from(list));
  va_end(list);
  return length;
}
