/*
 * The decompressor's side of the hand-over, for host tests: the fake's
 * boot_entry_from_uefi records what the stub handed over and throws
 * HandedOver, so control returns to the test (the real one never
 * returns). A test runs the stub inside expect_handover().
 */
#ifndef ZORUN_TESTS_FAKEFW_HANDOVER_H
#define ZORUN_TESTS_FAKEFW_HANDOVER_H

#include <cstdint>
#include <functional>

#include "uefi/uefi.h"

namespace fakefw {

struct Handover {
  uint32_t kernel_address;
  uint32_t tree;
  uint32_t tree_size;
  bool boot_services_exited; /* as the fake saw it at the call */
};

/* Thrown by the fake boot_entry_from_uefi. */
struct HandedOver {
  Handover handover;
};

/* Runs step; true and *out filled when it handed over, false when it
 * returned (its status in *status). */
bool run_to_handover(const std::function<EFI_STATUS()> &step, Handover *out, EFI_STATUS *status);

}  // namespace fakefw

#endif
