// The graphics mode and the screen-info record, against the fake firmware's
// graphics output instances, console input and timers: the request text,
// the choice of instance and mode, the listing, the record's bytes, the
// key wait, and every failure with what it gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakefw.h"
#include "gop.h"
#include "stub/graphics.h"
#include "stub/log.h"
#include "stub/system_table.h"
#include "stub_fixture.h"

namespace {

using fakefw::bgr_mode;
using fakefw::bitmask_mode;
using fakefw::blt_only_mode;
using fakefw::Gop;
using fakefw::GopMode;
using fakefw::rgb_mode;
using fakefw::Service;

// The three masks don't overlap and leave no gap: red is bits 11 to 15, green 5 to 10 and blue 0
// to 4. Their union is 0xffff, which is why tests that use them expect a depth of 16.
constexpr uint32_t mask_565_red = 0xf800, mask_565_green = 0x07e0, mask_565_blue = 0x001f;
// Counted in microseconds, the unit of both the key wait and the stall. The firmware timer counts
// in 100 ns units, so the same ten seconds appear there as 100000000.
constexpr uint32_t ten_seconds = 10000000;

std::u16string u(const std::string &ascii) { return fakefw::utf16(ascii.c_str()); }
// The exact console text of one error, line ending included. Tests compare it with the whole
// console, so an extra or repeated message fails them too.
std::u16string error_line(const std::string &text) {
  return u("EFI stub: ERROR: " + text + "\r\n");
}

// Fixture for the graphics tests. `baseline` is what the firmware had handed out before the code
// under test ran, and leaks are found by comparing against it. After a successful screen_step()
// the test owns `record` and has to pass it to stub_display_info_remove() before it starts another
// step.
class Graphics : public ::testing::Test, public stubtest::StubFirmware {
 protected:
  // The request is a global that outlives a test, so it is cleared here and again in TearDown().
  // Otherwise one test's "video" option would steer the next test's mode choice.
  void SetUp() override {
    stub_video_request = {};
    baseline = fw.holdings();
  }
  // The open event check runs after each test, so a path that leaves the key wait's timer open
  // fails even where the test itself doesn't look at events.
  void TearDown() override {
    stub_video_request = {};
    EXPECT_EQ(fw.events_open(), 0u);
  }

  // Clearing first matters because the parser writes just the fields its kind of request uses; the
  // others would keep values from an earlier request.
  void request(const char *text) {
    stub_video_request = {};
    stub_parse_video_request(text);
  }

  // The screen step as the main flow runs it: probe for handles, create
  // the record, set it up, remove it when the set-up fails.
  EFI_STATUS screen_step() {
    // A zero size with no buffer makes LocateHandle report the number of bytes it needs.
    // EFI_BUFFER_TOO_SMALL is therefore the good answer and means that at least one handle exists,
    // so a test must install a Gop before it calls this step.
    UINTN size = 0;
    const EFI_STATUS probe = fw.boot_services()->LocateHandle(
        ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
    EXPECT_EQ(probe, EFI_BUFFER_TOO_SMALL);
    record = stub_display_info_create();
    EXPECT_NE(record, nullptr);
    // EXPECT_NE records the failure but carries on, so the null record has to be turned away here
    // before the set-up writes to it.
    if (record == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // From here on the console holds just what the set-up prints, which lets tests compare the
    // whole text.
    fw.clear_console();
    // The log position is taken after the record was created, so the search below can't mistake
    // the record's own AllocatePool for the handle buffer's.
    const size_t calls = fw.call_log().size();
    const EFI_STATUS status =
        stub_setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    // The set-up's first request: the handle buffer, loader data of the
    // probe's size.
    for (size_t i = calls; i < fw.call_log().size(); i++) {
      if (fw.call_log()[i].service == Service::AllocatePool) {
        EXPECT_EQ(fw.call_log()[i].args, (std::vector<uint64_t>{EfiLoaderData, size}));
        break;
      }
    }
    if (status != EFI_SUCCESS) {
      // The set-up leaves the record to its caller when it fails. Clearing the pointer afterwards
      // keeps a test from using or removing the freed block a second time.
      stub_display_info_remove(record);
      record = nullptr;
    }
    return status;
  }

  // After a successful set-up exactly the record is held beyond the
  // baseline: the handle buffer and every mode information are freed.
  void expect_only_record_held() {
    ASSERT_NE(record, nullptr);
    fakefw::Holdings expected = baseline;
    // The expected holdings are the baseline plus two entries that share one address: a 64-byte
    // pool block of type EfiACPIReclaimMemory and the configuration table entry that points to it.
    // A leaked handle buffer or mode information would show up as a further pool block.
    expected.pool.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)), 64,
                             EfiACPIReclaimMemory});
    expected.tables.push_back({STUB_DISPLAY_INFO_TABLE_GUID, record});
    EXPECT_EQ(fw.holdings(), expected);
  }

  // One request on the console's display with these modes, `current` in
  // force: the mode it leaves in force, the modes it asked about and what
  // it said; the mode is changed only when it is another, and the record
  // describes it and is all that stays.
  void expect_request(const std::vector<GopMode> &modes, uint32_t current, const char *text,
                      uint32_t final_mode, const std::vector<uint32_t> &queried,
                      const std::u16string &said) {
    // The instance lives just as long as this call. Its handle is removed at the end, so that the
    // next request in a caller's loop finds its own display and not this one.
    Gop gop(fw, modes, current);
    const EFI_HANDLE handle = gop.install(true);
    // Taken after the install, so whatever the display itself holds counts as baseline and not as
    // a leak of the set-up.
    baseline = fw.holdings();
    request(text);
    ASSERT_EQ(screen_step(), EFI_SUCCESS);
    EXPECT_EQ(gop.current(), final_mode);
    EXPECT_EQ(gop.queried(), queried);
    EXPECT_EQ(gop.set_calls(),
              final_mode != current ? std::vector<uint32_t>{final_mode} : std::vector<uint32_t>{});
    EXPECT_EQ(console(), said);
    // Width alone can't tell apart modes of equal size; gop.current() above does that. This line
    // shows that the record was filled from the mode in force at the end, not the one at the
    // start.
    EXPECT_EQ(record->width, modes[final_mode].width);
    expect_only_record_held();
    stub_display_info_remove(record);
    fw.remove_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  }

  std::u16string console() const { return fw.console_text(); }

  fakefw::Holdings baseline;
  stub_display_info *record = nullptr;
};

// ---- Request text ------------------------------------------------------

TEST_F(Graphics, RequestTexts) {
  // What an earlier request left: fields a kind does not write keep it.
  const stub_video_mode_request earlier = {0, 0xdead, 0xbeef, 7, 0x55};
  // `result` is the complete request after the last text, including the fields that none of the
  // texts wrote.
  struct Case {
    std::vector<const char *> texts;  // one "video" option each, in order
    stub_video_mode_request result;
  };
  // Items are split at commas and the last good one wins. "mode=" writes the kind and the number,
  // so "1024x768,mode=2" keeps height 768, while a resolution also resets format to -1 and depth
  // to 0. Numbers follow C prefixes: 017 is 15, and 09 is refused since 9 is no octal digit.
  // "0x10" is not hexadecimal but width 0 and height 10. Large values keep their low bits:
  // 4294967299 is 2^32 + 3 and gives 3, and depth 256 gives 0.
  const std::vector<Case> cases = {
      {{"list,auto"}, {STUB_VIDEO_BEST, 0xdead, 0xbeef, 7, 0x55}},
      {{"auto,bogus"}, {STUB_VIDEO_BEST, 0xdead, 0xbeef, 7, 0x55}},
      {{"list"}, {STUB_VIDEO_LIST, 0xdead, 0xbeef, 7, 0x55}},
      {{""}, earlier},
      {{",,,"}, earlier},
      {{"mode=0x1f"}, {STUB_VIDEO_MODE, 31, 0xbeef, 7, 0x55}},
      {{"mode=0X1F"}, {STUB_VIDEO_MODE, 31, 0xbeef, 7, 0x55}},
      {{"mode=017"}, {STUB_VIDEO_MODE, 15, 0xbeef, 7, 0x55}},
      {{"mode=09"}, earlier},
      {{"mode=0xg"}, earlier},
      {{"mode=12abc"}, earlier},
      {{"mode="}, {STUB_VIDEO_MODE, 0, 0xbeef, 7, 0x55}},
      {{"mode=,list"}, {STUB_VIDEO_LIST, 0, 0xbeef, 7, 0x55}},
      {{"mode=4294967299"}, {STUB_VIDEO_MODE, 3, 0xbeef, 7, 0x55}},
      {{"Mode=1"}, earlier},
      {{"0x10"}, {STUB_VIDEO_RESOLUTION, 0, 10, -1, 0}},
      {{"1024x768"}, {STUB_VIDEO_RESOLUTION, 1024, 768, -1, 0}},
      {{"1024x768-"}, earlier},
      {{"1024x768-RGB"}, earlier},
      {{"1024X768"}, earlier},
      {{"1024x"}, earlier},
      {{"1024x768x"}, earlier},
      {{"1024x768-rgb,"}, {STUB_VIDEO_RESOLUTION, 1024, 768, 0, 0}},
      {{"1024x768-bgr"}, {STUB_VIDEO_RESOLUTION, 1024, 768, 1, 0}},
      {{"1024x768-rgbx"}, earlier},
      {{"1024x768-24"}, {STUB_VIDEO_RESOLUTION, 1024, 768, -1, 24}},
      {{"1024x768-24x"}, earlier},
      {{"1024x768-256"}, {STUB_VIDEO_RESOLUTION, 1024, 768, -1, 0}},
      {{"4294967296x768"}, {STUB_VIDEO_RESOLUTION, 0, 768, -1, 0}},
      {{"1024x768,mode=2"}, {STUB_VIDEO_MODE, 2, 768, -1, 0}},
      {{"autox,listing,auto2"}, earlier},
      {{"bogus,,800x600-bgr,"}, {STUB_VIDEO_RESOLUTION, 800, 600, 1, 0}},
      // Later options overwrite, bad ones change nothing.
      {{"auto", "bogus"}, {STUB_VIDEO_BEST, 0xdead, 0xbeef, 7, 0x55}},
      {{"800x600-32", "mode=1"}, {STUB_VIDEO_MODE, 1, 600, -1, 32}},
      {{"mode=1", "list"}, {STUB_VIDEO_LIST, 1, 0xbeef, 7, 0x55}},
  };
  for (const Case &c : cases) {
    std::string name;
    for (const char *t : c.texts) {
      name += std::string("\"") + t + "\" ";
    }
    SCOPED_TRACE(name);
    // The reset comes once per case, not once per text, because the later options of a case must
    // work on what the earlier ones left.
    stub_video_request = earlier;
    for (const char *t : c.texts) {
      stub_parse_video_request(t);
    }
    EXPECT_EQ(stub_video_request.kind, c.result.kind);
    EXPECT_EQ(stub_video_request.mode_or_width, c.result.mode_or_width);
    EXPECT_EQ(stub_video_request.height, c.result.height);
    EXPECT_EQ(stub_video_request.format, c.result.format);
    EXPECT_EQ(stub_video_request.depth, c.result.depth);
  }
  EXPECT_TRUE(fw.call_log().empty()) << "the parser calls no firmware service";
  EXPECT_TRUE(console().empty());
}

// ---- Pixel layouts -----------------------------------------------------

TEST_F(Graphics, PixelDepthAndMaskBits) {
  struct Mask {
    uint32_t mask;
    uint8_t position, size;
  };
  // Position is the lowest set bit, and size is the distance from there to the highest set bit,
  // both counted. 0x80000001 therefore gives 0 and 32, and 0x00f0f000, with bits 12 to 15 and 20
  // to 23 set, gives 12 and 12. An empty mask gives 0 and 0.
  for (const Mask &m : std::vector<Mask>{{0, 0, 0},
                                         {mask_565_red, 11, 5},
                                         {mask_565_green, 5, 6},
                                         {mask_565_blue, 0, 5},
                                         {0xff000000u, 24, 8},
                                         {0x80000000u, 31, 1},
                                         {0x80000001u, 0, 32},
                                         {0x00f0f000u, 12, 12}}) {  // holes count
    SCOPED_TRACE(m.mask);
    // Filled with a value no case expects, so the two zeros for an empty mask prove that both
    // outputs were written.
    uint8_t position = 0xaa, size = 0xaa;
    stub_mask_bits(m.mask, &position, &size);
    EXPECT_EQ(position, m.position);
    EXPECT_EQ(size, m.size);
  }

  // Not a bit-mask layout: 32 whatever the masks say.
  for (uint32_t format : {0u, 1u, 3u, 4u, 0xffffffffu}) {
    EXPECT_EQ(stub_pixel_depth(format, 0, 0, 0, 0), 32);
    EXPECT_EQ(stub_pixel_depth(format, mask_565_red, mask_565_green, mask_565_blue, 0), 32);
  }
  // A bit-mask layout spans the union of its masks, holes included.
  EXPECT_EQ(stub_pixel_depth(PixelBitMask, 0, 0, 0, 0), 0);
  EXPECT_EQ(stub_pixel_depth(PixelBitMask, mask_565_red, mask_565_green, mask_565_blue, 0), 16);
  // The union is 0xff00ffff. Just 24 of its bits are set, but they reach from bit 0 to bit 31, so
  // the depth is 32.
  EXPECT_EQ(stub_pixel_depth(PixelBitMask, 0xff000000u, 0xff00, 0xff, 0), 32);
  EXPECT_EQ(stub_pixel_depth(PixelBitMask, 0xff0000, 0xff00, 0xff, 0), 24);
  // The span starts at the lowest set bit and not at bit 0: bit 8 alone is one bit deep, not nine.
  EXPECT_EQ(stub_pixel_depth(PixelBitMask, 0, 0x0100, 0, 0), 1);
  // The fourth mask counts as well. The three colours cover bits 0 to 29, and the reserved bits 30
  // and 31 bring the span to 32.
  EXPECT_EQ(stub_pixel_depth(PixelBitMask, 0x3ff00000, 0xffc00, 0x3ff, 0xc0000000u), 32);
}

// ---- The record ------------------------------------------------------

TEST_F(Graphics, RecordIsCreatedZeroAndInstalled) {
  stub_display_info *info = stub_display_info_create();
  ASSERT_NE(info, nullptr);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(info);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 64), std::vector<uint8_t>(64, 0))
      << "pool memory is not cleared by the firmware";
  EXPECT_EQ(fw.find_table(STUB_DISPLAY_INFO_TABLE_GUID), info);
  fakefw::Holdings held = fw.holdings();
  ASSERT_EQ(held.pool.size(), baseline.pool.size() + 1);
  EXPECT_EQ(fw.calls(Service::AllocatePool), 1u);
  // No service was called before the creation, so entry 0 of the log is its first call. That must
  // be the allocation, as the table entry needs an address to point to.
  EXPECT_EQ(fw.call_log()[0].args, (std::vector<uint64_t>{EfiACPIReclaimMemory, 64}));

  // Removal: the table entry first, then the pool block.
  const size_t before = fw.call_log().size();
  stub_display_info_remove(info);
  ASSERT_EQ(fw.call_log().size(), before + 2);
  EXPECT_EQ(fw.call_log()[before].service, Service::InstallConfigurationTable);
  // Installing a null pointer under a GUID deletes that configuration table entry. Doing so before
  // FreePool means the table at no time points to freed memory.
  EXPECT_EQ(fw.call_log()[before].args[1], 0u);
  EXPECT_EQ(fw.call_log()[before + 1].service, Service::FreePool);
  EXPECT_EQ(fw.holdings(), baseline);

  stub_display_info_remove(nullptr);
  EXPECT_EQ(fw.call_log().size(), before + 2) << "a null record calls nothing";
}

TEST_F(Graphics, RecordCreationFailures) {
  // When the allocation itself fails there is nothing to install or free. The FreePool count of 1
  // at the end covers both halves of this test, so a free in this half would break it.
  fw.fail_next(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(stub_display_info_create(), nullptr);
  EXPECT_EQ(fw.holdings(), baseline);

  fw.fail_next(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(stub_display_info_create(), nullptr);
  EXPECT_EQ(fw.holdings(), baseline) << "the record is freed when it cannot be installed";
  EXPECT_EQ(fw.calls(Service::FreePool), 1u);
  EXPECT_TRUE(console().empty());
}

// The 64 bytes as the kernel reads them, built from the offsets alone.
struct Expected {
  // `line` is in bytes, and `size` is the line length times the height. In `colours` the size of
  // each channel stands before its position.
  uint16_t width, height, depth, line;
  uint32_t size;
  uint8_t colours[8];  // red size, position, green, blue, reserved
  uint64_t base;
};
std::vector<uint8_t> record_bytes(const Expected &e) {
  // Starts from zeros, so a byte that the set-up writes outside the fields below makes the
  // comparison fail.
  std::vector<uint8_t> b(64, 0);
  // Stores the low 16 bits with the low byte first: 800 is 0x0320 and becomes 0x20, 0x03. Building
  // the bytes by hand keeps the expectation independent of the record's struct declaration.
  auto put16 = [&](size_t at, uint32_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xffff);
    put16(at + 2, v >> 16);
  };
  // The framebuffer address is split over two fields. 0x8123456000 puts 0x23456000 at 0x18 and
  // 0x81 at 0x3a, and the word at 0x36 becomes 3 instead of 1. 0xfffff000 still fits in the low
  // half, so its high half stays 0 and the word stays 1.
  const uint32_t high = uint32_t(e.base >> 32);
  b[0x0f] = 0x70;
  put16(0x12, e.width);
  put16(0x14, e.height);
  put16(0x16, e.depth);
  put32(0x18, uint32_t(e.base));
  put32(0x1c, e.size);
  put16(0x24, e.line);
  std::memcpy(&b[0x26], e.colours, 8);
  b[0x32] = 1;
  put32(0x36, high != 0 ? 3 : 1);
  put32(0x3a, high);
  return b;
}

TEST_F(Graphics, RecordFields) {
  struct Case {
    const char *name;
    GopMode mode;
    uint64_t base;
    uint32_t framebuffer_size;  // 0: what the mode needs
    Expected expected;
  };
  // 1000 pixels are visible but each scan line holds 1024, so the line length has to come from
  // pixels_per_line: 1024 * 2 = 2048 bytes, not 2000.
  GopMode wide_565 = bitmask_mode(1000, 700, mask_565_red, mask_565_green, mask_565_blue, 0);
  wide_565.pixels_per_line = 1024;
  // The masks reach up to bit 31, yet the record's depth is the sum of the channel sizes, 8 + 8 +
  // 8 = 24. A line of 656 pixels therefore takes 656 * 3 = 1968 bytes.
  GopMode packed_888 = bitmask_mode(640, 480, 0xff000000u, 0x0000ff00, 0x000000ff, 0);
  packed_888.pixels_per_line = 656;
  GopMode huge = bgr_mode(70000, 66000);
  GopMode odd_line = bitmask_mode(3, 2, 0x7c00, 0x03e0, 0x001f, 0);  // 5-5-5 in 15 bits
  odd_line.pixels_per_line = 5;  // 75 bits: 9 bytes, rounded down
  // The size field is computed from the record's own line length and height, not taken from the
  // firmware: 2560 * 480 = 1228800 is expected even where the firmware reports 16 MiB. With the
  // sizes above 65535 the product uses the values already cut to 16 bits.
  const std::vector<Case> cases = {
      {"rgb", rgb_mode(800, 600), 0x10000000, 0,
       {800, 600, 32, 3200, 3200 * 600, {8, 0, 8, 8, 8, 16, 8, 24}, 0x10000000}},
      {"bgr", bgr_mode(1024, 768), 0xfffff000u, 0,
       {1024, 768, 32, 4096, 4096 * 768, {8, 16, 8, 8, 8, 0, 8, 24}, 0xfffff000u}},
      {"5-6-5 with a longer scan line", wide_565, 0x40000000, 0,
       {1000, 700, 16, 2048, 2048 * 700, {5, 11, 6, 5, 5, 0, 0, 0}, 0x40000000}},
      {"8-8-8 in bits 24-31, 8-15, 0-7", packed_888, 0x40000000, 0,
       {640, 480, 24, 656 * 3, 656 * 3 * 480, {8, 24, 8, 8, 8, 0, 0, 0}, 0x40000000}},
      {"line length rounded down", odd_line, 0x40000000, 0,
       {3, 2, 15, 9, 18, {5, 10, 5, 5, 5, 0, 0, 0}, 0x40000000}},
      {"framebuffer at 4 GiB", bgr_mode(640, 480), 0x100000000ull, 0,
       {640, 480, 32, 2560, 2560 * 480, {8, 16, 8, 8, 8, 0, 8, 24}, 0x100000000ull}},
      {"framebuffer above 4 GiB", bgr_mode(640, 480), 0x8123456000ull, 0,
       {640, 480, 32, 2560, 2560 * 480, {8, 16, 8, 8, 8, 0, 8, 24}, 0x8123456000ull}},
      {"firmware's size larger than the screen", bgr_mode(640, 480), 0x40000000, 16u << 20,
       {640, 480, 32, 2560, 2560 * 480, {8, 16, 8, 8, 8, 0, 8, 24}, 0x40000000}},
      // 70000 & 0xffff = 4464, 66000 & 0xffff = 464, (70000 * 4) & 0xffff = 17856.
      {"sizes above 65535", huge, 0x40000000, 0,
       {4464, 464, 32, 17856, 17856 * 464, {8, 16, 8, 8, 8, 0, 8, 24}, 0x40000000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Gop gop(fw, {c.mode});
    gop.set_framebuffer(c.base, c.framebuffer_size);
    const EFI_HANDLE handle = gop.install(true);
    baseline = fw.holdings();
    ASSERT_EQ(screen_step(), EFI_SUCCESS);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 64), record_bytes(c.expected));
    expect_only_record_held();
    EXPECT_TRUE(console().empty());
    stub_display_info_remove(record);
    // Without this the next case would find two displays, both marked as the console's, and the
    // record would describe the earlier one.
    fw.remove_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  }
}

// ---- Choice of instance ---------------------------------------------------

TEST_F(Graphics, InstanceChoice) {
  struct Display {
    GopMode current;
    bool console_out;
  };
  // Each display has a single mode, so the width and height in the record tell which instance was
  // chosen.
  struct Case {
    const char *name;
    std::vector<Display> displays;  // handles in this order
    int chosen;                     // index, or -1: none
  };
  const GopMode blt = blt_only_mode(1600, 1200);
  // Format 7 lies above PixelBltOnly. The case that uses it shows that an unknown format is
  // treated as unusable rather than as some linear layout.
  GopMode unknown_format = bgr_mode(1600, 1200);
  unknown_format.format = 7;
  // A usable console display wins wherever it stands in the handle order. If there is none, the
  // first usable display is taken, and if none is usable the set-up returns EFI_NOT_FOUND. Being
  // the console's display doesn't make up for an unusable format.
  const std::vector<Case> cases = {
      {"the console's display although the first is usable",
       {{bgr_mode(640, 480), false}, {bgr_mode(800, 600), true}}, 1},
      {"without a console display the first usable one",
       {{bgr_mode(640, 480), false}, {rgb_mode(800, 600), false}}, 0},
      {"the first console display",
       {{bgr_mode(640, 480), true}, {rgb_mode(800, 600), true}}, 0},
      {"a blt-only display is never used, not even the console's",
       {{blt, true}, {bgr_mode(800, 600), false}}, 1},
      {"nor one of a format above blt-only", {{unknown_format, false}, {rgb_mode(640, 480), false}},
       1},
      {"a bit-mask display is usable",
       {{bitmask_mode(320, 240, mask_565_red, mask_565_green, mask_565_blue, 0), false}}, 0},
      {"only a blt-only display", {{blt, true}}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that each instance keeps its address while the vector grows, since the
    // firmware already refers to the ones installed before.
    std::vector<std::unique_ptr<Gop>> gops;
    std::vector<EFI_HANDLE> handles;
    for (const Display &d : c.displays) {
      gops.push_back(std::make_unique<Gop>(fw, std::vector<GopMode>{d.current}));
      handles.push_back(gops.back()->install(d.console_out));
    }
    baseline = fw.holdings();
    const EFI_STATUS status = screen_step();
    if (c.chosen < 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_EQ(fw.holdings(), baseline) << "handle buffer and record given back";
      EXPECT_EQ(fw.find_table(STUB_DISPLAY_INFO_TABLE_GUID), nullptr);
    } else {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(record->width, c.displays[c.chosen].current.width);
      EXPECT_EQ(record->height, c.displays[c.chosen].current.height);
      expect_only_record_held();
      stub_display_info_remove(record);
    }
    for (const auto &g : gops) {
      // No request is in force in this test, so choosing an instance must neither ask about a mode
      // nor set one.
      EXPECT_TRUE(g->queried().empty());
      EXPECT_TRUE(g->set_calls().empty());
    }
    EXPECT_TRUE(console().empty());
    // The handles are removed while `gops` still owns the instances; the vector is destroyed at
    // the end of this pass, and the firmware must not refer to them after that.
    for (EFI_HANDLE h : handles) {
      fw.remove_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
    }
  }
}

// The first display is the console's and would normally win. With its lookup refused, the set-up
// must go on to the second handle instead of failing, although that one is not a console display.
TEST_F(Graphics, HandleWhoseProtocolCannotBeHadIsPassedOver) {
  Gop first(fw, {bgr_mode(640, 480)});
  Gop second(fw, {bgr_mode(800, 600)});
  first.install(true);
  second.install(false);
  baseline = fw.holdings();
  // The step's first HandleProtocol asks the first handle for its GOP.
  fw.fail_next(Service::HandleProtocol, EFI_UNSUPPORTED);
  ASSERT_EQ(screen_step(), EFI_SUCCESS);
  EXPECT_EQ(record->width, 800);
  expect_only_record_held();
  stub_display_info_remove(record);
}

// ---- Mode number and resolution -----------------------------------------

// Four modes; the current one is 1.
std::vector<GopMode> four_modes() {
  GopMode failing = bgr_mode(1280, 1024);
  failing.query_fails = true;
  // Modes 2 and 3 have valid numbers but can't be used, each for its own reason: 2 has no linear
  // framebuffer and 3 can't be queried. That separates the two error messages in the test below.
  return {rgb_mode(1024, 768), bgr_mode(800, 600), blt_only_mode(1920, 1080), failing};
}

TEST_F(Graphics, ModeNumberRequests) {
  struct Case {
    const char *text;
    uint32_t final_mode;
    std::vector<uint32_t> queried;
    std::string message;  // empty: none
  };
  // With four modes the valid numbers are 0 to 3, so 4 is the first one refused, and it is refused
  // before any query. Modes 2 and 3 are refused after the query. In each refused case mode 1 stays
  // in force and the screen step still succeeds, since expect_request() requires EFI_SUCCESS.
  const std::vector<Case> cases = {
      {"mode=1", 1, {}, ""},  // the current mode: nothing asked, nothing set
      {"mode=0", 0, {0}, ""},
      {"mode=4", 1, {}, "Requested mode is invalid"},
      {"mode=0xffffffff", 1, {}, "Requested mode is invalid"},
      {"mode=3", 1, {3}, "Couldn't get mode information"},
      {"mode=2", 1, {2}, "Invalid PixelFormat"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // An ASSERT inside expect_request() leaves just that function. This wrapper stops the test as
    // well, so the next case doesn't run with a display and a record still in place.
    ASSERT_NO_FATAL_FAILURE(expect_request(four_modes(), 1, c.text, c.final_mode, c.queried,
                                           c.message.empty() ? u"" : error_line(c.message)));
  }
}

TEST_F(Graphics, ResolutionRequests) {
  // 8-8-8 masks in bits 24-31, 8-15 and 0-7: the record says 24 bits per
  // pixel, the depth test sees a span of 32.
  const GopMode spread = bitmask_mode(1024, 768, 0xff000000u, 0xff00, 0xff, 0);
  GopMode failing = bgr_mode(640, 480);
  failing.query_fails = true;
  const std::vector<GopMode> modes = {
      blt_only_mode(1024, 768),  // 0: matches in size, never usable
      failing,                   // 1: QueryMode fails
      spread,                    // 2
      rgb_mode(1024, 768),       // 3
      bgr_mode(800, 600),        // 4: current
      bgr_mode(1024, 768),       // 5
      bgr_mode(640, 480),        // 6
  };
  struct Case {
    const char *text;
    uint32_t final_mode;
    std::vector<uint32_t> queried;
    bool not_found;
  };
  // The current mode 4 is tested first and without a query; the others follow in rising order
  // until one matches. "640x480" passes over mode 1, whose query fails, and ends at 6.
  // "1024x768-24" finds nothing because mode 2 spans 32 bits, so all six others are queried and
  // mode 4 stays. "800x600-rgb" fails as well, as the only mode of that size is bgr.
  const std::vector<Case> cases = {
      {"800x600", 4, {}, false},  // the current mode matches: nothing else is examined
      {"800x600-bgr", 4, {}, false},
      {"800x600-32", 4, {}, false},
      {"1024x768", 2, {0, 1, 2}, false},
      {"1024x768-32", 2, {0, 1, 2}, false},
      {"1024x768-rgb", 3, {0, 1, 2, 3}, false},
      {"1024x768-bgr", 5, {0, 1, 2, 3, 5}, false},
      {"1024x768-24", 4, {0, 1, 2, 3, 5, 6}, true},
      {"640x480", 6, {0, 1, 2, 3, 5, 6}, false},
      {"800x600-rgb", 4, {0, 1, 2, 3, 5, 6}, true},
      {"1x1", 4, {0, 1, 2, 3, 5, 6}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_NO_FATAL_FAILURE(
        expect_request(modes, 4, c.text, c.final_mode, c.queried,
                       c.not_found ? error_line("Couldn't find requested mode") : u""));
  }
}

TEST_F(Graphics, BestMode) {
  const GopMode depth24 = bitmask_mode(1920, 1080, 0xff0000, 0xff00, 0xff, 0);
  const GopMode depth16 = bitmask_mode(1024, 768, mask_565_red, mask_565_green, mask_565_blue, 0);
  // This would be the largest mode in its case, but it can't be queried, so it must not win.
  GopMode failing = bgr_mode(4096, 2160);
  failing.query_fails = true;
  struct Case {
    const char *name;
    std::vector<GopMode> modes;
    uint32_t current;
    uint32_t best;
  };
  // Area decides first and depth second, and a mode must be strictly better to replace the best so
  // far, which starts as the current one. 1920 * 1080 = 2073600 beats 1280 * 1024 = 1310720
  // despite the lesser depth. In the last case the wrapped area of 65536 loses to 800 * 600 =
  // 480000.
  const std::vector<Case> cases = {
      {"larger area beats greater depth", {rgb_mode(1280, 1024), depth24}, 0, 1},
      {"equal area: greater depth", {depth16, bgr_mode(1024, 768)}, 0, 1},
      {"equal area: lesser depth loses", {bgr_mode(1024, 768), depth16}, 0, 0},
      {"full tie keeps the current mode", {rgb_mode(800, 600), bgr_mode(800, 600),
                                           bgr_mode(800, 600)}, 1, 1},
      {"tie between others: the lowest number", {bgr_mode(1024, 768), bgr_mode(640, 480),
                                                 rgb_mode(1024, 768)}, 1, 0},
      {"unusable and unreadable modes are passed over",
       {blt_only_mode(3840, 2160), bgr_mode(640, 480), failing, bgr_mode(800, 600)}, 1, 3},
      // 65536 x 65537 wraps to an area of 65536 in 32 bits.
      {"areas are 32-bit products", {bgr_mode(800, 600), bgr_mode(65536, 65537)}, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The search for the best mode can't stop early, so each mode but the current one must be
    // queried once, in rising order.
    std::vector<uint32_t> all_others;
    for (uint32_t i = 0; i < c.modes.size(); i++) {
      if (i != c.current) all_others.push_back(i);
    }
    ASSERT_NO_FATAL_FAILURE(expect_request(c.modes, c.current, "auto", c.best, all_others, u""));
  }
}

TEST_F(Graphics, FailedModeChange) {
  // The instance refuses: the record describes the mode it keeps.
  {
    Gop gop(fw, {bgr_mode(640, 480), bgr_mode(1024, 768)});
    const EFI_HANDLE handle = gop.install(true);
    request("mode=1");
    // The failure is armed before the step but hits its SetMode call. The step must still return
    // EFI_SUCCESS, because the screen can be used in the mode that remains, here mode 0.
    fw.fail_next(Service::GopSetMode, EFI_DEVICE_ERROR);
    ASSERT_EQ(screen_step(), EFI_SUCCESS);
    EXPECT_EQ(console(), error_line("Failed to set requested mode"));
    EXPECT_EQ(gop.set_calls(), std::vector<uint32_t>{1});
    EXPECT_EQ(record->width, 640);
    expect_only_record_held();
    stub_display_info_remove(record);
    fw.remove_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  }
  // It fails half-way into a third mode: that is what the record shows.
  {
    Gop gop(fw, {bgr_mode(640, 480), bgr_mode(1024, 768),
                 bitmask_mode(320, 200, mask_565_red, mask_565_green, mask_565_blue, 0)});
    gop.install(true);
    request("1024x768");
    // The hook runs ahead of the failing call and puts mode 2 in force, which is neither the old
    // mode nor the requested one. The record can be right only if the mode is read again after the
    // failure.
    fw.before(Service::GopSetMode, [&](unsigned) { gop.force_current(2); });
    fw.fail_next(Service::GopSetMode, EFI_DEVICE_ERROR);
    ASSERT_EQ(screen_step(), EFI_SUCCESS);
    EXPECT_EQ(console(), error_line("Failed to set requested mode"));
    EXPECT_EQ(record->width, 320);
    EXPECT_EQ(record->depth, 16);
    // 320 pixels of 16 bits are 640 bytes per line. The old mode's line would have been 640 * 4 =
    // 2560.
    EXPECT_EQ(record->line_length, 640);
    stub_display_info_remove(record);
  }
}

// The failing instance leaves a mode without a framebuffer in force, whose
// pixel masks hold leftovers: the record gives its size on screen and
// nothing a kernel could draw with (no colours, depth, line length or size).
TEST_F(Graphics, FailedModeChangeIntoModeWithoutFramebuffer) {
  GopMode blt_with_leftovers = blt_only_mode(1280, 1024);
  // The 5-6-5 leftovers would give sizes 5, 6 and 5 if the masks were read for this format. The
  // expected record has zeros there, so the format must be checked before the masks.
  blt_with_leftovers.masks = {0xf800, 0x07e0, 0x001f, 0xffff0000u};
  Gop gop(fw, {bgr_mode(640, 480), bgr_mode(800, 600), blt_with_leftovers});
  gop.set_framebuffer(0);
  gop.install(true);
  baseline = fw.holdings();
  request("mode=1");
  fw.before(Service::GopSetMode, [&](unsigned) { gop.force_current(2); });
  fw.fail_next(Service::GopSetMode, EFI_DEVICE_ERROR);
  ASSERT_EQ(screen_step(), EFI_SUCCESS);
  EXPECT_EQ(console(), error_line("Failed to set requested mode"));
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 64),
            record_bytes({1280, 1024, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0}));
  expect_only_record_held();
  stub_display_info_remove(record);
}

// ---- Listing and key wait ------------------------------------------------

std::u16string listing_text(const std::vector<std::string> &lines, uint32_t max) {
  std::string text = "Available graphics modes are 0-" + std::to_string(max - 1) +
                     "\n  * = current mode\n  - = unusable mode\n";
  for (const std::string &l : lines) {
    text += l + "\n";
  }
  text += "\nPress any key to continue (or wait 10 seconds)\n";
  return u(stubtest::crlf(text));
}

// The position in this list is the mode number, and every_format_lines depends on the order. Mode
// 5 can't be queried and so has no line there.
std::vector<GopMode> every_format() {
  GopMode unknown = bgr_mode(1, 1);
  unknown.format = 9;
  GopMode failing = bgr_mode(2, 2);
  failing.query_fails = true;
  return {
      rgb_mode(1024, 768),
      bgr_mode(800, 600),
      bitmask_mode(640, 480, mask_565_red, mask_565_green, mask_565_blue, 0),
      blt_only_mode(320, 200),
      unknown,
      failing,
      bitmask_mode(1920, 1080, 0, 0, 0, 0),
      bitmask_mode(1280, 720, 0xff000000u, 0xff00, 0xff, 0),
  };
}

// '*' marks the current mode and '-' an unusable one. Bit-mask modes show their depth in place of
// a format name: mode 7 shows 32, the span of its masks. Mode 6 has empty masks and depth 0, so
// nothing follows its dash.
const std::vector<std::string> every_format_lines = {
    "Mode   0   : Resolution 1024x768-rgb",
    "Mode   1 * : Resolution 800x600-bgr",
    "Mode   2   : Resolution 640x480-16",
    "Mode   3  -: Resolution 320x200-blt",
    "Mode   4  -: Resolution 1x1-xxx",
    "Mode   6   : Resolution 1920x1080-",
    "Mode   7   : Resolution 1280x720-32",
};

TEST_F(Graphics, ListingWithKey) {
  Gop gop(fw, every_format(), 1);
  gop.install(true);
  stub_log_level = STUB_LOG_LEVEL_QUIET;  // the listing shows at every level
  // Queued before the step, so the wait ends at once; the zero waiting time below depends on it.
  fw.push_key({0, u'x'});
  request("list");
  ASSERT_EQ(screen_step(), EFI_SUCCESS);
  EXPECT_EQ(console(), listing_text(every_format_lines, 8));
  // The listing also queries the current mode 1, unlike the mode searches, which skip it.
  EXPECT_EQ(gop.queried(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(gop.set_calls().empty()) << "the listing never changes the mode";
  EXPECT_EQ(fw.keys_queued(), 0u) << "the key was read";
  EXPECT_EQ(fw.waited_100ns(), 0u);
  EXPECT_EQ(fw.stalled_microseconds(), 0u);
  EXPECT_EQ(record->width, 800);
  expect_only_record_held();
  stub_display_info_remove(record);
}

TEST_F(Graphics, ListingTimesOutWithoutKey) {
  Gop gop(fw, {bgr_mode(800, 600), rgb_mode(640, 480)}, 0);
  gop.install(true);
  request("list");
  ASSERT_EQ(screen_step(), EFI_SUCCESS);
  EXPECT_EQ(console(), listing_text({"Mode   0 * : Resolution 800x600-bgr",
                                     "Mode   1   : Resolution 640x480-rgb"},
                                    2))
      << "a time-out is no error";
  // Ten seconds in 100 ns units, so the timer ran its full time.
  EXPECT_EQ(fw.waited_100ns(), 100000000u);
  EXPECT_EQ(fw.calls(Service::ReadKeyStroke), 0u);
  // Stall is the substitute pause for a key wait that fails. After a plain time-out it would make
  // the user wait twice.
  EXPECT_EQ(fw.stalled_microseconds(), 0u);
  expect_only_record_held();
  stub_display_info_remove(record);
}

TEST_F(Graphics, ListingWhoseKeyWaitFails) {
  struct Case {
    const char *name;
    // Runs right before the request is parsed. Parsing calls no firmware service, so the armed
    // failure is still there when the key wait begins.
    std::function<void()> arrange;
  };
  // Removing ConIn is for good: that case comes last.
  const std::vector<Case> cases = {
      {"CreateEvent fails", [&] { fw.fail_next(Service::CreateEvent, EFI_OUT_OF_RESOURCES); }},
      {"ReadKeyStroke fails", [&] {
         // A key has to be waiting, otherwise the wait would time out and ReadKeyStroke would not
         // be reached.
         fw.push_key({0, u'x'});
         fw.fail_next(Service::ReadKeyStroke, EFI_DEVICE_ERROR);
       }},
      {"no console input", [&] { fw.remove_console_in(); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_console();
    Gop gop(fw, {bgr_mode(800, 600)});
    const EFI_HANDLE handle = gop.install(true);
    // The firmware's stall counter runs on over the cases, so each case compares the difference.
    const uint64_t stalled = fw.stalled_microseconds();
    c.arrange();
    request("list");
    ASSERT_EQ(screen_step(), EFI_SUCCESS);
    const std::u16string expected =
        listing_text({"Mode   0 * : Resolution 800x600-bgr"}, 1) +
        error_line("Unable to read key, continuing in 10 seconds");
    EXPECT_EQ(console(), expected);
    // When the key can't be read, the listing must still stay on screen for ten seconds, so Stall
    // takes over with the full time in microseconds.
    EXPECT_EQ(fw.stalled_microseconds() - stalled, ten_seconds);
    stub_display_info_remove(record);
    fw.remove_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  }
}

TEST_F(Graphics, KeyWait) {
  // Collects the calls made so far in the whole test, so index 0 belongs to the first wait and
  // back() to the latest one.
  auto calls_of = [&](Service s) {
    std::vector<fakefw::Call> found;
    for (const fakefw::Call &c : fw.call_log()) {
      if (c.service == s) found.push_back(c);
    }
    return found;
  };

  // A key that is waiting: read and handed back.
  fw.push_key({0x17, u'q'});
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(stub_wait_key_timeout(ten_seconds, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  EXPECT_EQ(key.UnicodeChar, u'q');
  ASSERT_EQ(calls_of(Service::CreateEvent).size(), 1u);
  EXPECT_EQ(calls_of(Service::CreateEvent)[0].args,
            (std::vector<uint64_t>{EVT_TIMER, 0, 0, 0}));
  ASSERT_EQ(calls_of(Service::SetTimer).size(), 1u);
  EXPECT_EQ(calls_of(Service::SetTimer)[0].args[1], TimerRelative);
  // 10000000 microseconds times 10 gives the 100 ns units that SetTimer takes.
  EXPECT_EQ(calls_of(Service::SetTimer)[0].args[2], 100000000u);
  // Two events are waited on together, key input and the timer, and whichever comes first ends the
  // wait.
  EXPECT_EQ(calls_of(Service::WaitForEvent)[0].args, std::vector<uint64_t>{2});
  EXPECT_EQ(fw.calls(Service::CloseEvent), 1u);
  EXPECT_EQ(calls_of(Service::CloseEvent)[0].args[0], calls_of(Service::SetTimer)[0].args[0])
      << "the timer is what gets closed";
  EXPECT_EQ(fw.waited_100ns(), 0u);

  // No key: the timer's time passes.
  EXPECT_EQ(stub_wait_key_timeout(ten_seconds, &key), EFI_TIMEOUT);
  EXPECT_EQ(fw.waited_100ns(), 100000000u);
  // Still the one read from the first wait: after a time-out there is no key to fetch, so
  // ReadKeyStroke must not be called.
  EXPECT_EQ(fw.calls(Service::ReadKeyStroke), 1u);

  // The longest wait does not overflow in 100 ns units.
  EXPECT_EQ(stub_wait_key_timeout(0xffffffffu, &key), EFI_TIMEOUT);
  // 0xffffffff * 10 is 42949672950, which needs more than 32 bits, so the factor has to be applied
  // in 64-bit arithmetic.
  EXPECT_EQ(calls_of(Service::SetTimer).back().args[2], 0xffffffffull * 10);
  EXPECT_EQ(fw.calls(Service::CloseEvent), 3u);
}

TEST_F(Graphics, KeyWaitFailures) {
  struct Case {
    const char *name;
    Service failing;
    EFI_STATUS status;
    unsigned closes;
  };
  // The status of the failing service must come back unchanged. Once CreateEvent has succeeded,
  // the timer is closed exactly once whichever later call fails; if CreateEvent itself fails there
  // is nothing to close.
  const std::vector<Case> cases = {
      {"CreateEvent", Service::CreateEvent, EFI_OUT_OF_RESOURCES, 0},
      {"SetTimer", Service::SetTimer, EFI_INVALID_PARAMETER, 1},
      {"WaitForEvent", Service::WaitForEvent, EFI_UNSUPPORTED, 1},
      {"ReadKeyStroke", Service::ReadKeyStroke, EFI_DEVICE_ERROR, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned closes = fw.calls(Service::CloseEvent);
    // The queued key ends the wait at once, so the ReadKeyStroke case gets as far as its armed
    // failure.
    fw.push_key({0, u'k'});
    fw.fail_next(c.failing, c.status);
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(stub_wait_key_timeout(ten_seconds, &key), c.status);
    EXPECT_EQ(fw.calls(Service::CloseEvent) - closes, c.closes);
    EXPECT_EQ(fw.events_open(), 0u);
    // Keys left behind are drained through the console protocol itself, so that each case starts
    // with just the one key it pushes.
    while (fw.keys_queued() != 0) {  // a key the failing call left
      EFI_INPUT_KEY drop;
      fw.system_table()->ConIn->ReadKeyStroke(fw.system_table()->ConIn, &drop);
    }
  }

  // No console input at all: nothing is created.
  fw.remove_console_in();
  const size_t calls = fw.call_log().size();
  EFI_INPUT_KEY key = {};
  EXPECT_EQ(stub_wait_key_timeout(ten_seconds, &key), EFI_UNSUPPORTED);
  // The missing console is noticed before the timer is created, so the log doesn't grow and no
  // event needs closing.
  EXPECT_EQ(fw.call_log().size(), calls);
}

// ---- Set-up failures ---------------------------------------------------

TEST_F(Graphics, SetupFailuresGiveEverythingBack) {
  Gop gop(fw, {bgr_mode(800, 600)});
  gop.install(true);
  baseline = fw.holdings();
  struct Case {
    const char *name;
    Service failing;
    unsigned nth;  // of that service's calls within the screen step
    EFI_STATUS status;
  };
  // Within the step: AllocatePool 1 is the record, 2 the handle buffer;
  // LocateHandle 1 is the caller's probe, 2 the set-up's.
  const std::vector<Case> cases = {
      {"handle buffer", Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES},
      {"LocateHandle", Service::LocateHandle, 2, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // fail() counts calls from the start of the test, so the calls already made are added to the
    // number within the step. The step's own probe is LocateHandle 1 and still succeeds; the
    // failure hits the set-up's call.
    fw.fail(c.failing, fw.calls(c.failing) + c.nth, c.status);
    const unsigned frees = fw.calls(Service::FreePool);
    EXPECT_EQ(screen_step(), c.status);
    EXPECT_EQ(fw.holdings(), baseline);
    EXPECT_EQ(fw.find_table(STUB_DISPLAY_INFO_TABLE_GUID), nullptr);
    // The record (and the handle buffer, once it exists) are freed.
    EXPECT_EQ(fw.calls(Service::FreePool) - frees, c.failing == Service::AllocatePool ? 1u : 2u);
    EXPECT_TRUE(console().empty());
  }
}

}  // namespace
