/*
 * Decimal digits of a 64-bit value with 32-bit arithmetic only: no 64-bit
 * division exists in the image. The value is split into four 16-bit pieces
 * and regrouped in base 10000 with the expansions
 *   2^16 = 6*10^4 + 5536
 *   2^32 = 42*10^8 + 9496*10^4 + 7296
 *   2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656
 * Every column sum stays below 2^32.
 */
#include "stub/format.h"
#include "stub/format_output.h"

char *stub_fmt_decimal(char *end, uint64_t value) {
  const uint32_t p0 = static_cast<uint32_t>(value) & 0xffff;
  const uint32_t p1 = static_cast<uint32_t>(value) >> 16;
  const uint32_t p2 = static_cast<uint32_t>(value >> 32) & 0xffff;
  const uint32_t p3 = static_cast<uint32_t>(value >> 48);

  char *group = end;
  uint32_t carry = stub_digits4_divmod(group, p0 + 5536 * p1 + 7296 * p2 + 656 * p3);
  group -= 4;
  carry = stub_digits4_divmod(group, carry + 6 * p1 + 9496 * p2 + 7671 * p3);
  group -= 4;
  carry = stub_digits4_divmod(group, carry + 42 * p2 + 4749 * p3);
  group -= 4;
  carry = stub_digits4_divmod(group, carry + 281 * p3);
  group -= 4;
  stub_digits4(group, carry); /* at most 1844 */
  group -= 4;

  /* 20 digits now; a value that is not 0 keeps at least one. */
  while (*group == '0') {
    group++;
  }
  return group;
}
