/*
 * The stub's main flow: the PE/COFF entry point, the command line read
 * from the loaded image, and the preparations that run in a fixed order
 * before the device tree is built and boot services end.
 */
#ifndef ZORUN_STUB_ENTRY_H
#define ZORUN_STUB_ENTRY_H

#include <stdint.h>

#include "stub_tables.h"
#include "uefi/uefi.h"

extern "C" {

/* The PE/COFF entry point (handle in r0, system table in r1). Returns only
 * when the boot fails. */
EFI_STATUS stub_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

/* Goes on with the boot in a copy of the image that lies offset bytes
 * from the running one (modulo 2^32): makes the copy's code visible to
 * instruction fetch and calls the copy's stub_boot_in_copy(image_handle);
 * returns its status, only when that boot fails. The image's own routine;
 * host tests supply theirs. */
EFI_STATUS stub_call_in_copy(uint32_t offset, EFI_HANDLE image_handle);

/* The rest of the flow from the heap on, run in the copy (reached only
 * through stub_call_in_copy); returns only when the boot fails. */
EFI_STATUS stub_boot_in_copy(EFI_HANDLE image_handle);

/* On EFI_SUCCESS *command_line is the parsed UTF-8 command line (a pool
 * text, never null, possibly empty); on failure it is not written. */
EFI_STATUS stub_read_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line);

/* The preparations, then the device tree and the exit; returns only when
 * the boot fails. */
EFI_STATUS stub_prepare_and_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                 uint32_t image_address, const char *command_line);

/* The screen-info record, created and installed (all zero), or null. */
stub_display_info *stub_display_info_create_hook(void);

/* The command line parsed when the load options give an empty one. */
extern const char stub_builtin_cmdline[];
}

#endif
