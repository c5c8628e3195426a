/*
 * The graphics mode: a requested mode is set or listed, and the mode in
 * force is described to the kernel in the screen-info record.
 */
#ifndef ZORUN_STUB_GRAPHICS_H
#define ZORUN_STUB_GRAPHICS_H

#include <stdint.h>

#include "stub_tables.h"
#include "uefi/uefi.h"

/* Kinds of stub_video_request. */
constexpr uint32_t STUB_VIDEO_NONE = 0;
constexpr uint32_t STUB_VIDEO_MODE = 1;
constexpr uint32_t STUB_VIDEO_RESOLUTION = 2;
constexpr uint32_t STUB_VIDEO_BEST = 3;
constexpr uint32_t STUB_VIDEO_LIST = 4;

struct stub_video_mode_request {
  uint32_t kind;
  uint32_t mode_or_width; /* mode number (kind 1) or width (kind 2) */
  uint32_t height;
  int32_t format; /* -1 any, 0 rgb, 1 bgr */
  uint8_t depth;  /* 0 any */
};

extern "C" {

extern stub_video_mode_request stub_video_request;

/* The screen-info table's GUID (read/write data, handed to the firmware). */
extern EFI_GUID stub_display_info_guid;

/* The text after "efifb:" in a "video" option. */
void stub_parse_video_request(const char *text);

EFI_STATUS stub_setup_framebuffer(stub_display_info *info, const EFI_GUID *gop_guid,
                                  uint32_t buffer_size);
uint8_t stub_pixel_depth(uint32_t pixel_format, uint32_t red, uint32_t green, uint32_t blue,
                         uint32_t reserved);
void stub_mask_bits(uint32_t mask, uint8_t *position, uint8_t *size);

stub_display_info *stub_display_info_create(void);
void stub_display_info_remove(stub_display_info *info);

EFI_STATUS stub_wait_key_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);
}

#endif
