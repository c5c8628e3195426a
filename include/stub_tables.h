/*
 * The records behind the UEFI configuration tables that the stub installs
 * under the system's own GUIDs. The kernel reads them after boot services
 * have ended, so each layout is an external format: little-endian, the
 * offsets fixed by the static_asserts below (for the image and for the
 * 32-bit host tests and probe alike).
 */
#ifndef ZORUN_STUB_TABLES_H
#define ZORUN_STUB_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include "uefi/guid.h"

/* Processor state at the stub's start and at the hand-over (EfiLoaderData). */
struct stub_cpu_state_table {
  uint32_t entry_cpsr;
  uint32_t entry_control; /* HSCTLR in HYP mode, else SCTLR */
  uint32_t exit_cpsr;
  uint32_t exit_control;
};
static_assert(sizeof(stub_cpu_state_table) == 16, "processor-state table layout");

/* The screen description (EfiACPIReclaimMemory): 64 bytes, packed. */
struct __attribute__((packed)) stub_display_info {
  uint8_t zero_0[15];
  uint8_t display_type; /* always STUB_DISPLAY_TYPE */
  uint8_t zero_10[2];
  uint16_t width;
  uint16_t height;
  uint16_t depth;
  uint32_t base_low;
  uint32_t size;
  uint8_t zero_20[4];
  uint16_t line_length;
  uint8_t red_size;
  uint8_t red_position;
  uint8_t green_size;
  uint8_t green_position;
  uint8_t blue_size;
  uint8_t blue_position;
  uint8_t reserved_size;
  uint8_t reserved_position;
  uint8_t zero_2e[4];
  uint16_t pages; /* always 1 */
  uint8_t zero_34[2];
  uint32_t flags;
  uint32_t base_high;
  uint8_t zero_3e[2];
};
static_assert(sizeof(stub_display_info) == 64, "screen-info layout");
static_assert(offsetof(stub_display_info, display_type) == 0x0f, "screen-info layout");
static_assert(offsetof(stub_display_info, width) == 0x12, "screen-info layout");
static_assert(offsetof(stub_display_info, depth) == 0x16, "screen-info layout");
static_assert(offsetof(stub_display_info, base_low) == 0x18, "screen-info layout");
static_assert(offsetof(stub_display_info, size) == 0x1c, "screen-info layout");
static_assert(offsetof(stub_display_info, line_length) == 0x24, "screen-info layout");
static_assert(offsetof(stub_display_info, red_size) == 0x26, "screen-info layout");
static_assert(offsetof(stub_display_info, reserved_position) == 0x2d, "screen-info layout");
static_assert(offsetof(stub_display_info, pages) == 0x32, "screen-info layout");
static_assert(offsetof(stub_display_info, flags) == 0x36, "screen-info layout");
static_assert(offsetof(stub_display_info, base_high) == 0x3a, "screen-info layout");

constexpr uint8_t STUB_DISPLAY_TYPE = 0x70;
constexpr uint32_t STUB_DISPLAY_FLAG_ALWAYS = 0x1;
constexpr uint32_t STUB_DISPLAY_FLAG_ABOVE_4G = 0x2;

/* The copied TPM event log (EfiACPIReclaimMemory): this header, the log
 * bytes, then three zero bytes. */
struct __attribute__((packed)) stub_event_log_table {
  uint32_t log_size;
  uint32_t final_events_size;
  uint8_t format; /* STUB_EVENT_LOG_FORMAT_* */
  uint8_t log[];
};
static_assert(offsetof(stub_event_log_table, final_events_size) == 4, "event-log layout");
static_assert(offsetof(stub_event_log_table, format) == 8, "event-log layout");
static_assert(offsetof(stub_event_log_table, log) == 9, "event-log layout");

constexpr uint8_t STUB_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr uint8_t STUB_EVENT_LOG_FORMAT_TCG_2 = 2;
/* Bytes of a table beyond its log: the header and the zero tail. */
constexpr uint32_t STUB_EVENT_LOG_TABLE_EXTRA = 12;

/* Where the initial RAM disk lies (EfiLoaderData). */
struct stub_initrd_table {
  uint32_t base;
  uint32_t size;
};
static_assert(sizeof(stub_initrd_table) == 8, "RAM-disk table layout");

/* Random seed for the kernel (EfiACPIReclaimMemory): a size, then the bytes. */
struct stub_random_seed_table {
  uint32_t size;
  uint8_t bits[];
};
static_assert(offsetof(stub_random_seed_table, bits) == 4, "random-seed layout");

/* An earlier stage's seed table is trusted up to this many bytes. */
constexpr uint32_t STUB_RANDOM_SEED_MAX_PREVIOUS = 512;

/* The memory-reservation table (EfiLoaderData): installed empty, all zero;
 * its further use belongs to the kernel. */
struct stub_memreserve_head {
  uint32_t size;
  uint32_t count;
  uint64_t next __attribute__((aligned(8)));
};
static_assert(sizeof(stub_memreserve_head) == 16, "memory-reservation layout");
static_assert(offsetof(stub_memreserve_head, next) == 8, "memory-reservation layout");

/* The UEFI memory map as the stub keeps it, and as the boot memory-map
 * table publishes it (EfiACPIReclaimMemory when installed): these fields,
 * then buff_size bytes of descriptors from byte 24, one every desc_size. */
struct stub_memory_map {
  uint32_t map_size;  /* bytes of descriptors the firmware wrote */
  uint32_t desc_size; /* stride of the descriptors */
  uint32_t desc_ver;
  uint32_t map_key;
  uint32_t buff_size; /* capacity of the descriptor area */
  uint32_t reserved;  /* never written */
  uint8_t descriptors[];
};
static_assert(offsetof(stub_memory_map, buff_size) == 16, "memory-map record layout");
static_assert(offsetof(stub_memory_map, descriptors) == 24, "memory-map record layout");

/* The system's own table GUIDs. */
constexpr EFI_GUID STUB_CPU_STATE_TABLE_GUID = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
constexpr EFI_GUID STUB_DISPLAY_INFO_TABLE_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
constexpr EFI_GUID STUB_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr EFI_GUID STUB_INITRD_TABLE_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
constexpr EFI_GUID STUB_RANDOM_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr EFI_GUID STUB_MEMRESERVE_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
constexpr EFI_GUID STUB_MEMORY_MAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

#endif
