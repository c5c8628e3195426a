/*
 * A fake EFI_RNG_PROTOCOL with an answer per algorithm (RAW, the
 * firmware's default for a null algorithm, any other). Its bytes differ
 * from call to call; what each call asked is recorded.
 */
#ifndef ZORUN_TESTS_FAKEFW_RNG_H
#define ZORUN_TESTS_FAKEFW_RNG_H

#include <cstdint>
#include <vector>

#include "fakefw.h"

namespace fakefw {

class Rng {
 public:
  enum class Algorithm { raw, firmware_default, other };

  explicit Rng(Firmware &fw);
  Rng(const Rng &) = delete;
  Rng &operator=(const Rng &) = delete;

  EFI_HANDLE handle() const { return handle_; }
  /* Calls with this algorithm fail with status (and write nothing). */
  void answer(Algorithm algorithm, EFI_STATUS status);

  struct Request {
    Algorithm algorithm;
    uint32_t length;
    std::vector<uint8_t> bytes; /* what a successful call wrote */
  };
  const std::vector<Request> &requests() const { return requests_; }

 private:
  struct Interface {
    EFI_RNG_PROTOCOL protocol;
    Rng *owner;
  };
  static EFI_STATUS GetRNG(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm,
                           UINTN length, UINT8 *value);

  Firmware &fw_;
  EFI_HANDLE handle_;
  Interface interface_;
  EFI_STATUS answers_[3] = {EFI_SUCCESS, EFI_SUCCESS, EFI_UNSUPPORTED};
  uint32_t state_ = 0x9e3779b9u;
  std::vector<Request> requests_;
};

}  // namespace fakefw

#endif
