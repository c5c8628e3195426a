// A fixture for stub tests against the fake firmware: the stub's system
// table points at the fake, the console reads back as UTF-8 with plain
// line feeds, and misuse of the fake fails the test.
#ifndef ZORUN_TESTS_STUB_SERVICES_TEST_H
#define ZORUN_TESTS_STUB_SERVICES_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakefw.h"
#include "stub/log.h"
#include "stub/system_table.h"

namespace servicetest {

inline std::vector<uint8_t> bytes_at(uint32_t address, uint32_t size) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(p, p + size);
}

/* The console's line ends for a text written with plain line feeds. */
inline std::string crlf(const std::string &text) {
  std::string out;
  for (char c : text) {
    out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  return out;
}

inline fakefw::Options small_firmware() {
  fakefw::Options o;
  o.arena_bytes = 64u << 20;
  return o;
}

class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(const fakefw::Options &options = small_firmware()) : fw(options) {
    stub_system_table = fw.system_table();
    stub_log_level = STUB_LOG_LEVEL_DEFAULT;
  }
  ~ServiceTest() override { stub_system_table = nullptr; }
  void TearDown() override {
    for (const std::string &m : fw.misuse()) {
      ADD_FAILURE() << "misuse of the fake firmware: " << m;
    }
  }

  std::string console() const {
    std::string text = fakefw::to_utf8(fw.console_text());
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
        plain += text[i];
      }
    }
    return plain;
  }

  static std::vector<uint8_t> bytes_at(uint32_t address, uint32_t size) {
    return servicetest::bytes_at(address, size);
  }

  fakefw::Firmware fw;
};

/* Distinct contents for test files. */
inline std::vector<uint8_t> pattern(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; i++) {
    data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  }
  return data;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto &p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

}  // namespace servicetest

#endif
