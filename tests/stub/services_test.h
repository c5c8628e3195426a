// A fixture for stub tests against the fake firmware (a StubTest on a
// 64 MiB arena) whose console reads back as UTF-8 with plain line feeds.
#ifndef ZORUN_TESTS_STUB_SERVICES_TEST_H
#define ZORUN_TESTS_STUB_SERVICES_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakefw.h"
#include "stub_fixture.h"

namespace servicetest {

using stubtest::crlf;

inline std::vector<uint8_t> bytes_at(uint32_t address, uint32_t size) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(p, p + size);
}

inline fakefw::Options small_firmware() {
  fakefw::Options o;
  o.arena_bytes = 64u << 20;
  return o;
}

class ServiceTest : public stubtest::StubTest {
 protected:
  explicit ServiceTest(const fakefw::Options &options = small_firmware()) : StubTest(options) {}

  std::string console() const {
    std::string text = StubTest::console();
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
