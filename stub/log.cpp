/*
 * The one message printer of the stub: its threshold, the level marker at
 * the start of a text, and the printer itself.
 */
#include "stub/console.h"
#include "stub/format.h"
#include "stub/log.h"

/* The printer's threshold: read/write data, 7 in the image; only the
 * option parser changes it. */
extern "C" {
int32_t stub_log_level = STUB_LOG_LEVEL_DEFAULT;
}

/* The level marker at the start of a message text. */
namespace {
constexpr char marker_byte = 0x01;
}

extern "C" stub_log_level_marker stub_log_read_marker(const char *text) {
  if (text[0] == marker_byte) {
    if (text[1] >= '0' && text[1] <= '7') {
      return {text[1] - '0', 2};
    }
    if (text[1] == 'c') {
      return {-1, 2};
    }
  }
  return {-1, 0};
}

namespace {
constexpr uint32_t text_size = 256;
}

extern "C" int32_t stub_log(const char *format, ...) {
  const stub_log_level_marker marker = stub_log_read_marker(format);
  if (stub_log_level <= marker.level) {
    return 0;
  }
  if (marker.level != -1) {
    stub_console_out_utf8("EFI stub: ");
  }

  char text[text_size];
  va_list list;
  va_start(list, format);
  const uint32_t count =
      stub_format(text, text_size, format + marker.length, stub_fmt_args_from(list));
  va_end(list);

  stub_console_out_utf8(text);
  if (count > text_size - 1) {
    stub_console_out_utf8("[Message truncated]\n");
    return -1;
  }
  return static_cast<int32_t>(count);
}
