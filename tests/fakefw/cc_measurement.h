/*
 * The fake EFI_CC_MEASUREMENT_PROTOCOL: the TCG2 fake's logs and extends,
 * over measurement registers that PCRs map to (MapPcrToMrIndex). Calls are
 * counted and take faults under Service::Cc...
 *
 *   fakefw::CcMeasurement cc;
 *   fw.install_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, cc.protocol());
 */
#ifndef ZORUN_TESTS_FAKEFW_CC_MEASUREMENT_H
#define ZORUN_TESTS_FAKEFW_CC_MEASUREMENT_H

#include <cstdint>
#include <map>

#include "tcg2.h"
#include "uefi/uefi.h"

namespace fakefw {

class CcMeasurement : public MeasuringFake {
 public:
  /* Measurement registers as a TDX-like firmware has them: MR 0 holds the
   * firmware's own measurement, PCR 0 maps to MR 1, PCRs 1-7 to MR 2 and
   * PCRs 8-15 to MR 3; other PCRs have no register. */
  static constexpr uint32_t mr_count = 5;

  CcMeasurement();
  CcMeasurement(const CcMeasurement &) = delete;
  CcMeasurement &operator=(const CcMeasurement &) = delete;
  EFI_CC_MEASUREMENT_PROTOCOL *protocol() { return &interface_.protocol; }
  void map_pcr(uint32_t pcr, uint32_t mr) { mr_index_[pcr] = mr; }

 private:
  struct Interface {
    EFI_CC_MEASUREMENT_PROTOCOL protocol;
    CcMeasurement *owner;
  };
  static CcMeasurement &of(EFI_CC_MEASUREMENT_PROTOCOL *self);
  static EFI_STATUS GetEventLog(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last,
                                BOOLEAN *truncated);
  static EFI_STATUS HashLogExtendEvent(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags,
                                       EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                       EFI_CC_EVENT *event);
  static EFI_STATUS MapPcrToMrIndex(EFI_CC_MEASUREMENT_PROTOCOL *self, TCG_PCRINDEX pcr,
                                    EFI_CC_MR_INDEX *mr);
  Interface interface_;
  std::map<uint32_t, uint32_t> mr_index_;
};

}  // namespace fakefw

#endif
