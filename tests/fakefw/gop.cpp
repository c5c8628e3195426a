/* The fake's graphics output instances. */
#include "gop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fakefw {

namespace {

// Presents a list of modes as a UEFI graphics output protocol. The protocol points at mode_, which
// points at info_; both describe the current mode and are brought up to date by refresh whenever
// the mode or the framebuffer changes. QueryMode and SetMode find their Gop through the protocol
// pointer and go through the firmware's enter and leave, noting the mode number asked for even
// when the call is made to fail. The display can be found on a handle once install has been
// called.
constexpr uint32_t info_version = 0;
constexpr uint64_t default_framebuffer = 0x80000000u;

uint32_t bytes_per_pixel(const GopMode &m) {
  // Any other format counts as 4 bytes, blt-only and unknown values included.
  if (m.format != PixelBitMask) {
    return 4;
  }
  const uint32_t all = m.masks.RedMask | m.masks.GreenMask | m.masks.BlueMask |
                       m.masks.ReservedMask;
  uint32_t top = 0;
  for (uint32_t bit = 0; bit < 32; bit++) {
    if (all & (1u << bit)) {
      top = bit + 1;
    }
  }
  // Rounds the highest used bit up to whole bytes: masks f800, 07e0 and 001f reach bit 15, so top
  // is 16 and a pixel takes 2 bytes. Empty masks give 0.
  return (top + 7) / 8;
}

}  // namespace

GopMode rgb_mode(uint32_t width, uint32_t height) {
  return {width, height, PixelRedGreenBlueReserved8BitPerColor,
          {0x000000ffu, 0x0000ff00u, 0x00ff0000u, 0xff000000u}};
}

GopMode bgr_mode(uint32_t width, uint32_t height) {
  return {width, height, PixelBlueGreenRedReserved8BitPerColor,
          {0x00ff0000u, 0x0000ff00u, 0x000000ffu, 0xff000000u}};
}

GopMode bitmask_mode(uint32_t width, uint32_t height, uint32_t red, uint32_t green, uint32_t blue,
                     uint32_t reserved) {
  return {width, height, PixelBitMask, {red, green, blue, reserved}};
}

GopMode blt_only_mode(uint32_t width, uint32_t height) {
  return {width, height, PixelBltOnly, {}};
}

// The list must not be empty, since force_current aborts for a mode outside it. The protocol
// points into this object, which therefore has to stay in place.
Gop::Gop(Firmware &fw, std::vector<GopMode> modes, uint32_t current)
    : fw_(fw), modes_(std::move(modes)) {
  instance_.protocol.QueryMode = &Gop::QueryMode;
  instance_.protocol.SetMode = &Gop::SetMode;
  instance_.protocol.Blt = nullptr; /* never called by the stub */
  instance_.protocol.Mode = &mode_;
  instance_.owner = this;
  mode_.MaxMode = static_cast<UINT32>(modes_.size());
  mode_.Info = &info_;
  mode_.SizeOfInfo = sizeof(info_);
  mode_.FrameBufferBase = default_framebuffer;
  force_current(current);
}

// Each call makes another handle, all carrying the same protocol.
EFI_HANDLE Gop::install(bool console_out) {
  EFI_HANDLE handle = fw_.new_handle();
  fw_.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, protocol());
  if (console_out) {
    fw_.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  }
  return handle;
}

void Gop::set_framebuffer(uint64_t base, uint32_t size) {
  mode_.FrameBufferBase = base;
  framebuffer_size_ = size;
  refresh();
}

// Above the list's length, QueryMode gives EFI_DEVICE_ERROR for the numbers in between; below it,
// the modes beyond are refused.
void Gop::set_max_mode(uint32_t max_mode) { mode_.MaxMode = max_mode; }

void Gop::force_current(uint32_t n) {
  if (n >= modes_.size()) {
    std::fprintf(stderr, "fakefw: current mode %u outside the mode list\n", n);
    std::abort();
  }
  mode_.Mode = n;
  refresh();
}

// The caller must have checked n against the list.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Gop::information(uint32_t n) const {
  const GopMode &m = modes_[n];
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.Version = info_version;
  info.HorizontalResolution = m.width;
  info.VerticalResolution = m.height;
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.format);
  info.PixelInformation = m.masks;
  info.PixelsPerScanLine = m.pixels_per_line != 0 ? m.pixels_per_line : m.width;
  return info;
}

// With a line of 832 pixels, 4 bytes each and 600 lines, the size is 1996800 bytes, unless
// set_framebuffer fixed another.
void Gop::refresh() {
  info_ = information(mode_.Mode);
  const GopMode &m = modes_[mode_.Mode];
  mode_.FrameBufferSize = framebuffer_size_ != 0
                              ? framebuffer_size_
                              : info_.PixelsPerScanLine * bytes_per_pixel(m) * m.height;
}

Gop *Gop::of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) {
  return reinterpret_cast<Instance *>(self)->owner;
}

EFI_STATUS Gop::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  Gop *gop = of(self);
  Firmware &fw = gop->fw_;
  const Firmware::Entry call = fw.enter(Service::GopQueryMode, {number});
  gop->queried_.push_back(number);
  if (call.fail) {
    return call.status;
  }
  if (size == nullptr || info == nullptr || number >= gop->mode_.MaxMode) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  if (number >= gop->modes_.size() || gop->modes_[number].query_fails) {
    return fw.leave(call, EFI_DEVICE_ERROR);
  }
  // Every successful query allocates a fresh block holding a copy, so freeing or changing it does
  // not touch info_.
  auto *block = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
      fw.pool_allocate(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  *block = gop->information(number);
  *size = sizeof(*block);
  *info = block;
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Gop::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number) {
  Gop *gop = of(self);
  Firmware &fw = gop->fw_;
  const Firmware::Entry call = fw.enter(Service::GopSetMode, {number});
  gop->set_calls_.push_back(number);
  if (call.fail) {
    return call.status;
  }
  // Has to come before force_current, which would abort the test on a number outside the list.
  if (number >= gop->modes_.size() || number >= gop->mode_.MaxMode) {
    return fw.leave(call, EFI_UNSUPPORTED);
  }
  gop->force_current(number);
  return fw.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
