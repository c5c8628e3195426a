/*
 * The kernel's device tree and the hand-over: the tree is chosen (a
 * "dtb=" file, the firmware's tree, or a new one), copied into a fresh
 * 2 MiB block, completed in /chosen, and handed to the decompressor once
 * boot services have ended.
 */
#ifndef ZORUN_STUB_TREE_H
#define ZORUN_STUB_TREE_H

#include <stdint.h>

#include "uefi/uefi.h"

constexpr uint32_t STUB_TREE_BLOCK_SIZE = 0x200000;

/* The properties of /chosen that describe the boot. The four memory-map
 * ones are written with all-ones placeholders of their final sizes and
 * overwritten in place once the final map is known. */
constexpr char STUB_CHOSEN_BOOTARGS[] = "bootargs";
constexpr char STUB_CHOSEN_SYSTEM_TABLE[] = "zorun,uefi-system-table"; /* be64 */
constexpr char STUB_CHOSEN_MMAP_START[] = "zorun,uefi-mmap-start";     /* be64 */
constexpr char STUB_CHOSEN_MMAP_SIZE[] = "zorun,uefi-mmap-size";       /* be32 */
constexpr char STUB_CHOSEN_MMAP_DESC_SIZE[] = "zorun,uefi-mmap-desc-size";
constexpr char STUB_CHOSEN_MMAP_DESC_VER[] = "zorun,uefi-mmap-desc-ver";

extern "C" {

/* The firmware's tree (EFI_DTB_TABLE) with its size, or null. */
void *stub_tree_from_config_table(uint32_t *size);

/* Returns only on failure; on success the kernel runs. */
EFI_STATUS stub_tree_build_and_exit(EFI_HANDLE image_handle,
                                    EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                    uint32_t image_address, const char *command_line);
}

#endif
