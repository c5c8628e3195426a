/*
 * The command line: the loaded image's UTF-16 load options, measured as
 * they are, then converted to a bounded UTF-8 text.
 */
#include "stub/log.h"
#include "stub/format.h"
#include "stub/options.h"
#include "stub/system_table.h"
#include "stub/tpm.h"

namespace {

constexpr uint32_t line_feed = 0x0a;
constexpr uint32_t double_quote = 0x22;
/* The count at which the text no longer fits: STUB_CMDLINE_MAX + 1. */
constexpr uint32_t too_long = STUB_CMDLINE_MAX + 1;

bool is_high_surrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

/*
 * The UTF-8 length of the text up to its first NUL or line feed, counted
 * the way the formatter's %ls writes it. A text that does not fit is cut
 * before the last blank seen outside double quotes while the count was
 * still below the limit: so the cut never splits a character, nor a quoted
 * argument, and the formatter stops there by itself.
 */
uint32_t utf8_length(const uint16_t *units, uint32_t count) {
  uint32_t len = 0;
  uint32_t safe = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t unit = units[i];
    if (unit < 0x80) {
      if (unit == 0 || unit == line_feed) {
        break;
      }
      if (unit == double_quote) {
        quoted = !quoted;
      } else if (!quoted && (stub_char_class_table[unit] & STUB_CC_SPACE)) {
        safe = len;
      }
      len += 1;
    } else if (unit < 0x800) {
      len += 2;
    } else if (is_high_surrogate(unit) && i + 1 < count && is_low_surrogate(units[i + 1])) {
      len += 4;
      i++;
    } else {
      /* A high surrogate that ends the options gets no character: the
       * formatter never reaches it. Any other unpaired surrogate becomes
       * U+FFFD. */
      len += is_high_surrogate(unit) && i + 1 == count ? 0 : 3;
    }
    if (len >= too_long) {
      stub_log(STUB_LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", safe);
      len = safe;
      break;
    }
  }
  return len;
}

}  // namespace

extern "C" char *stub_load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                              int *length) {
  const stub_raw_load_options options = stub_read_raw_load_options(loaded_image);
  const uint16_t *units = static_cast<const uint16_t *>(options.text);

  /* Every byte the boot manager passed is measured, before any cut. */
  if (options.bytes != 0) {
    stub_measure_to_pcr(reinterpret_cast<uintptr_t>(units), options.bytes,
                        STUB_TAGGED_EVENT_LOAD_OPTIONS);
  }

  const uint32_t len = utf8_length(units, options.bytes / 2);

  char *text = nullptr;
  if (stub_boot_services()->AllocatePool(EfiLoaderData, len + 1,
                                         reinterpret_cast<VOID **>(&text)) != EFI_SUCCESS) {
    return nullptr;
  }
  stub_format_to(text, len + 1, "%.*ls", static_cast<int>(len), units);
  *length = static_cast<int>(len + 1);
  return text;
}
