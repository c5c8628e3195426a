/*
 * The one call from the UEFI boot stub into the boot decompressor, made
 * after boot services have ended. It never returns: it unpacks the kernel
 * to the kernel address and enters it with r0 = 0, r1 = 0xffffffff and
 * r2 = the device tree.
 *
 * Arguments (r0-r2): the kernel address (a 2 MiB-aligned base + 0x8000),
 * the device tree's address and its size in bytes.
 */
#ifndef ZORUN_BOOT_HANDOVER_H
#define ZORUN_BOOT_HANDOVER_H

#include <stdint.h>

constexpr uint32_t BOOT_UEFI_MACHINE_NUMBER = 0xffffffffu;

extern "C" [[noreturn]] void boot_entry_from_uefi(uint32_t kernel_address, uint32_t tree,
                                                  uint32_t tree_size);

#endif
