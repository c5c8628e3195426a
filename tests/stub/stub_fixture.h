// A fake firmware set up as the stub's firmware: stub_system_table points
// at it, the printer's level, the option settings and the stub's other
// globals start as in the image, and a test that misused the firmware
// fails. StubFirmware is that firmware for as long as it lives (for a
// fixture of any shape, or for a test whose rows each want a firmware of
// their own); StubTest is the plain fixture around it.
#ifndef ZORUN_TESTS_STUB_FIXTURE_H
#define ZORUN_TESTS_STUB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cpu.h"
#include "fakefw.h"
#include "option_settings.h"
#include "stub/cpu_state.h"
#include "stub/files.h"
#include "stub/log.h"
#include "stub/options.h"
#include "stub/system_table.h"

namespace stubtest {

constexpr uint32_t MiB = 1u << 20;
constexpr uint32_t KiB = 1u << 10;

inline fakefw::Options bare_map(uint32_t arena_bytes = 128 * MiB) {
  fakefw::Options o;
  o.arena_bytes = arena_bytes;
  o.conventional_arena = false;
  return o;
}

// The option settings and globals as the image holds them.
inline void reset_stub_globals() {
  reset_option_settings();
  stub_cpu_state = nullptr;
  stub_devpath_from_text = nullptr;
}

class StubFirmware {
 public:
  explicit StubFirmware(const fakefw::Options &options = fakefw::Options{}) : fw(options) {
    reset_stub_globals();
    stub_system_table = fw.system_table();
  }
  ~StubFirmware() {
    for (const std::string &m : fw.misuse()) {
      ADD_FAILURE() << "misuse of the fake firmware: " << m;
    }
    stub_system_table = nullptr;
    reset_stub_globals();
  }
  StubFirmware(const StubFirmware &) = delete;
  StubFirmware &operator=(const StubFirmware &) = delete;

  fakefw::Firmware fw;
};

class StubTest : public ::testing::Test, public StubFirmware {
 protected:
  explicit StubTest(const fakefw::Options &options = fakefw::Options{}) : StubFirmware(options) {}

  // Everything the console received, as UTF-8.
  std::string console() const { return fakefw::to_utf8(fw.console_text()); }
  // A physical address of the fake's arena.
  uint32_t at(uint32_t arena_offset) const { return fw.arena_base() + arena_offset; }
};

// The console's line ends for a text written with plain line feeds.
inline std::string crlf(const std::string &text) {
  std::string out;
  for (char c : text) {
    out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  return out;
}

// "0x..." as the stub's %lx prints it.
inline std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace stubtest

#endif
