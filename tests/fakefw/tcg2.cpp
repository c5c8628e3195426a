/* The fake TPM protocols. */
#include "tcg2.h"

#include <cstring>

#include "fakefw.h"
#include "services.h"

namespace fakefw {

namespace {

/* The data a measurement names: host memory, as every fake address is. */
std::vector<uint8_t> copy_of(uint64_t address, uint64_t length) {
  // The step through uintptr_t narrows the 64-bit address to the host's pointer width. A zero
  // length gives an empty vector without reading anything.
  const uint8_t *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  return std::vector<uint8_t>(p, p + length);
}

}  // namespace

// The caller passes the service, so each fake's calls are counted and faulted under its own name
// while the work is shared.
EFI_STATUS MeasuringFake::get_event_log(Service service, uint32_t format,
                                        EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last,
                                        BOOLEAN *truncated) const {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(service, {format});
  if (call.fail) {
    return call.status;
  }
  const auto found = logs_.find(format);
  if (found == logs_.end() || start == nullptr || last == nullptr || truncated == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  const EventLogAnswer &answer = found->second;
  // On a failure without written_on_failure the caller's three variables keep their old values, so
  // a test can tell whether they were used regardless of the status.
  if (answer.status == EFI_SUCCESS || answer.written_on_failure) {
    *start = answer.start;
    *last = answer.last_entry;
    *truncated = answer.truncated;
  }
  return fw.leave(call, answer.status);
}

EFI_STATUS MeasuringFake::extend(Service service, uint64_t flags, uint64_t data, uint64_t length,
                                 const void *event, uint32_t max_index) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(service, {flags, data, length});
  if (call.fail) {
    return call.status;
  }
  // A zero data address is accepted only together with a zero length, where nothing is read.
  if (event == nullptr || (data == 0 && length != 0)) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  /* EFI_TCG2_EVENT and EFI_CC_EVENT share their layout. */
  const EFI_TCG2_EVENT *head = static_cast<const EFI_TCG2_EVENT *>(event);
  // Size must reach at least to the Event field, so the copy below always holds the complete
  // header. max_index is exclusive: with 24, register 23 passes and 24 is refused.
  if (head->Header.HeaderSize != sizeof(EFI_TCG2_EVENT_HEADER) ||
      head->Header.HeaderVersion != EFI_TCG2_EVENT_HEADER_VERSION ||
      head->Size < offsetof(EFI_TCG2_EVENT, Event) || head->Header.PCRIndex >= max_index) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  const uint8_t *bytes = static_cast<const uint8_t *>(event);
  // Event and data are both copied, so the record stays valid after the caller frees or reuses its
  // buffers. Size counts from the start of the structure, header included. Faulted and rejected
  // calls return earlier and leave no record.
  extends_.push_back({flags, data, length, std::vector<uint8_t>(bytes, bytes + head->Size),
                      copy_of(data, length)});
  return fw.leave(call, EFI_SUCCESS);
}

Tcg2::Tcg2() {
  // Unused takes no arguments and returns nothing, so it needs a cast to fit this slot's full
  // prototype.
  interface_.protocol.GetCapability =
      reinterpret_cast<EFI_TCG2_GET_CAPABILITY>(&Services::Unused);
  interface_.protocol.GetEventLog = &Tcg2::GetEventLog;
  interface_.protocol.HashLogExtendEvent = &Tcg2::HashLogExtendEvent;
  interface_.protocol.SubmitCommand = &Tcg2::SubmitCommand;
  interface_.protocol.GetActivePcrBanks = &Services::Unused;
  interface_.protocol.SetActivePcrBanks = &Services::Unused;
  interface_.protocol.GetResultOfSetActivePcrBanks = &Services::Unused;
  // The address of this object is stored here, which is why the class can't be copied: a copy's
  // owner would still point at the original.
  interface_.owner = this;
}

// Works because protocol is the first member of Interface, so both share one address. self must be
// the pointer that protocol() handed out; a copy of the protocol struct alone has no owner behind
// it.
Tcg2 &Tcg2::of(EFI_TCG2_PROTOCOL *self) { return *reinterpret_cast<Interface *>(self)->owner; }

EFI_STATUS Tcg2::GetEventLog(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                             EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last,
                             BOOLEAN *truncated) {
  return of(self).get_event_log(Service::Tcg2GetEventLog, format, start, last, truncated);
}

EFI_STATUS Tcg2::HashLogExtendEvent(EFI_TCG2_PROTOCOL *self, UINT64 flags,
                                    EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                    EFI_TCG2_EVENT *event) {
  return of(self).extend(Service::Tcg2HashLogExtendEvent, flags, data, length, event, pcr_count);
}

EFI_STATUS Tcg2::SubmitCommand(EFI_TCG2_PROTOCOL *, UINT32, const UINT8 *, UINT32, UINT8 *) {
  // Skips enter/leave, so this call is neither counted nor open to injected faults; the misuse
  // note is its only trace.
  Firmware::current().note_misuse("TCG2 SubmitCommand is not modelled");
  return EFI_UNSUPPORTED;
}

}  // namespace fakefw
