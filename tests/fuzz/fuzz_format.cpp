// libFuzzer target over the stub's formatter: any format with any
// arguments must store nothing at or beyond size, NUL-terminate whenever
// size is not 0, return the same length for every size, and store a
// prefix of the whole output (cut only before a multi-byte character).
// The whole output must also be exactly what an independent model gives:
// the host's snprintf for each conversion that C shares, with the
// formatter's own rules where they differ from C (%p: 8 digits and no
// "0x" unless '#'; '#' with a 0 value still shows the prefix; a null %s
// under a precision below 6 shows nothing; flags that C leaves undefined
// are ignored), and a model of the UTF-16 to UTF-8 conversion for %ls and
// %lc, which C has no form for.
//
// Input: byte 0 selects the mode (bit 0: string arguments, bit 1: the
// argument list starts 4 bytes past an 8-byte boundary), bytes 1-2 the
// bounded buffer's size, the next 64 bytes sixteen argument words, then the
// format up to a NUL, then the bytes that string arguments point into.
//
// In number mode every 's' of the format becomes 'u', so no argument is
// taken as a pointer; in string mode every argument is null or points into
// the NUL-terminated string bytes (at an even offset, for UTF-16), so
// integer conversions then see pointer values.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakefw.h"
#include "stub/format.h"

namespace {

constexpr size_t header_bytes = 3;
constexpr size_t word_count = 16;
constexpr uint32_t full_output_limit = 1u << 16;
constexpr char fill = 0x7e;

void check_at(bool condition, int line) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_format: check at line %d failed\n", line);
    std::abort();
  }
}
#define check(condition) check_at(condition, __LINE__)

/* --- The expected output ---------------------------------------------- */

/* Widths and precisions up to this are compared; larger ones only have the
 * properties above checked. */
constexpr uint32_t compared_field_limit = 4096;

/* The argument slots as the formatter reads them: 32-bit slots; a 64-bit
 * value at the next 8-byte-aligned slot address, low word first. */
struct Slots {
  const uint32_t *next;
  const uint32_t *end;
  bool overrun = false;
  uint32_t u32() {
    if (next >= end) {
      overrun = true;
      return 0;
    }
    return *next++;
  }
  uint64_t u64() {
    if (reinterpret_cast<uintptr_t>(next) & 4) {
      next++;
    }
    const uint64_t low = u32();
    return low | uint64_t{u32()} << 32;
  }
};

/* A width or precision: decimal digits in wrapping 32-bit arithmetic, or
 * '*' for the next int argument, or 0. */
int32_t read_int(const char **f, Slots *slots) {
  if (**f == '*') {
    (*f)++;
    return static_cast<int32_t>(slots->u32());
  }
  uint32_t value = 0;
  while (**f >= '0' && **f <= '9') {
    value = value * 10 + static_cast<uint32_t>(*(*f)++ - '0');
  }
  return static_cast<int32_t>(value);
}

std::string c_format(const char *spec, ...) __attribute__((format(printf, 1, 2)));
std::string c_format(const char *spec, ...) {
  va_list list;
  va_start(list, spec);
  va_list again;
  va_copy(again, list);
  const int n = std::vsnprintf(nullptr, 0, spec, list);
  va_end(list);
  check(n >= 0);
  std::vector<char> out(static_cast<size_t>(n) + 1);
  std::vsnprintf(out.data(), out.size(), spec, again);
  va_end(again);
  return std::string(out.data(), static_cast<size_t>(n));
}

/* The UTF-8 form of UTF-16 units up to their NUL, whole characters within
 * limit bytes (none: no limit): a pair is one 4-byte character, a
 * surrogate without its partner U+FFFD, and a high surrogate is taken only
 * while more than 3 bytes are left. */
std::string utf8_of(const uint16_t *units, bool limited, uint32_t limit) {
  std::string out;
  for (size_t i = 0; units[i] != 0 && (!limited || out.size() < limit);) {
    const uint32_t u = units[i];
    const uint32_t bytes = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    if (limited && out.size() + bytes > limit) {
      break;
    }
    uint32_t code = u;
    size_t taken = 1;
    if (u >= 0xd800 && u <= 0xdbff) {
      if (limited && out.size() + 3 == limit) {
        break;
      }
      if (units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
        code = 0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00);
        taken = 2;
      } else {
        code = 0xfffd;
      }
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      code = 0xfffd;
    }
    fakefw::append_utf8(out, code);
    i += taken;
  }
  return out;
}

std::string padded(const std::string &body, uint32_t width, bool left) {
  const std::string blanks(width > body.size() ? width - body.size() : 0, ' ');
  return left ? body + blanks : blanks + body;
}

/* The whole output of format over the slots; false when a field is wider
 * than what is compared, or the model would read past the slots. */
bool expected_output(const char *f, Slots slots, std::string *out) {
  for (;;) {
    const char c = *f++;
    if (c == 0) {
      return !slots.overrun;
    }
    if (c != '%') {
      *out += c;
      continue;
    }
    if (*f == '%') {
      *out += '%';
      f++;
      continue;
    }
    bool left = false, zero = false, plus = false, blank = false, alternate = false;
    for (;; f++) {
      if (*f == '-') {
        left = true;
      } else if (*f == '0') {
        zero = true;
      } else if (*f == '+') {
        plus = true;
      } else if (*f == ' ') {
        blank = true;
      } else if (*f == '#') {
        alternate = true;
      } else {
        break;
      }
    }
    const int32_t width_read = read_int(&f, &slots);
    uint32_t width = static_cast<uint32_t>(width_read);
    if (width_read < 0) {
      left = true;
      width = 0u - width;
    }
    bool has_precision = false;
    int32_t precision = 0;
    if (*f == '.') {
      f++;
      precision = read_int(&f, &slots);
      has_precision = precision >= 0;
    }
    char qualifier = 0;
    bool doubled = false;
    if (*f == 'h' || *f == 'l') {
      qualifier = *f++;
      if (*f == qualifier) {
        doubled = true;
        f++;
      }
    }
    const char conversion = *f++;
    if (conversion == 0 || std::strchr("csdiuoxXp", conversion) == nullptr) {
      return !slots.overrun;
    }
    if (left) {
      zero = false;
    }
    if (has_precision) {
      zero = false;
    }
    if (width > compared_field_limit ||
        (has_precision && static_cast<uint32_t>(precision) > compared_field_limit)) {
      return false;
    }
    const bool wide = qualifier == 'l' && !doubled;
    const char *minus = left ? "-" : "";

    if (conversion == 'c') {
      const uint32_t value = slots.u32();
      if (wide) {
        const uint16_t unit[2] = {static_cast<uint16_t>(value), 0};
        *out += padded(utf8_of(unit, false, 0), width, left);
      } else {
        *out += c_format(left ? "%-*c" : "%*c", static_cast<int>(width),
                         static_cast<int>(value & 0xff));
      }
      continue;
    }
    if (conversion == 's') {
      const uint32_t pointer = slots.u32();
      std::string body;
      if (pointer == 0) {
        body = !has_precision || precision >= 6 ? "(null)" : "";
      } else if (wide) {
        body = utf8_of(reinterpret_cast<const uint16_t *>(pointer), has_precision,
                       static_cast<uint32_t>(precision));
      } else {
        const char *text = reinterpret_cast<const char *>(pointer);
        *out += has_precision
                    ? c_format(left ? "%-*.*s" : "%*.*s", static_cast<int>(width), precision, text)
                    : c_format(left ? "%-*s" : "%*s", static_cast<int>(width), text);
        continue;
      }
      *out += padded(body, width, left);
      continue;
    }

    // Integers: the value of the qualifier's width, then C's field for it.
    const bool is_signed = conversion == 'd' || conversion == 'i';
    uint64_t value;
    if (conversion == 'p') {
      value = slots.u32();
    } else if (qualifier == 'l' && doubled) {
      value = slots.u64();
    } else {
      const uint32_t word = slots.u32();
      if (qualifier == 'h' && doubled) {
        value = is_signed ? static_cast<uint64_t>(int64_t{static_cast<int8_t>(word)}) : (word & 0xff);
      } else if (qualifier == 'h') {
        value = is_signed ? static_cast<uint64_t>(int64_t{static_cast<int16_t>(word)})
                          : (word & 0xffff);
      } else {
        value = is_signed ? static_cast<uint64_t>(int64_t{static_cast<int32_t>(word)}) : word;
      }
    }
    if (is_signed) {
      const char *sign = plus ? "+" : blank ? " " : "";
      const char *fill = zero ? "0" : "";
      const std::string spec = std::string("%") + minus + sign + fill + "*" +
                               (has_precision ? ".*" : "") + "lld";
      *out += has_precision
                  ? c_format(spec.c_str(), static_cast<int>(width), precision,
                             static_cast<long long>(value))
                  : c_format(spec.c_str(), static_cast<int>(width), static_cast<long long>(value));
      continue;
    }
    const bool hexadecimal = conversion == 'x' || conversion == 'X' || conversion == 'p';
    const char c_conversion = conversion == 'p' ? 'x' : conversion;
    alternate = alternate && conversion != 'u';
    // The digits asked for: %p has 8 unless a precision says otherwise,
    // and a '0' fill widens them to the field (C would ignore the '0' next
    // to a precision, so the fill is made a precision here).
    const uint32_t prefix = alternate && hexadecimal ? 2 : 0;
    int32_t digits = has_precision ? precision : -1;
    if (conversion == 'p' && !has_precision) {
      digits = zero && width > prefix + 8 ? static_cast<int32_t>(width - prefix) : 8;
      zero = false;
    }
    if (alternate && hexadecimal && value == 0 && digits != 0) {
      // '#' keeps its prefix for a 0 value (C drops it): C's field of the
      // digits alone, then the prefix in front of them.
      int32_t zeros = digits < 0 ? 1 : digits;
      if (zero && width > prefix + static_cast<uint32_t>(zeros)) {
        zeros = static_cast<int32_t>(width - prefix);
      }
      const std::string field =
          c_format(left ? "%-*.*llx" : "%*.*llx", static_cast<int>(width > 2 ? width - 2 : 0),
                   zeros, 0ull);
      const size_t at = field.find('0');
      const char *x = conversion == 'X' ? "0X" : "0x";
      *out += field.substr(0, at) + x + field.substr(at);
      continue;
    }
    const std::string spec = std::string("%") + minus + (zero ? "0" : "") +
                             (alternate ? "#" : "") + "*" + (digits >= 0 ? ".*" : "") + "ll" +
                             c_conversion;
    *out += digits >= 0 ? c_format(spec.c_str(), static_cast<int>(width), digits,
                                   static_cast<unsigned long long>(value))
                        : c_format(spec.c_str(), static_cast<int>(width),
                                   static_cast<unsigned long long>(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < header_bytes) {
    return 0;
  }
  const bool strings = data[0] & 1;
  const bool start_odd = data[0] & 2;
  const uint32_t bounded_size = data[1] | uint32_t{data[2]} << 8;
  data += header_bytes;
  size -= header_bytes;

  uint32_t words[word_count] = {};
  const size_t word_bytes = size < sizeof words ? size : sizeof words;
  std::memcpy(words, data, word_bytes);
  data += word_bytes;
  size -= word_bytes;

  const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  const size_t format_length = nul ? static_cast<size_t>(nul - data) : size;
  std::vector<char> format(data, data + format_length);
  format.push_back(0);
  const uint8_t *rest = nul ? nul + 1 : data + size;
  std::vector<uint8_t> pool(rest, data + size);
  const size_t pool_length = pool.size();
  pool.insert(pool.end(), 4, 0);  // ends both byte and UTF-16 strings

  if (!strings) {
    for (char &c : format) {
      if (c == 's') {
        c = 'u';
      }
    }
  }

  // No directive takes more than one slot per format byte (a 64-bit
  // value's skipped slot included) beyond a spare two.
  const size_t slot_count = format_length + 3;
  std::vector<uint32_t> storage(slot_count + 2);
  uint32_t *slots = storage.data();
  if (reinterpret_cast<uintptr_t>(slots) & 4) {
    slots++;
  }
  if (start_odd) {
    slots++;
  }
  for (size_t i = 0; i < slot_count; i++) {
    uint32_t v = words[i % word_count];
    if (strings) {
      v = (v & 0xff) == 0 || pool_length == 0
              ? 0
              : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
                    pool.data() + (((v >> 8) % pool_length) & ~size_t{1})));
    }
    slots[i] = v;
  }
  const stub_fmt_args args = {slots};

  const uint32_t length = stub_format(nullptr, 0, format.data(), args);

  // The whole output, in a buffer of exactly its size.
  std::vector<char> whole;
  if (length < full_output_limit) {
    char *buffer = new char[length + 1];
    std::memset(buffer, fill, length + 1);
    check(stub_format(buffer, length + 1, format.data(), args) == length);
    check(buffer[length] == 0);
    whole.assign(buffer, buffer + length);
    delete[] buffer;
  }

  // The whole output is the model's.
  std::string expected;
  if (!whole.empty() || length == 0) {
    if (expected_output(format.data(), Slots{slots, slots + slot_count}, &expected)) {
      check(expected == std::string(whole.begin(), whole.end()));
    }
  }

  // A bounded buffer of exactly its size: the address sanitizer reports any
  // store beyond it.
  const uint32_t bound =
      length < full_output_limit ? bounded_size % (length + 8) : bounded_size;
  char *buffer = bound ? new char[bound] : nullptr;
  if (buffer) {
    std::memset(buffer, fill, bound);
  }
  check(stub_format(buffer, bound, format.data(), args) == length);
  if (buffer) {
    const uint32_t end = length < bound - 1 ? length : bound - 1;
    check(buffer[end] == 0);
    if (!whole.empty() || length == 0) {
      for (uint32_t i = 0; i < end; i++) {
        if (buffer[i] != whole[i]) {
          check(buffer[i] == 0);  // a character that did not fit
          break;
        }
      }
    }
    delete[] buffer;
  }
  return 0;
}
