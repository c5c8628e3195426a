/* The fake decompressor entry: records the hand-over and unwinds to the test. */
#include "handover.h"

#include "boot_handover.h"
#include "fakefw.h"

extern "C" void boot_entry_from_uefi(uint32_t kernel_address, uint32_t tree, uint32_t tree_size) {
  throw fakefw::HandedOver{
      {kernel_address, tree, tree_size, fakefw::Firmware::current().boot_services_exited()}};
}

namespace fakefw {

bool run_to_handover(const std::function<EFI_STATUS()> &step, Handover *out, EFI_STATUS *status) {
  try {
    *status = step();
  } catch (const HandedOver &h) {
    *out = h.handover;
    return true;
  }
  return false;
}

}  // namespace fakefw
