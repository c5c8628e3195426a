// The stub's number parser for the host tests of the graphics request, as
// long as the option parser that owns it is not on this branch. Weak, so
// that the stub's own definition wins as soon as it is built.
#include <stdint.h>

#include "stub/options.h"

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool hex_prefix(const char *t) { return t[0] == '0' && (t[1] == 'x' || t[1] == 'X'); }

}  // namespace

extern "C" __attribute__((weak)) uint64_t stub_parse_ull(const char *text, char **end,
                                                         unsigned base) {
  if (base == 0) {
    if (hex_prefix(text) && digit_value(text[2]) < 16) {
      text += 2;
      base = 16;
    } else {
      base = text[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix(text)) {
    text += 2;
  }
  uint64_t value = 0;
  while (digit_value(*text) < static_cast<int>(base)) {
    value = value * base + static_cast<unsigned>(digit_value(*text));
    text++;
  }
  if (end != nullptr) {
    *end = const_cast<char *>(text);
  }
  return value;
}
