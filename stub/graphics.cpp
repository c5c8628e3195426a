/* Graphics mode and screen info. Not built yet: no screen is described. */
#include "stub/graphics.h"

extern "C" {

stub_video_mode_request stub_video_request = {};

void stub_parse_video_request(const char *) {}

EFI_STATUS stub_setup_framebuffer(stub_display_info *, const EFI_GUID *, uint32_t) {
  return EFI_NOT_FOUND;
}

stub_display_info *stub_display_info_create(void) { return nullptr; }

void stub_display_info_remove(stub_display_info *) {}
}
