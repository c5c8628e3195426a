/* The fake confidential-computing measurement protocol. */
#include "cc_measurement.h"

#include "fakefw.h"
#include "services.h"

namespace fakefw {

// Fills the function table that callers reach through protocol(), and the owner pointer that leads
// from a bare protocol pointer back to this object.
CcMeasurement::CcMeasurement() {
  interface_.protocol.GetCapability = &Services::Unused;
  interface_.protocol.GetEventLog = &CcMeasurement::GetEventLog;
  interface_.protocol.HashLogExtendEvent = &CcMeasurement::HashLogExtendEvent;
  interface_.protocol.MapPcrToMrIndex = &CcMeasurement::MapPcrToMrIndex;
  interface_.owner = this;
  mr_index_[0] = 1;
  for (uint32_t pcr = 1; pcr <= 7; pcr++) {
    mr_index_[pcr] = 2;
  }
  for (uint32_t pcr = 8; pcr <= 15; pcr++) {
    mr_index_[pcr] = 3;
  }
}

// The cast holds because protocol is the first member of Interface, so both share one address.
// That member must stay first, and self must come from protocol().
CcMeasurement &CcMeasurement::of(EFI_CC_MEASUREMENT_PROTOCOL *self) {
  return *reinterpret_cast<Interface *>(self)->owner;
}

EFI_STATUS CcMeasurement::GetEventLog(EFI_CC_MEASUREMENT_PROTOCOL *self,
                                      EFI_CC_EVENT_LOG_FORMAT format,
                                      EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last,
                                      BOOLEAN *truncated) {
  return of(self).get_event_log(Service::CcGetEventLog, format, start, last, truncated);
}

EFI_STATUS CcMeasurement::HashLogExtendEvent(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags,
                                             EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                             EFI_CC_EVENT *event) {
  return of(self).extend(Service::CcHashLogExtendEvent, flags, data, length, event, mr_count);
}

EFI_STATUS CcMeasurement::MapPcrToMrIndex(EFI_CC_MEASUREMENT_PROTOCOL *self, TCG_PCRINDEX pcr,
                                          EFI_CC_MR_INDEX *mr) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::CcMapPcrToMrIndex, {pcr});
  // An injected fault is returned before the arguments are looked at, so it wins over
  // EFI_INVALID_PARAMETER.
  if (call.fail) {
    return call.status;
  }
  const CcMeasurement &cc = of(self);
  // Looks up with find, since operator[] would add a missing PCR with register 0. PCR 16 is thus
  // refused unless map_pcr has added it.
  const auto found = cc.mr_index_.find(pcr);
  if (mr == nullptr || found == cc.mr_index_.end()) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  *mr = found->second;
  return fw.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
