// libFuzzer target over raw load options: the stub converts them to its
// command line and parses its options, against the fake firmware.
//
// Input: byte 0 selects the mode (bit 0: a TCG2 protocol measures the
// options; bit 1: LoadOptions is null, whatever its size), the rest are
// the load options as the boot manager passed them: UTF-16 units of any
// value, any number of bytes (an odd last byte included).
//
// Checked: no access outside any buffer (the address sanitizer; every
// buffer has exactly its size), a command line NUL-terminated inside its
// pool block, at most 1023 bytes, equal to what an independent model of the
// conversion and its cut expects, the truncation message exactly when the
// text was cut, the whole options measured, the settings within their
// values, and every allocation but the command line given back. The raw
// bytes are also parsed as a text of their own, and split parameter by
// parameter, so the parser meets bytes the conversion never writes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakefw.h"
#include "stub/log.h"
#include "stub/options.h"
#include "stub/system_table.h"
#include "tcg2.h"
#include "tests/stub/option_settings.h"

namespace {

void check_at(bool condition, int line) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_cmdline: check at line %d failed\n", line);
    std::abort();
  }
}
#define check(condition) check_at(condition, __LINE__)

/* --- An independent model of the conversion ---------------------------- */

struct Character {
  uint32_t bytes;      // UTF-8 bytes the count gives it
  std::string utf8;    // what the formatter writes for it
  bool unpaired_high;  // a high surrogate without its low one
  bool unquoted_blank; // a blank outside double quotes
};

/* The characters of the text up to its first NUL or line feed. */
std::vector<Character> characters(const std::vector<uint16_t> &units) {
  std::vector<Character> chars;
  bool quoted = false;
  for (size_t i = 0; i < units.size(); i++) {
    const uint32_t u = units[i];
    if (u == 0 || u == '\n') {
      break;
    }
    Character c = {0, "", false, false};
    const bool high = u >= 0xd800 && u <= 0xdbff;
    const bool low = u >= 0xdc00 && u <= 0xdfff;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      fakefw::append_utf8(c.utf8, 0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      i++;
    } else if (high || low) {
      fakefw::append_utf8(c.utf8, 0xfffd);
      c.unpaired_high = high;
    } else {
      fakefw::append_utf8(c.utf8, u);
    }
    c.bytes = static_cast<uint32_t>(c.utf8.size());
    if (c.unpaired_high && i + 1 == units.size()) {
      c.bytes = 0; // the very last unit: nothing follows to pair it with
    }
    if (u == '"') {
      quoted = !quoted;
    }
    c.unquoted_blank = !quoted && (u == ' ' || (u >= 0x09 && u <= 0x0d));
    chars.push_back(c);
  }
  return chars;
}

struct Expected {
  std::string text;
  uint32_t length; // the buffer's size
  bool cut;
};

/* What the formatter writes of the first count characters within limit
 * bytes: whole characters only, and a high surrogate, paired or not, only
 * while 4 bytes are left (3 left ends the text before it). */
std::string written(const std::vector<Character> &chars, size_t count, uint32_t limit) {
  std::string out;
  for (size_t k = 0; k < count && out.size() < limit; k++) {
    const Character &c = chars[k];
    const bool high = c.unpaired_high || c.utf8.size() == 4;
    if (high ? out.size() + 3 >= limit : out.size() + c.utf8.size() > limit) {
      break;
    }
    out += c.utf8;
  }
  return out;
}

Expected expected_conversion(const std::vector<uint16_t> &units) {
  const std::vector<Character> chars = characters(units);
  uint32_t total = 0;
  uint32_t safe = 0;
  size_t safe_count = 0;
  for (size_t k = 0; k < chars.size(); k++) {
    if (chars[k].unquoted_blank) {
      safe = total;
      safe_count = k;
    }
    total += chars[k].bytes;
    if (total > STUB_CMDLINE_MAX) {
      return {written(chars, safe_count, safe), safe + 1, true};
    }
  }
  return {written(chars, chars.size(), total), total + 1, false};
}

/* --- The stub against the fake firmware -------------------------------- */

void check_settings() {
  check(stub_log_level == STUB_LOG_LEVEL_QUIET || stub_log_level == STUB_LOG_LEVEL_DEFAULT ||
        stub_log_level == STUB_LOG_LEVEL_DEBUG);
  check(stub_opt_nokaslr == 1);
  for (uint8_t flag : {stub_opt_noinitrd, stub_opt_nochunk, stub_opt_novamap,
                       stub_opt_disable_pci_dma, stub_opt_flag0}) {
    check(flag <= 1);
  }
}

/* Parses text (which the parser must leave as it is) and gives the copy
 * back; then splits it by hand: every piece lies inside the text, and each
 * step moves on. */
void parse_and_split(fakefw::Firmware &fw, const char *text, size_t size) {
  const std::vector<char> before(text, text + size);
  const size_t held = fw.pool_blocks_held();
  check(stub_parse_cmdline_options(text) == EFI_SUCCESS);
  check(fw.pool_blocks_held() == held);
  check(std::memcmp(before.data(), text, size) == 0);
  check_settings();

  const size_t length = strnlen(text, STUB_CMDLINE_MAX);
  std::vector<char> copy(text, text + length);
  copy.push_back(0);
  char *const first = copy.data();
  char *const last = first + length; // its NUL
  char *p = stub_skip_whitespace(first);
  while (*p != 0) {
    char *param = nullptr;
    char *value = nullptr;
    char *next = stub_split_next_param(p, &param, &value);
    check(next > p && next <= last);
    check(param >= first && param <= last);
    check(value == nullptr || (value > param && value <= last));
    p = next;
  }
}

}  // namespace

/* The graphics-mode request is another part's: the text it gets must lie
 * inside the parser's copy (the sanitizer checks the read). */
extern "C" void stub_parse_video_request(const char *text) { check(std::strlen(text) < 1024); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const bool measured = data[0] & 1;
  const bool null_options = data[0] & 2;
  const size_t option_bytes = size - 1;

  fakefw::Options options;
  options.arena_bytes = static_cast<uint32_t>(fakefw::page_bytes);
  options.conventional_arena = false;
  fakefw::Firmware fw(options);
  fakefw::Tcg2 tpm;
  if (measured) {
    fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
  }
  stub_system_table = fw.system_table();
  stubtest::reset_option_settings();

  // The options in a buffer of exactly their size.
  uint8_t *raw = option_bytes ? new uint8_t[option_bytes] : nullptr;
  if (raw) {
    std::memcpy(raw, data + 1, option_bytes);
  }
  EFI_LOADED_IMAGE_PROTOCOL *image = fw.loaded_image();
  image->LoadOptionsSize = static_cast<UINT32>(option_bytes);
  image->LoadOptions = null_options ? nullptr : raw;

  std::vector<uint16_t> units;
  if (!null_options) {
    for (size_t i = 0; i + 1 < option_bytes; i += 2) {
      units.push_back(static_cast<uint16_t>(raw[i] | raw[i + 1] << 8));
    }
  }
  const Expected expected = expected_conversion(units);

  int length = -1;
  char *text = stub_load_options_to_cmdline(image, &length);
  check(text != nullptr);
  check(length >= 1 && static_cast<uint32_t>(length) <= STUB_CMDLINE_MAX + 1);
  check(fw.pool_blocks_held() == 1);
  const fakefw::PoolBlock block = fw.holdings().pool[0];
  check(block.address == reinterpret_cast<uintptr_t>(text));
  check(block.size == static_cast<uint32_t>(length));
  const size_t text_length = strnlen(text, block.size);
  check(text_length < block.size);
  check(static_cast<uint32_t>(length) == expected.length);
  check(std::string(text, text_length) == expected.text);

  const std::string message = "EFI stub: ERROR: Command line is too long: truncated to " +
                              std::to_string(expected.length - 1) + " bytes\r\n";
  check(fw.console_text() == (expected.cut ? fakefw::utf16(message.c_str()) : u""));

  const bool measurable = measured && !null_options && option_bytes != 0;
  check(tpm.extends().size() == (measurable ? 1u : 0u));
  if (measurable) {
    check(tpm.extends()[0].length == option_bytes);
    check(tpm.extends()[0].data_bytes == std::vector<uint8_t>(raw, raw + option_bytes));
  }

  parse_and_split(fw, text, block.size);

  // The raw bytes as a text of their own, for the parser alone.
  std::vector<char> bytes(data + 1, data + size);
  bytes.push_back(0);
  char *own = new char[bytes.size()];
  std::memcpy(own, bytes.data(), bytes.size());
  stubtest::reset_option_settings();
  parse_and_split(fw, own, bytes.size());
  delete[] own;

  fw.boot_services()->FreePool(text);
  check(fw.pool_blocks_held() == 0);
  check(fw.misuse().empty());
  stub_system_table = nullptr;
  delete[] raw;
  return 0;
}
