/*
 * The graphics mode and the screen-info record.
 *
 * One graphics output instance is chosen (the console's own display
 * first), a mode asked for on the command line is applied or the modes
 * are listed, and the mode then in force is described to the kernel in a
 * 64-byte record installed as a configuration table. Nothing here stops
 * the boot: a mode that cannot be applied leaves the current one.
 */
#include "stub/graphics.h"

#include <string.h>

#include "stub/console.h"
#include "stub/log.h"
#include "stub/options.h"
#include "stub/system_table.h"

extern "C" {

/* All zero in the image: no request. */
stub_video_mode_request stub_video_request = {};

/* The record's table GUID, as the firmware is handed it. */
EFI_GUID stub_display_info_guid = STUB_DISPLAY_INFO_TABLE_GUID;
}

/* ---- The request after "efifb:" -------------------------------------- */

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* The end of an item: the text's NUL or the ',' before the next one. */
bool item_ends(const char *at) { return *at == 0 || *at == ','; }

bool starts_with(const char *text, const char *word) {
  return strncmp(text, word, strlen(word)) == 0;
}

/* One item at text; on a good one the request is written and the end of
 * the item returned, on a bad one nothing is written and null returned. */
const char *parse_video_item(const char *text) {
  char *end = nullptr;

  if (starts_with(text, "mode=")) {
    const uint64_t number = stub_parse_ull(text + 5, &end, 0);
    if (!item_ends(end)) {
      return nullptr;
    }
    stub_video_request.kind = STUB_VIDEO_MODE;
    stub_video_request.mode_or_width = static_cast<uint32_t>(number);
    return end;
  }

  if (is_digit(*text)) {
    const uint64_t width = stub_parse_ull(text, &end, 10);
    if (end[0] != 'x' || !is_digit(end[1])) {
      return nullptr;
    }
    const uint64_t height = stub_parse_ull(end + 1, &end, 10);
    int32_t format = -1;
    uint64_t depth = 0;
    if (*end == '-') {
      end++;
      if (starts_with(end, "rgb")) {
        format = PixelRedGreenBlueReserved8BitPerColor;
        end += 3;
      } else if (starts_with(end, "bgr")) {
        format = PixelBlueGreenRedReserved8BitPerColor;
        end += 3;
      } else if (is_digit(*end)) {
        depth = stub_parse_ull(end, &end, 10);
      } else {
        return nullptr;
      }
    }
    if (!item_ends(end)) {
      return nullptr;
    }
    stub_video_request.kind = STUB_VIDEO_RESOLUTION;
    stub_video_request.mode_or_width = static_cast<uint32_t>(width);
    stub_video_request.height = static_cast<uint32_t>(height);
    stub_video_request.format = format;
    stub_video_request.depth = static_cast<uint8_t>(depth);
    return end;
  }

  if (starts_with(text, "auto") && item_ends(text + 4)) {
    stub_video_request.kind = STUB_VIDEO_BEST;
    return text + 4;
  }
  if (starts_with(text, "list") && item_ends(text + 4)) {
    stub_video_request.kind = STUB_VIDEO_LIST;
    return text + 4;
  }
  return nullptr;
}

}  // namespace

extern "C" void stub_parse_video_request(const char *text) {
  const char *at = text;
  while (*at != 0) {
    const char *end = parse_video_item(at);
    if (end == nullptr) {
      /* A bad or empty item is passed over without a word. */
      end = at;
      while (*end != 0 && *end != ',') {
        end++;
      }
    }
    at = *end == ',' ? end + 1 : end;
  }
}

/* ---- Pixel layouts ---------------------------------------------------- */

namespace {

uint32_t lowest_bit(uint32_t nonzero) { return static_cast<uint32_t>(__builtin_ctz(nonzero)); }
uint32_t highest_bit(uint32_t nonzero) {
  return 31u - static_cast<uint32_t>(__builtin_clz(nonzero));
}

}  // namespace

extern "C" uint8_t stub_pixel_depth(uint32_t pixel_format, uint32_t red, uint32_t green,
                                    uint32_t blue, uint32_t reserved) {
  if (pixel_format != PixelBitMask) {
    return 32;
  }
  const uint32_t all = red | green | blue | reserved;
  if (all == 0) {
    return 0;
  }
  return static_cast<uint8_t>(highest_bit(all) - lowest_bit(all) + 1);
}

extern "C" void stub_mask_bits(uint32_t mask, uint8_t *position, uint8_t *size) {
  if (mask == 0) {
    *position = 0;
    *size = 0;
    return;
  }
  *position = static_cast<uint8_t>(lowest_bit(mask));
  *size = static_cast<uint8_t>(highest_bit(mask) - lowest_bit(mask) + 1);
}

/* ---- The screen-info record ----------------------------------------- */

extern "C" stub_display_info *stub_display_info_create(void) {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  stub_display_info *info = nullptr;
  if (bs->AllocatePool(EfiACPIReclaimMemory, sizeof(*info), reinterpret_cast<VOID **>(&info)) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  memset(info, 0, sizeof(*info));
  if (bs->InstallConfigurationTable(&stub_display_info_guid, info) != EFI_SUCCESS) {
    bs->FreePool(info);
    return nullptr;
  }
  return info;
}

extern "C" void stub_display_info_remove(stub_display_info *info) {
  if (info == nullptr) {
    return;
  }
  /* The table entry goes first, so that it never points to freed pool. */
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  bs->InstallConfigurationTable(&stub_display_info_guid, nullptr);
  bs->FreePool(info);
}

namespace {

/* The record from the mode the instance reports as current now. */
void describe_mode(stub_display_info *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
  const uint32_t base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);

  record->display_type = STUB_DISPLAY_TYPE;
  record->width = static_cast<uint16_t>(info->HorizontalResolution);
  record->height = static_cast<uint16_t>(info->VerticalResolution);
  record->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
  record->base_high = base_high;
  record->pages = 1;

  /* The two fixed layouts are 8-bit channels in a 32-bit word: described
   * as the masks they stand for. The masks of a bit-mask layout say it all.
   * They mean something only there: a mode without a framebuffer (which
   * only a failed mode change can leave in force) is described with no
   * colours, no depth and no size, whatever its PixelInformation holds. */
  EFI_PIXEL_BITMASK masks{};
  if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
    masks = {0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000};
  } else if (info->PixelFormat == PixelBlueGreenRedReserved8BitPerColor) {
    masks = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};
  } else if (info->PixelFormat == PixelBitMask) {
    masks = info->PixelInformation;
  }
  stub_mask_bits(masks.RedMask, &record->red_position, &record->red_size);
  stub_mask_bits(masks.GreenMask, &record->green_position, &record->green_size);
  stub_mask_bits(masks.BlueMask, &record->blue_position, &record->blue_size);
  stub_mask_bits(masks.ReservedMask, &record->reserved_position, &record->reserved_size);
  const uint32_t bits_per_pixel =
      uint32_t{record->red_size} + record->green_size + record->blue_size + record->reserved_size;
  record->depth = static_cast<uint16_t>(bits_per_pixel);
  record->line_length = static_cast<uint16_t>(info->PixelsPerScanLine * bits_per_pixel / 8);
  /* From the stored 16-bit values, not the firmware's FrameBufferSize. */
  record->size = uint32_t{record->line_length} * record->height;
  record->flags = STUB_DISPLAY_FLAG_ALWAYS | (base_high != 0 ? STUB_DISPLAY_FLAG_ABOVE_4G : 0);
}

}  // namespace

/* ---- The mode choice ------------------------------------------------- */

namespace {

/* What the choice needs of a mode, copied out of the firmware's record. */
struct mode_facts {
  uint32_t width;
  uint32_t height;
  uint32_t format;
  EFI_PIXEL_BITMASK masks;
};

mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  return {info->HorizontalResolution, info->VerticalResolution, info->PixelFormat,
          info->PixelInformation};
}

bool usable(uint32_t pixel_format) { return pixel_format <= PixelBitMask; }

uint8_t depth_of(const mode_facts &mode) {
  return stub_pixel_depth(mode.format, mode.masks.RedMask, mode.masks.GreenMask,
                          mode.masks.BlueMask, mode.masks.ReservedMask);
}

/* QueryMode's record is the caller's to free: it is copied and freed at
 * once. */
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t number, mode_facts *facts) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  if (gop->QueryMode(gop, number, &size, &info) != EFI_SUCCESS) {
    return false;
  }
  *facts = facts_of(info);
  stub_boot_services()->FreePool(info);
  return true;
}

bool matches_resolution(const mode_facts &mode, const stub_video_mode_request &request) {
  return mode.width == request.mode_or_width && mode.height == request.height &&
         (request.format < 0 || static_cast<uint32_t>(request.format) == mode.format) &&
         (request.depth == 0 || request.depth == depth_of(mode));
}

uint32_t choose_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current, uint32_t max,
                            uint32_t number) {
  if (number == current) {
    return current;
  }
  if (number >= max) {
    stub_log(STUB_LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  mode_facts mode;
  if (!query_mode(gop, number, &mode)) {
    stub_log(STUB_LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!usable(mode.format)) {
    stub_log(STUB_LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return number;
}

uint32_t choose_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current, uint32_t max,
                           const stub_video_mode_request &request) {
  if (matches_resolution(facts_of(gop->Mode->Info), request)) {
    return current;
  }
  for (uint32_t number = 0; number < max; number++) {
    mode_facts mode;
    if (number == current || !query_mode(gop, number, &mode) || !usable(mode.format)) {
      continue;
    }
    if (matches_resolution(mode, request)) {
      return number;
    }
  }
  stub_log(STUB_LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

/* The largest area, then the greatest depth; a tie keeps the earlier. */
uint32_t choose_best(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current, uint32_t max) {
  const mode_facts in_force = facts_of(gop->Mode->Info);
  uint32_t best = current;
  uint32_t best_area = in_force.width * in_force.height;
  uint8_t best_depth = depth_of(in_force);
  for (uint32_t number = 0; number < max; number++) {
    mode_facts mode;
    if (number == current || !query_mode(gop, number, &mode) || !usable(mode.format)) {
      continue;
    }
    const uint32_t area = mode.width * mode.height;
    const uint8_t depth = depth_of(mode);
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = number;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

/* Pixel-format names of the listing, by format; 4 stands for every value
 * above PixelBltOnly. Characters, not pointers: the image holds no
 * absolute addresses. */
constexpr char format_names[5][4] = {"rgb", "bgr", "", "blt", "xxx"};

constexpr uint32_t key_wait_microseconds = 10000000;

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t current, uint32_t max) {
  stub_log("Available graphics modes are 0-%u\n", max - 1);
  stub_console_out_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t number = 0; number < max; number++) {
    mode_facts mode;
    if (!query_mode(gop, number, &mode)) {
      continue;
    }
    const uint32_t name = mode.format < PixelFormatMax ? mode.format : PixelFormatMax;
    /* Only a bit-mask layout shows its depth: "%.0hhu" prints nothing
     * for 0. */
    const uint32_t depth = mode.format == PixelBitMask ? depth_of(mode) : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, number == current ? '*' : ' ',
             usable(mode.format) ? ' ' : '-', mode.width, mode.height, format_names[name], depth);
  }

  stub_console_out_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  const EFI_STATUS status = stub_wait_key_timeout(key_wait_microseconds, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log(STUB_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    stub_boot_services()->Stall(key_wait_microseconds);
  }
}

/* The console's own display when one qualifies, else the first usable
 * one; null when no instance has a usable current mode. */
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_gop(const EFI_HANDLE *handles, uint32_t count,
                                         const EFI_GUID *gop_guid) {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
  for (uint32_t i = 0; i < count; i++) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    if (bs->HandleProtocol(handles[i], gop_guid, reinterpret_cast<VOID **>(&gop)) !=
        EFI_SUCCESS) {
      continue;
    }
    if (!usable(gop->Mode->Info->PixelFormat)) {
      continue;
    }
    VOID *console_out = nullptr;
    if (bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_out) ==
        EFI_SUCCESS) {
      return gop;
    }
    if (first_usable == nullptr) {
      first_usable = gop;
    }
  }
  return first_usable;
}

}  // namespace

extern "C" EFI_STATUS stub_setup_framebuffer(stub_display_info *info, const EFI_GUID *gop_guid,
                                             uint32_t buffer_size) {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status =
      bs->AllocatePool(EfiLoaderData, buffer_size, reinterpret_cast<VOID **>(&handles));
  if (status != EFI_SUCCESS) {
    return status;
  }
  UINTN size = buffer_size;
  status = bs->LocateHandle(ByProtocol, gop_guid, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    bs->FreePool(handles);
    return status;
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = choose_gop(handles, size / sizeof(EFI_HANDLE), gop_guid);
  if (gop == nullptr) {
    bs->FreePool(handles);
    return EFI_NOT_FOUND;
  }

  const uint32_t current = gop->Mode->Mode;
  const uint32_t max = gop->Mode->MaxMode;
  uint32_t chosen = current;
  switch (stub_video_request.kind) {
    case STUB_VIDEO_MODE:
      chosen = choose_mode_number(gop, current, max, stub_video_request.mode_or_width);
      break;
    case STUB_VIDEO_RESOLUTION:
      chosen = choose_resolution(gop, current, max, stub_video_request);
      break;
    case STUB_VIDEO_BEST:
      chosen = choose_best(gop, current, max);
      break;
    case STUB_VIDEO_LIST:
      list_modes(gop, current, max);
      break;
    default:
      break;
  }

  if (chosen != gop->Mode->Mode && gop->SetMode(gop, chosen) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to set requested mode\n");
  }
  describe_mode(info, gop->Mode);

  bs->FreePool(handles);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS stub_wait_key_timeout(uint32_t microseconds, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *console_in = stub_system_table->ConIn;
  if (console_in == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) {
    return status;
  }
  /* The trigger counts 100 ns units: ten per microsecond, in 64 bits. */
  status = bs->SetTimer(timer, TimerRelative, uint64_t{microseconds} * 10);
  if (status != EFI_SUCCESS) {
    bs->CloseEvent(timer);
    return status;
  }
  EFI_EVENT events[2] = {console_in->WaitForKey, timer};
  UINTN index = 0;
  status = bs->WaitForEvent(2, events, &index);
  if (status == EFI_SUCCESS) {
    status = index == 0 ? console_in->ReadKeyStroke(console_in, key) : EFI_TIMEOUT;
  }
  bs->CloseEvent(timer);
  return status;
}
