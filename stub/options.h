/*
 * The command line: the loaded image's UTF-16 load options converted to a
 * UTF-8 text (measured into the TPM first), and the few options the stub
 * itself obeys, parsed into global settings that other parts read. Also
 * the stub's character classes and number parsers.
 */
#ifndef ZORUN_STUB_OPTIONS_H
#define ZORUN_STUB_OPTIONS_H

#include <stdint.h>

#include "uefi/uefi.h"

/* Character classes of stub_char_class_table. */
constexpr uint8_t STUB_CC_UPPER = 0x01;
constexpr uint8_t STUB_CC_LOWER = 0x02;
constexpr uint8_t STUB_CC_DIGIT = 0x04;
constexpr uint8_t STUB_CC_CONTROL = 0x08;
constexpr uint8_t STUB_CC_PUNCT = 0x10;
constexpr uint8_t STUB_CC_SPACE = 0x20;
constexpr uint8_t STUB_CC_HEX = 0x40;
constexpr uint8_t STUB_CC_HARD_SPACE = 0x80;

/* The longest command line, in UTF-8 bytes without its NUL. */
constexpr uint32_t STUB_CMDLINE_MAX = 1023;

extern "C" {

/* Option settings: initialised read/write data, changed only while the
 * options are parsed (and stub_opt_novamap by the runtime-properties test). */
extern uint8_t stub_opt_nokaslr;
extern uint8_t stub_opt_noinitrd;
extern uint8_t stub_opt_nochunk;
extern uint8_t stub_opt_novamap;
extern uint8_t stub_opt_disable_pci_dma;
extern uint8_t stub_opt_flag0;

extern const uint8_t stub_char_class_table[256];

/* The raw load options as the loaded image gives them: UTF-16 text of
 * bytes bytes, not necessarily NUL-terminated, nor of an even size. */
struct stub_raw_load_options {
  const void *text;
  uint32_t bytes;
};

/* The one reading of the load options for all their users (the command
 * line, its measurement, the files they name): null options hold no
 * bytes, whatever size the loaded image gives with them. */
stub_raw_load_options stub_read_raw_load_options(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

/* The command line as a pool text (EfiLoaderData) of *length bytes, NUL
 * included, or null when its buffer cannot be allocated. */
char *stub_load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, int *length);

/* Parses a copy of text (null: nothing to do) into the settings. */
EFI_STATUS stub_parse_cmdline_options(const char *text);

char *stub_split_next_param(char *text, char **param, char **value);
char *stub_skip_whitespace(const char *text);
int stub_list_has_word(const char *list, const char *word);

uint64_t stub_parse_ull(const char *text, char **end, unsigned base);
int32_t stub_parse_long(const char *text, char **end, unsigned base);
int stub_parse_int_item(char **text, int *value);
char *stub_parse_int_list(const char *text, int n, int *numbers);
uint64_t stub_parse_size_suffix(const char *text, char **end);
int stub_opt_flag0_is_clear(void);

/* Called with the load options before the file names are scanned; it
 * changes neither. */
void stub_load_options_hook(const void **options, uint32_t *size);
}

#endif
