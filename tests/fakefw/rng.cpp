/* The fake RNG protocol. */
#include "rng.h"

namespace fakefw {

namespace {

// Sits in the GetInfo slot so that a stray call leaves a misuse note instead of jumping through an
// unset pointer.
void unused_slot() {
  Firmware::current().note_misuse("RNG GetInfo is not modelled by the fake");
}

}  // namespace

Rng::Rng(Firmware &fw) : fw_(fw), handle_(fw.new_handle()) {
  interface_.protocol.GetInfo = &unused_slot;
  interface_.protocol.GetRNG = &Rng::GetRNG;
  // GetRNG is static and gets only the protocol pointer, so the owner stored behind the protocol
  // leads it back to this object.
  interface_.owner = this;
  fw_.install_protocol(handle_, EFI_RNG_PROTOCOL_GUID, &interface_.protocol);
}

void Rng::answer(Algorithm algorithm, EFI_STATUS status) {
  answers_[static_cast<unsigned>(algorithm)] = status;
}

EFI_STATUS Rng::GetRNG(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                       UINT8 *value) {
  Rng *rng = reinterpret_cast<Interface *>(self)->owner;
  const Algorithm which = algorithm == nullptr ? Algorithm::firmware_default
                          : efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW) ? Algorithm::raw
                                                                             : Algorithm::other;
  const Firmware::Entry call = rng->fw_.enter(Service::GetRNG,
      {algorithm ? algorithm->Data1 : 0, length});
  // Recorded ahead of the fault check, so injected failures and refused calls also show up in
  // requests(), with empty bytes.
  rng->requests_.push_back({which, length, {}});
  if (call.fail) {
    return call.status;
  }
  // The configured answer comes before the buffer check: a refused algorithm returns its own
  // status even for a null value.
  const EFI_STATUS answer = rng->answers_[static_cast<unsigned>(which)];
  if (answer != EFI_SUCCESS) {
    return rng->fw_.leave(call, answer);
  }
  if (value == nullptr || length == 0) {
    return rng->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  for (UINTN i = 0; i < length; i++) {
    // One xorshift step per byte. The state carries over between calls and, starting nonzero,
    // never reaches zero. From 0x9e3779b9 the first step gives 0x510c4619, so the first byte is
    // 0x19.
    rng->state_ ^= rng->state_ << 13;
    rng->state_ ^= rng->state_ >> 17;
    rng->state_ ^= rng->state_ << 5;
    value[i] = static_cast<UINT8>(rng->state_);
  }
  rng->requests_.back().bytes.assign(value, value + length);
  return rng->fw_.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
