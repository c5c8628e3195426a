// The bounded formatter: a table of formats, arguments and buffer sizes
// with the exact bytes stored and the result, checked where the C library
// can express the case against its snprintf as a second opinion.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stub/format.h"

namespace {

// An argument as a caller passes it: one 32-bit slot, or a 64-bit value.
struct Arg {
  bool wide64;
  uint64_t value;
};
Arg w(uint32_t v) { return {false, v}; }
Arg ptr(const void *p) { return {false, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))}; }
Arg dw(uint64_t v) { return {true, v}; }

constexpr size_t slot_count = 32;

// The argument list as the ARM calling convention lays it out: a 64-bit
// value starts at the next 8-byte-aligned slot. start_odd puts the first
// slot 4 bytes past an 8-byte boundary, as va_start does in a function
// with an odd number of named register arguments.
struct ArmList {
  alignas(8) uint32_t slots[slot_count];
  size_t start;
  ArmList(const std::vector<Arg> &args, bool start_odd = false) : start(start_odd ? 1 : 0) {
    for (uint32_t &s : slots) {
      s = 0xdeadbeef;  // what a skipped slot holds
    }
    size_t i = start;
    for (const Arg &a : args) {
      if (a.wide64) {
        i += i & 1;
        slots[i++] = static_cast<uint32_t>(a.value);
        slots[i++] = static_cast<uint32_t>(a.value >> 32);
      } else {
        slots[i++] = static_cast<uint32_t>(a.value);
      }
    }
  }
  stub_fmt_args list() const { return {slots + start}; }
};

// The same arguments as the 32-bit x86 convention stacks them for the C
// library: 4-byte words, a 64-bit value as two words with no alignment.
// Passing them as sixteen unsigned words gives snprintf exactly that stack.
uint32_t libc_format(char *buffer, uint32_t size, const char *format,
                     const std::vector<Arg> &args) {
  static_assert(sizeof(void *) == 4, "the x86 word trick needs the 32-bit host");
  uint32_t v[16] = {};
  size_t i = 0;
  for (const Arg &a : args) {
    v[i++] = static_cast<uint32_t>(a.value);
    if (a.wide64) {
      v[i++] = static_cast<uint32_t>(a.value >> 32);
    }
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return static_cast<uint32_t>(snprintf(buffer, size, format, v[0], v[1], v[2], v[3], v[4], v[5],
                                        v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13],
                                        v[14], v[15]));
#pragma GCC diagnostic pop
}

enum class Libc {
  same,         // snprintf gives the same bytes and result
  differs,      // intentionally different from snprintf (see the comment)
  inexpressible // snprintf has no such conversion (UTF-16), or the case is undefined in C
};

struct Case {
  const char *format;
  std::vector<Arg> args;
  uint32_t size;
  // The bytes before the terminating NUL, which lies at min(result, size - 1);
  // '~' marks a byte that was never stored.
  std::string stored;
  uint32_t result;
  Libc libc;
};

constexpr char untouched = '~';
constexpr size_t guard = 16;

const char16_t lone_high_text[] = u"a\xd800" u"b";
const char16_t pair_text[] = u"\xd83d\xde00";
const char16_t lone_low_text[] = u"\xdc00";
const char16_t e_acute_text[] = u"\x00e9";
const char16_t high_then_x[] = u"\xd800x";
const char16_t euro_text[] = u"\x20ac";
const char16_t mixed_text[] = u"A\x00e9\x20ac\xd83d\xde00";

std::string bytes(const char *s, size_t n) { return std::string(s, n); }

const std::vector<Case> &cases() {
  static const std::vector<Case> table = {
      // Sizes: 0 stores nothing; size - 1 bytes fit whole; size bytes lose the last.
      {"hello", {}, 0, "", 5, Libc::same},
      {"hello", {}, 6, "hello", 5, Libc::same},
      {"hello", {}, 5, "hell", 5, Libc::same},
      {"hello", {}, 1, "", 5, Libc::same},
      {"%d", {w(12345)}, 5, "1234", 5, Libc::same},
      // %% and specifications that end the output.
      {"a%%b", {}, 16, "a%b", 3, Libc::same},
      {"x%5%y", {}, 16, "x", 1, Libc::differs},   // C prints "x%y" (glibc)
      {"abc%", {}, 16, "abc", 3, Libc::differs},  // undefined in C
      {"a%fb", {w(1)}, 16, "a", 1, Libc::differs},  // no floating point: the output ends
      {"a%zdb", {w(1)}, 16, "a", 1, Libc::differs},  // no 'z' qualifier
      {"%-", {}, 16, "", 0, Libc::differs},
      {"%l", {}, 16, "", 0, Libc::differs},
      {"%lld%lll", {dw(5)}, 16, "5", 1, Libc::differs},
      // Zero and precision 0.
      {"%d", {w(0)}, 16, "0", 1, Libc::same},
      {"[%.0d]", {w(0)}, 16, "[]", 2, Libc::same},
      {"[%.0hhu]", {w(0)}, 16, "[]", 2, Libc::same},
      {"[%.0d]", {w(7)}, 16, "[7]", 3, Libc::same},
      {"[%.d]", {w(0)}, 16, "[]", 2, Libc::same},
      // Most negative values keep their full magnitude.
      {"%d", {w(0x80000000u)}, 16, "-2147483648", 11, Libc::same},
      {"%i", {w(0xffffffffu)}, 16, "-1", 2, Libc::same},
      {"%lld", {dw(0x8000000000000000ull)}, 32, "-9223372036854775808", 20, Libc::same},
      {"%hhd", {w(0x80)}, 16, "-128", 4, Libc::same},
      {"%hd", {w(0x8000)}, 16, "-32768", 6, Libc::same},
      // Sign flags: '+' wins over ' '; neither touches u, o, x, X, p.
      {"%+ d|% +d", {w(5), w(5)}, 16, "+5|+5", 5, Libc::same},
      {"% d|% d", {w(5), w(0)}, 16, " 5| 0", 5, Libc::same},
      {"%+d", {w(static_cast<uint32_t>(-5))}, 16, "-5", 2, Libc::same},
      {"%+u|% o|%+x|% X", {w(5), w(8), w(255), w(255)}, 32, "5|10|ff|FF", 10, Libc::same},
      {"%+.3d", {w(5)}, 16, "+005", 4, Libc::same},
      // Zero fill against '-' and precision.
      {"[%05d]", {w(static_cast<uint32_t>(-42))}, 16, "[-0042]", 7, Libc::same},
      {"[%-05d]", {w(static_cast<uint32_t>(-42))}, 16, "[-42  ]", 7, Libc::same},
      {"[%05.3d]", {w(7)}, 16, "[  007]", 7, Libc::same},
      {"[%.10d]", {w(static_cast<uint32_t>(-5))}, 16, "[-0000000005]", 13, Libc::same},
      {"[%+05d]", {w(5)}, 16, "[+0005]", 7, Libc::same},
      // Alternate forms.
      {"%#x", {w(0)}, 16, "0x0", 3, Libc::differs},  // C prints "0": no prefix for 0
      {"[%#.0x]", {w(0)}, 16, "[]", 2, Libc::same},
      {"%#o", {w(8)}, 16, "010", 3, Libc::same},
      {"%#o", {w(0)}, 16, "0", 1, Libc::same},
      {"[%#.0o]", {w(0)}, 16, "[0]", 3, Libc::same},
      {"%#05o", {w(8)}, 16, "00010", 5, Libc::same},
      {"%#x|%#X", {w(255), w(255)}, 16, "0xff|0XFF", 9, Libc::same},
      {"[%#08x]", {w(0x1f)}, 16, "[0x00001f]", 10, Libc::same},
      {"[%#5x]", {w(1)}, 16, "[  0x1]", 7, Libc::same},
      {"%#d|%#u", {w(5), w(6)}, 16, "5|6", 3, Libc::inexpressible},  // '#' undefined for d, u
      // Pointers: 8 digits, no prefix unless '#'; the qualifier is ignored.
      {"%p", {w(0x1234)}, 16, "00001234", 8, Libc::differs},  // glibc: "0x1234", "(nil)"
      {"%#p", {w(0xabc)}, 16, "0x00000abc", 10, Libc::differs},
      {"%llp %d", {w(0x10), w(5)}, 16, "00000010 5", 10, Libc::differs},
      {"%.2p|%12p", {w(1), w(0xdeadbeef)}, 32, "01|    deadbeef", 15, Libc::differs},
      // Narrow qualifiers take the low bits of the slot.
      {"%hhx", {w(0x1ff)}, 16, "ff", 2, Libc::same},
      {"%hd", {w(0xffff)}, 16, "-1", 2, Libc::same},
      {"%hu|%hhu", {w(0x12345), w(0x1ff)}, 16, "9029|255", 8, Libc::same},
      {"%lx|%li|%lu", {w(0xabc), w(0xffffffff), w(0xffffffff)}, 32, "abc|-1|4294967295", 17,
       Libc::same},
      // 64-bit values: the list starts 8-byte aligned here, so one int is
      // followed by a skipped slot.
      {"%d %llx", {w(1), dw(0x1122334455667788ull)}, 32, "1 1122334455667788", 18, Libc::same},
      {"%lld %d", {dw(static_cast<uint64_t>(-1)), w(7)}, 16, "-1 7", 4, Libc::same},
      {"%llu", {dw(~0ull)}, 32, "18446744073709551615", 20, Libc::same},
      {"%llo", {dw(~0ull)}, 32, "1777777777777777777777", 22, Libc::same},
      {"%llX", {dw(0xfedcba9876543210ull)}, 32, "FEDCBA9876543210", 16, Libc::same},
      {"%u %u", {w(9999), w(10000)}, 16, "9999 10000", 10, Libc::same},
      {"%u", {w(0xffffffff)}, 16, "4294967295", 10, Libc::same},
      // Widths and precisions from '*'.
      {"[%*d]", {w(static_cast<uint32_t>(-5)), w(42)}, 16, "[42   ]", 7, Libc::same},
      {"[%*d]", {w(5), w(42)}, 16, "[   42]", 7, Libc::same},
      {"[%.*d]", {w(static_cast<uint32_t>(-1)), w(0)}, 16, "[0]", 3, Libc::same},
      {"[%.*s]", {w(static_cast<uint32_t>(-1)), ptr("hello")}, 16, "[hello]", 7, Libc::same},
      {"[%*.*d]", {w(6), w(3), w(5)}, 16, "[   005]", 8, Libc::same},
      {"[%-*d]", {w(static_cast<uint32_t>(-3)), w(1)}, 16, "[1  ]", 5, Libc::same},
      // Strings.
      {"[%.3s|%8.3s|%-6s]", {ptr("hello"), ptr("hello"), ptr("ab")}, 32,
       "[hel|     hel|ab    ]", 21, Libc::same},
      {"[%05s]", {ptr("ab")}, 16, "[   ab]", 7, Libc::inexpressible},  // '0' undefined for s
      {"[%hhs|%lls]", {ptr("ab"), ptr("cd")}, 16, "[ab|cd]", 7, Libc::inexpressible},
      {"[%s]", {ptr(nullptr)}, 16, "[(null)]", 8, Libc::same},
      {"[%.5s]", {ptr(nullptr)}, 16, "[]", 2, Libc::same},
      {"[%.6s]", {ptr(nullptr)}, 16, "[(null)]", 8, Libc::same},
      {"[%ls|%.3ls]", {ptr(nullptr), ptr(nullptr)}, 16, "[(null)|]", 9, Libc::inexpressible},
      // Characters.
      {"[%5c]", {w('x')}, 16, "[    x]", 7, Libc::same},
      {"[%-3c]", {w('x')}, 16, "[x  ]", 5, Libc::same},
      {"a%cb", {w(0)}, 16, bytes("a\0b", 3), 3, Libc::same},
      {"[%05c|%.0c]", {w('y'), w('z')}, 16, "[    y|z]", 9, Libc::inexpressible},
      // Wide strings and characters (UTF-16 in, UTF-8 out).
      {"%ls", {ptr(lone_high_text)}, 16, "a\xef\xbf\xbd" "b", 5, Libc::inexpressible},
      {"%ls", {ptr(pair_text)}, 16, "\xf0\x9f\x98\x80", 4, Libc::inexpressible},
      {"%ls", {ptr(lone_low_text)}, 16, "\xef\xbf\xbd", 3, Libc::inexpressible},
      {"%ls", {ptr(mixed_text)}, 16, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10,
       Libc::inexpressible},
      {"[%.*ls]", {w(1), ptr(e_acute_text)}, 16, "[]", 2, Libc::inexpressible},
      {"[%.*ls]", {w(2), ptr(e_acute_text)}, 16, "[\xc3\xa9]", 4, Libc::inexpressible},
      {"[%.*ls]", {w(3), ptr(pair_text)}, 16, "[]", 2, Libc::inexpressible},
      {"[%.*ls]", {w(4), ptr(pair_text)}, 16, "[\xf0\x9f\x98\x80]", 6, Libc::inexpressible},
      {"[%.*ls]", {w(3), ptr(high_then_x)}, 16, "[]", 2, Libc::inexpressible},
      {"[%.*ls]", {w(4), ptr(high_then_x)}, 16, "[\xef\xbf\xbdx]", 6, Libc::inexpressible},
      {"[%5ls]", {ptr(e_acute_text)}, 16, "[   \xc3\xa9]", 7, Libc::inexpressible},
      {"[%lc|%lc|%lc]", {w(0x20ac), w(0), w(0xd800)}, 16, "[\xe2\x82\xac||\xef\xbf\xbd]", 10,
       Libc::inexpressible},
      {"[%4lc]", {w(0xe9)}, 16, "[  \xc3\xa9]", 6, Libc::inexpressible},
      // A wide character is stored whole or not at all: one whose last byte
      // would land at size - 1 leaves a NUL where it would start.
      {"ab%ls", {ptr(euro_text)}, 5, bytes("ab\0~", 4), 5, Libc::inexpressible},
      {"ab%ls", {ptr(euro_text)}, 6, "ab\xe2\x82\xac", 5, Libc::inexpressible},
      {"%lsx", {ptr(euro_text)}, 4, "\xe2\x82\xac", 4, Libc::inexpressible},
      {"ab%lsc", {ptr(euro_text)}, 6, bytes("ab\xe2\x82\xac", 5), 6, Libc::inexpressible},
      {"a%lcb", {w(0xe9)}, 3, bytes("a\0", 2), 4, Libc::inexpressible},
      // Huge widths cost nothing beyond the buffer and count in full.
      {"%2147483647d", {w(1)}, 8, "       ", 2147483647, Libc::differs},  // C: EOVERFLOW
      {"%*d|", {w(0x80000000u), w(1)}, 4, "1  ", 0x80000001u, Libc::differs},
      {"%4294967298d", {w(1)}, 8, " 1", 2, Libc::differs},  // the width wraps in 32 bits
  };
  return table;
}

std::string show(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

TEST(Format, Table) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(std::string("format \"") + c.format + "\" size " + std::to_string(c.size));
    std::vector<char> buffer(c.size + guard, untouched);
    ArmList list(c.args);
    const uint32_t result = stub_format(buffer.data(), c.size, c.format, list.list());
    EXPECT_EQ(result, c.result);

    if (c.size == 0) {
      EXPECT_EQ(std::string(buffer.data(), guard), std::string(guard, untouched));
    } else {
      const uint32_t end = result < c.size - 1 ? result : c.size - 1;
      EXPECT_EQ(show(std::string(buffer.data(), end)), show(c.stored));
      EXPECT_EQ(buffer[end], 0);
      for (size_t i = end + 1; i < buffer.size(); i++) {
        ASSERT_EQ(buffer[i], untouched) << "byte " << i << " stored";
      }
    }

    // The result never depends on the size.
    ArmList again(c.args);
    EXPECT_EQ(stub_format(nullptr, 0, c.format, again.list()), c.result);

    if (c.libc == Libc::same) {
      std::vector<char> theirs(c.size + guard, untouched);
      EXPECT_EQ(libc_format(theirs.data(), c.size, c.format, c.args), c.result);
      EXPECT_EQ(show(std::string(theirs.data(), theirs.size())),
                show(std::string(buffer.data(), buffer.size())));
    }
  }
}

// The 64-bit slot rule goes by the slot's address: an odd start with one
// int leaves no gap before the 64-bit value, an even start skips a slot.
TEST(Format, SixtyFourBitSlotsFollowTheEightByteBoundary) {
  alignas(8) uint32_t slots[8] = {1, 0xdeadbeef, 0x55667788, 0x11223344, 2, 0, 0, 0};
  char out[64];
  stub_format(out, sizeof out, "%d %llx %d", {slots});
  EXPECT_STREQ(out, "1 1122334455667788 2");

  alignas(8) uint32_t odd[8] = {0xdeadbeef, 1, 0x55667788, 0x11223344, 2, 0, 0, 0};
  stub_format(out, sizeof out, "%d %llx %d", {odd + 1});
  EXPECT_STREQ(out, "1 1122334455667788 2");

  // An odd start with the 64-bit value first skips the slot before it.
  stub_format(out, sizeof out, "%llx %d", {odd + 1});
  EXPECT_STREQ(out, "1122334455667788 2");
}

// stub_format_to hands its own arguments over; on the host only 32-bit
// arguments share the target's slot layout.
TEST(Format, FormatToPassesItsArguments) {
  char out[64];
  EXPECT_EQ(stub_format_to(out, sizeof out, "%s=%d %x %c%%", "key", -3, 0xbeefu, 'z'), 14u);
  EXPECT_STREQ(out, "key=-3 beef z%");
  EXPECT_EQ(stub_format_to(out, 4, "%u", 123456u), 6u);
  EXPECT_STREQ(out, "123");
}

// The 64-bit decimal conversion, built from 32-bit arithmetic, against the
// C library over the group boundaries and random values.
TEST(Format, DecimalAgainstLibc) {
  std::vector<uint64_t> values;
  for (uint64_t p = 1; p != 0 && p <= 10000000000000000000ull; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
    if (p > 1844674407370955161ull) {
      break;
    }
  }
  for (int bit = 0; bit < 64; bit++) {
    const uint64_t v = 1ull << bit;
    values.insert(values.end(), {v - 1, v, v + 1});
  }
  values.insert(values.end(), {~0ull, ~0ull - 1, 0xffffffffull * 10000, 0x0000ffff0000ffffull});
  std::mt19937_64 random(20261226);
  for (int i = 0; i < 200000; i++) {
    const uint64_t v = random();
    values.push_back(v >> (random() % 64));
  }
  for (uint64_t v : values) {
    char ours[32], theirs[32];
    alignas(8) uint32_t slots[2] = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
    stub_format(ours, sizeof ours, "%llu", {slots});
    std::snprintf(theirs, sizeof theirs, "%" PRIu64, v);
    ASSERT_STREQ(ours, theirs) << "value " << v;
  }
}

TEST(Format, ReadInt) {
  uint32_t slots[1] = {static_cast<uint32_t>(-7)};
  stub_fmt_args args = {slots};
  const char *cursor = "123x";
  EXPECT_EQ(stub_fmt_read_int(&cursor, &args), 123);
  EXPECT_STREQ(cursor, "x");
  cursor = "*.";
  EXPECT_EQ(stub_fmt_read_int(&cursor, &args), -7);
  EXPECT_STREQ(cursor, ".");
  EXPECT_EQ(args.slot, slots + 1);
  cursor = "-5";
  EXPECT_EQ(stub_fmt_read_int(&cursor, &args), 0);
  EXPECT_STREQ(cursor, "-5");
  cursor = "4294967297";  // 2^32 + 1 wraps to 1
  EXPECT_EQ(stub_fmt_read_int(&cursor, &args), 1);
  EXPECT_STREQ(cursor, "");
}

TEST(Format, DigitGroups) {
  char field[9] = "########";
  stub_digits4(field + 4, 42);
  EXPECT_STREQ(field, "0042####");
  EXPECT_EQ(stub_digits4_divmod(field + 8, 123456789), 12345u);
  EXPECT_STREQ(field, "00426789");
  EXPECT_EQ(stub_digits4_divmod(field + 8, 0xffffffffu), 429496u);
  EXPECT_STREQ(field, "00427295");
  stub_digits4(field + 4, 9999);
  EXPECT_STREQ(field, "99997295");
}

}  // namespace
