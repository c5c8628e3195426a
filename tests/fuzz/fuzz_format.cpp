// libFuzzer target over the stub's formatter: any format with any
// arguments must store nothing at or beyond size, NUL-terminate whenever
// size is not 0, return the same length for every size, and store a
// prefix of the whole output (cut only before a multi-byte character).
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stub/format.h"

namespace {

constexpr size_t header_bytes = 3;
constexpr size_t word_count = 16;
constexpr uint32_t full_output_limit = 1u << 16;
constexpr char fill = 0x7e;

void check(bool condition) {
  if (!condition) {
    std::abort();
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
