/*
 * Services the fake does not model yet: each call is counted, logged and
 * open to fault injection, notes its misuse and answers EFI_UNSUPPORTED.
 * Stall only adds up the time asked for.
 */
#include "services.h"

namespace fakefw {

EFI_STATUS Services::Unmodelled(Service service) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(service);
  if (call.fail) {
    return call.status;
  }
  fw.note_misuse(std::string(service_name(service)) + " is not modelled by the fake");
  return fw.leave(call, EFI_UNSUPPORTED);
}

EFI_STATUS Services::Stall(UINTN microseconds) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::Stall, {microseconds});
  if (call.fail) {
    return call.status;
  }
  fw.stalled_ += microseconds;
  return fw.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
