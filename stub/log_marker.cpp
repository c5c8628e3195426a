/* The level marker at the start of a message text. */
#include "stub/log.h"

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
