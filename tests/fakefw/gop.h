/*
 * A graphics output instance of the fake firmware: a list of modes with
 * every pixel format and bit mask a test wants, a current mode, one
 * framebuffer, and QueryMode and SetMode counted and open to fault
 * injection (Service::GopQueryMode, Service::GopSetMode). QueryMode hands
 * out a pool block that the caller must free, as firmware does; a mode can
 * be marked so that QueryMode fails for it.
 */
#ifndef ZORUN_TESTS_FAKEFW_GOP_H
#define ZORUN_TESTS_FAKEFW_GOP_H

#include <cstdint>
#include <vector>

#include "fakefw.h"

namespace fakefw {

struct GopMode {
  uint32_t width;
  uint32_t height;
  uint32_t format = PixelBlueGreenRedReserved8BitPerColor; /* any value, also above 3 */
  EFI_PIXEL_BITMASK masks = {};
  uint32_t pixels_per_line = 0; /* 0: the width */
  bool query_fails = false;
};

/* Common layouts. */
GopMode rgb_mode(uint32_t width, uint32_t height);
GopMode bgr_mode(uint32_t width, uint32_t height);
GopMode bitmask_mode(uint32_t width, uint32_t height, uint32_t red, uint32_t green, uint32_t blue,
                     uint32_t reserved);
GopMode blt_only_mode(uint32_t width, uint32_t height);

class Gop {
 public:
  Gop(Firmware &fw, std::vector<GopMode> modes, uint32_t current = 0);
  Gop(const Gop &) = delete;
  Gop &operator=(const Gop &) = delete;

  EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol() { return &instance_.protocol; }
  /* A new handle carrying this instance, and the console-out device GUID
   * when the console shows on this display. */
  EFI_HANDLE install(bool console_out = false);

  /* The framebuffer (the same for every mode); a size of 0 stands for the
   * current mode's line length times its height. */
  void set_framebuffer(uint64_t base, uint32_t size = 0);
  /* Reports a MaxMode other than the number of modes listed. */
  void set_max_mode(uint32_t max_mode);
  /* Makes mode n current without a SetMode call (as firmware might when a
   * mode change fails half-way). */
  void force_current(uint32_t n);

  uint32_t current() const { return mode_.Mode; }
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &mode() const { return mode_; }
  /* The mode numbers of every QueryMode and of every SetMode call that
   * reached this instance, failed ones included. */
  const std::vector<uint32_t> &queried() const { return queried_; }
  const std::vector<uint32_t> &set_calls() const { return set_calls_; }

 private:
  struct Instance {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol; /* first: the functions get its address */
    Gop *owner;
  };
  static Gop *of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self);
  static EFI_STATUS QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size,
                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  static EFI_STATUS SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION information(uint32_t n) const;
  void refresh();

  Firmware &fw_;
  std::vector<GopMode> modes_;
  Instance instance_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
  uint32_t framebuffer_size_ = 0;
  std::vector<uint32_t> queried_;
  std::vector<uint32_t> set_calls_;
};

}  // namespace fakefw

#endif
