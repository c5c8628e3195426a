/*
 * The stub's options: their settings, the parser that fills them from the
 * command line, the character classes the whole stub shares, the number
 * parsers, and the one reading of the raw load options.
 */
#include "stub/options.h"

#include <string.h>

#include "stub/graphics.h"
#include "stub/log.h"
#include "stub/system_table.h"

extern "C" {

/* Initialised data: these are the image's values until an option changes
 * them. */
uint8_t stub_opt_nokaslr = 1;
uint8_t stub_opt_noinitrd = 0;
uint8_t stub_opt_nochunk = 0;
uint8_t stub_opt_novamap = 0;
uint8_t stub_opt_disable_pci_dma = 0;
uint8_t stub_opt_flag0 = 0;

/* Classes of the Latin-1 byte values, one line per 16 values from 0x00. */
const uint8_t stub_char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
};

}  // extern "C"

namespace {

constexpr char double_quote = '"';
constexpr char equals_sign = '=';
constexpr char list_separator = ',';
constexpr char video_prefix[] = "efifb:";
constexpr uint32_t video_prefix_length = sizeof video_prefix - 1;

bool is_space(char c) { return stub_char_class_table[static_cast<uint8_t>(c)] & STUB_CC_SPACE; }

bool is_hex_digit(char c) {
  return stub_char_class_table[static_cast<uint8_t>(c)] & (STUB_CC_DIGIT | STUB_CC_HEX);
}

/* The value of a byte that is_hex_digit accepts. */
unsigned digit_value(char c) {
  if (stub_char_class_table[static_cast<uint8_t>(c)] & STUB_CC_DIGIT) {
    return static_cast<unsigned>(c - '0');
  }
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

/* Applies one parameter; false when the parsing must stop. */
bool apply_option(const char *param, const char *value) {
  if (strcmp(param, "--") == 0) {
    return value != nullptr;
  }
  if (strcmp(param, "nokaslr") == 0) {
    stub_opt_nokaslr = 1;
  } else if (strcmp(param, "quiet") == 0) {
    stub_log_level = STUB_LOG_LEVEL_QUIET;
  } else if (strcmp(param, "noinitrd") == 0) {
    stub_opt_noinitrd = 1;
  } else if (strcmp(param, "efi") == 0) {
    if (value == nullptr) {
      return true;
    }
    stub_opt_nochunk = static_cast<uint8_t>(stub_list_has_word(value, "nochunk"));
    stub_opt_novamap = static_cast<uint8_t>(stub_opt_novamap | stub_list_has_word(value, "novamap"));
    stub_opt_flag0 = 0;
    /* Within one list the "no_" form is tested last, so it wins. */
    if (stub_list_has_word(value, "disable_early_pci_dma")) {
      stub_opt_disable_pci_dma = 1;
    }
    if (stub_list_has_word(value, "no_disable_early_pci_dma")) {
      stub_opt_disable_pci_dma = 0;
    }
    if (stub_list_has_word(value, "debug")) {
      stub_log_level = STUB_LOG_LEVEL_DEBUG;
    }
  } else if (strcmp(param, "video") == 0) {
    if (value != nullptr && strncmp(value, video_prefix, video_prefix_length) == 0) {
      stub_parse_video_request(value + video_prefix_length);
    }
  }
  return true;
}

}  // namespace

extern "C" EFI_STATUS stub_parse_cmdline_options(const char *text) {
  if (text == nullptr) {
    return EFI_SUCCESS;
  }
  /* The parser cuts parameters in place: it works on a copy. */
  const uint32_t n = strnlen(text, STUB_CMDLINE_MAX);
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  char *copy = nullptr;
  const EFI_STATUS status = bs->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<VOID **>(&copy));
  if (status != EFI_SUCCESS) {
    return status;
  }
  memcpy(copy, text, n);
  copy[n] = 0;

  char *p = stub_skip_whitespace(copy);
  while (*p != 0) {
    char *param = nullptr;
    char *value = nullptr;
    p = stub_split_next_param(p, &param, &value);
    if (!apply_option(param, value)) {
      break;
    }
  }
  bs->FreePool(copy);
  return EFI_SUCCESS;
}

extern "C" char *stub_split_next_param(char *text, char **param, char **value) {
  const bool began_quoted = text[0] == double_quote;
  char *const start = began_quoted ? text + 1 : text;
  bool quoted = began_quoted;
  char *equals = nullptr;

  uint32_t i = 0;
  for (; start[i] != 0 && (quoted || !is_space(start[i])); i++) {
    /* The first '=' after the first byte separates the value, even inside
     * double quotes. */
    if (equals == nullptr && start[i] == equals_sign && i >= 1) {
      equals = start + i;
    } else if (start[i] == double_quote) {
      quoted = !quoted;
    }
  }
  char *const stop = start + i;

  *param = start;
  *value = nullptr;
  if (equals != nullptr) {
    *equals = 0;
    char *v = equals + 1;
    if (*v == double_quote) {
      v++;
      if (stop[-1] == double_quote) {
        stop[-1] = 0;
      }
    }
    *value = v;
  }
  if (began_quoted && i != 0 && stop[-1] == double_quote) {
    stop[-1] = 0;
  }

  if (*stop != 0) {
    *stop = 0;
    return stub_skip_whitespace(stop + 1);
  }
  return stop;
}

extern "C" char *stub_skip_whitespace(const char *text) {
  while (is_space(*text)) {
    text++;
  }
  return const_cast<char *>(text);
}

extern "C" int stub_list_has_word(const char *list, const char *word) {
  const uint32_t length = strlen(word);
  const char *item = list;
  for (;;) {
    if (strncmp(item, word, length) == 0 &&
        (item[length] == list_separator || item[length] == 0)) {
      return 1;
    }
    while (*item != 0 && *item != list_separator) {
      item++;
    }
    if (*item == 0) {
      return 0;
    }
    item++;
  }
}

extern "C" uint64_t stub_parse_ull(const char *text, char **end, unsigned base) {
  const bool hex_prefix = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (base == 0) {
    if (hex_prefix && is_hex_digit(text[2])) {
      text += 2;
      base = 16;
    } else {
      base = text[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix) {
    text += 2;
  }

  /* Wraps modulo 2^64; multiplications only, no division. */
  uint64_t value = 0;
  while (is_hex_digit(*text) && digit_value(*text) < base) {
    value = value * base + digit_value(*text);
    text++;
  }
  if (end != nullptr) {
    *end = const_cast<char *>(text);
  }
  return value;
}

extern "C" int32_t stub_parse_long(const char *text, char **end, unsigned base) {
  if (text[0] == '-') {
    return static_cast<int32_t>(0u - static_cast<uint32_t>(stub_parse_ull(text + 1, end, base)));
  }
  return static_cast<int32_t>(static_cast<uint32_t>(stub_parse_ull(text, end, base)));
}

/* Returns 0 (no number), 1 (a number, the list ends), 2 (a number and ',',
 * which *text has passed) or 3 (a number and '-', *text on the '-'). */
extern "C" int stub_parse_int_item(char **text, int *value) {
  char *p = *text;
  if (p == nullptr || *p == 0) {
    return 0;
  }
  char *const digits = *p == '-' ? p + 1 : p;
  char *end = nullptr;
  const int32_t number = stub_parse_long(p, &end, 0);
  *text = end;
  if (value != nullptr) {
    *value = number;
  }
  if (end == digits) {
    return 0;
  }
  if (*end == ',') {
    *text = end + 1;
    return 2;
  }
  return *end == '-' ? 3 : 1;
}

extern "C" char *stub_parse_int_list(const char *text, int n, int *numbers) {
  char *p = const_cast<char *>(text);
  /* The count may run past n (a range that did not fit) and past what an
   * int holds: it is kept wide so that it never wraps back below n. */
  int64_t i = 1;
  while (n == 0 || i < n) {
    int *const slot = n == 0 ? &numbers[0] : &numbers[i];
    const int r = stub_parse_int_item(&p, slot);
    if (r == 0) {
      break;
    }
    if (r != 3) {
      i++;
      if (r == 1) {
        break;
      }
      continue;
    }
    /* A range a-b: a is in the slot, a .. b - 1 go to the slots that fit,
     * and b itself is parsed as the next item. */
    const int64_t a = *slot;
    p++;
    const int64_t b = stub_parse_long(p, nullptr, 0);
    for (int64_t k = 0; n != 0 && a + k < b && i + k < n; k++) {
      numbers[i + k] = static_cast<int>(a + k);
    }
    if (b < a) {
      break;
    }
    i += b - a;
  }
  numbers[0] = static_cast<int>(static_cast<uint32_t>(i - 1));
  return p;
}

extern "C" uint64_t stub_parse_size_suffix(const char *text, char **end) {
  char *p = nullptr;
  uint64_t value = stub_parse_ull(text, &p, 0);
  /* K, M, G, T, P, E in either case: 2^10 to 2^60. */
  constexpr char suffixes[] = "KMGTPE";
  const char upper = static_cast<char>(*p & ~0x20);
  for (uint32_t k = 0; suffixes[k] != 0; k++) {
    if (upper == suffixes[k]) {
      value <<= 10 * (k + 1);
      p++;
      break;
    }
  }
  if (end != nullptr) {
    *end = p;
  }
  return value;
}

extern "C" int stub_opt_flag0_is_clear(void) { return stub_opt_flag0 ^ 1; }

extern "C" stub_raw_load_options stub_read_raw_load_options(
    const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  const void *text = loaded_image->LoadOptions;
  return {text, text != nullptr ? loaded_image->LoadOptionsSize : 0};
}

extern "C" void stub_load_options_hook(const void **, uint32_t *) {}
