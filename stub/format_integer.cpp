/*
 * The formatter's integer conversions d, i, u, o, x, X and p, with the
 * 64-bit decimal digits that the image computes without 64-bit division.
 */
#include "stub/format.h"
#include "stub/format_output.h"

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr char lower_case_bit = 0x20;
/* 22 octal digits hold a 64-bit value; decimal needs 20, hex 16. */
constexpr int digit_field_size = 22;

/* The argument at the qualifier's width, as read for d and i (signed) or
 * for the unsigned conversions; the result is the 64-bit value. */
uint64_t read_value(const stub_fmt_spec *spec, stub_fmt_args *args, bool is_signed) {
  if (spec->conversion == 'p') {
    return stub_fmt_next_u32(args);
  }
  switch (spec->qualifier) {
    case STUB_FMT_Q_LL:
      return stub_fmt_next_u64(args);
    case STUB_FMT_Q_HH: {
      uint32_t slot = stub_fmt_next_u32(args);
      return is_signed ? static_cast<uint64_t>(static_cast<int8_t>(slot)) : (slot & 0xff);
    }
    case STUB_FMT_Q_H: {
      uint32_t slot = stub_fmt_next_u32(args);
      return is_signed ? static_cast<uint64_t>(static_cast<int16_t>(slot)) : (slot & 0xffff);
    }
    default: {
      uint32_t slot = stub_fmt_next_u32(args);
      return is_signed ? static_cast<uint64_t>(static_cast<int32_t>(slot)) : slot;
    }
  }
}

}  // namespace

void stub_fmt_integer(stub_fmt_output *out, const stub_fmt_spec *spec, stub_fmt_args *args) {
  const char conversion = spec->conversion;
  const bool is_signed = conversion == 'd' || conversion == 'i';
  uint32_t flags = spec->flags;
  uint64_t value = read_value(spec, args, is_signed);

  char sign = 0;
  if (is_signed) {
    if (static_cast<int64_t>(value) < 0) {
      value = 0 - value; /* the full magnitude, also of the most negative value */
      sign = '-';
    } else if (flags & STUB_FMT_PLUS) {
      sign = '+';
    } else if (flags & STUB_FMT_SPACE) {
      sign = ' ';
    }
  }

  char field[digit_field_size];
  char *const end = field + digit_field_size;
  char *digits = end;
  if (value != 0) {
    switch (conversion) {
      case 'o':
        do {
          *--digits = static_cast<char>('0' + (static_cast<uint32_t>(value) & 7));
          value >>= 3;
        } while (value != 0);
        break;
      case 'x':
      case 'X':
      case 'p': {
        const char case_bit = conversion == 'X' ? 0 : lower_case_bit;
        do {
          *--digits = hex_digits[static_cast<uint32_t>(value) & 15] | case_bit;
          value >>= 4;
        } while (value != 0);
        break;
      }
      default:
        digits = stub_fmt_decimal(end, value);
        break;
    }
  }
  const int32_t digit_count = static_cast<int32_t>(end - digits);

  int32_t count = spec->precision >= 0 ? spec->precision : (conversion == 'p' ? 8 : 1);
  if (count < digit_count) {
    count = digit_count;
  }

  const char *prefix = nullptr;
  if (flags & STUB_FMT_ALT) {
    if (conversion == 'o') {
      if (count == digit_count) {
        count++;
      }
    } else if (conversion == 'x' || conversion == 'p') {
      prefix = count > 0 ? "0x" : nullptr;
    } else if (conversion == 'X') {
      prefix = count > 0 ? "0X" : nullptr;
    }
  }
  const int32_t sign_len = sign ? 1 : 0;
  const int32_t prefix_len = prefix ? 2 : 0;

  if (flags & STUB_FMT_ZERO) {
    int32_t fill = static_cast<int32_t>(spec->width) - sign_len - prefix_len;
    if (count < fill) {
      count = fill;
    }
  }

  const uint32_t zeros = static_cast<uint32_t>(count - digit_count);
  const uint32_t len = static_cast<uint32_t>(sign_len + prefix_len) + static_cast<uint32_t>(count);
  const uint32_t blanks = stub_fmt_blanks(spec, len);

  if (!(flags & STUB_FMT_LEFT)) {
    stub_fmt_repeat(out, ' ', blanks);
  }
  if (sign) {
    stub_fmt_put(out, sign);
  }
  if (prefix) {
    stub_fmt_put(out, prefix[0]);
    stub_fmt_put(out, prefix[1]);
  }
  stub_fmt_repeat(out, '0', zeros);
  for (const char *d = digits; d != end; d++) {
    stub_fmt_put(out, *d);
  }
  if (flags & STUB_FMT_LEFT) {
    stub_fmt_repeat(out, ' ', blanks);
  }
}

/*
 * Decimal digits of a 64-bit value with 32-bit arithmetic only: no 64-bit
 * division exists in the image. The value is split into four 16-bit pieces
 * and regrouped in base 10000 with the expansions
 *   2^16 = 6*10^4 + 5536
 *   2^32 = 42*10^8 + 9496*10^4 + 7296
 *   2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656
 * Every column sum stays below 2^32.
 */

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
