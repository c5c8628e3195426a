/*
 * Groups of four decimal digits for the 64-bit decimal conversion.
 *
 * The quotients by 10 and 10000 are taken through reciprocals, so that the
 * image never calls the run-time division here (the compiler would call it
 * when optimising for size): a value below 10000 divides by 10 as
 * (v * 0xcccd) >> 19 in 32 bits (exact below 81920), and any 32-bit value
 * divides by 10000 as the high word of the 32x32-bit product with
 * 0xd1b71759, shifted right by 13.
 */
#include "stub/format.h"

namespace {

uint32_t quotient_by_10(uint32_t value) { return (value * 0xcccdu) >> 19; }

uint32_t quotient_by_10000(uint32_t value) {
  return static_cast<uint32_t>((static_cast<uint64_t>(value) * 0xd1b71759u) >> 45);
}

}  // namespace

extern "C" void stub_digits4(char *end, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    const uint32_t quotient = quotient_by_10(value);
    *--end = static_cast<char>('0' + (value - quotient * 10));
    value = quotient;
  }
}

extern "C" uint32_t stub_digits4_divmod(char *end, uint32_t value) {
  const uint32_t quotient = quotient_by_10000(value);
  stub_digits4(end, value - quotient * 10000);
  return quotient;
}
