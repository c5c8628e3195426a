/*
 * What every test application shares: the firmware's tables, console
 * output, its load options split into words, and small text helpers.
 *
 * An application defines efi_app_main. Its words are the load options
 * (UTF-16, characters above 0x7e read as '?') split at blanks, without the
 * program name that the UEFI shell puts first: a first word ending in
 * ".efi" is dropped.
 */
#ifndef ZORUN_TESTS_EFI_APP_H
#define ZORUN_TESTS_EFI_APP_H

#include <stdint.h>

#include "uefi/uefi.h"

namespace app {

constexpr int MAX_WORDS = 32;

extern EFI_HANDLE image_handle;
extern EFI_SYSTEM_TABLE *system_table;

inline EFI_BOOT_SERVICES *boot_services() { return system_table->BootServices; }

/* Console output of ASCII text; '\n' becomes CR LF. */
void print(const char *text);
void print_char(char c);
/* Lower-case hex digits, two a byte, in memory order. */
void print_hex_bytes(const void *bytes, uint32_t size);
/* "0x" and lower-case hex digits without leading zeros. */
void print_hex(uint64_t value);
void print_dec(uint32_t value);
/* "name=0x<hex>" with a leading blank: one key of a report line. */
void print_key_hex(const char *name, uint64_t value);
void print_key_dec(const char *name, uint32_t value);

bool same(const char *a, const char *b);
/* Decimal, or hex after "0x"; false for anything else or above 32 bits. */
bool parse_u32(const char *text, uint32_t *value);

EFI_LOADED_IMAGE_PROTOCOL *loaded_image();
/* The configuration table with this GUID, or null. */
void *find_config_table(const EFI_GUID &guid);

}  // namespace app

EFI_STATUS efi_app_main(int count, char **words);

#endif
