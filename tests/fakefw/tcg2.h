/*
 * The fake EFI_TCG2_PROTOCOL, and what it shares with the fake
 * confidential-computing protocol (cc_measurement.h): both serve the event
 * logs a test gives them (built with event_log.h) and record every
 * HashLogExtendEvent call that reaches them, with a copy of the event and
 * of the data they were asked to hash. Calls are counted and
 * take injected faults through Firmware::enter/leave (Service::Tcg2...).
 *
 * A test creates one and installs it:
 *   fakefw::Tcg2 tpm;
 *   fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, tpm.protocol());
 */
#ifndef ZORUN_TESTS_FAKEFW_TCG2_H
#define ZORUN_TESTS_FAKEFW_TCG2_H

#include <cstdint>
#include <map>
#include <vector>

#include "fakefw.h"

namespace fakefw {

/* What GetEventLog answers for one log format. Outputs are written on
 * success, and on a failure only when the answer says so (firmware that
 * fills them in before it fails). */
struct EventLogAnswer {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t start = 0;
  uint64_t last_entry = 0;
  bool truncated = false;
  bool written_on_failure = false;
};

/* One HashLogExtendEvent call that the fake accepted. */
struct Extend {
  uint64_t flags;
  uint64_t data;
  uint64_t length;
  std::vector<uint8_t> event;      /* the event's Size bytes */
  std::vector<uint8_t> data_bytes; /* what it was asked to hash */
};

/* Shared by both fakes: the logs by format and the extends, and the two
 * protocol functions' work, counted and open to faults under the service
 * each fake names. */
class MeasuringFake {
 public:
  /* A format without an answer gets EFI_INVALID_PARAMETER. */
  void set_event_log(uint32_t format, const EventLogAnswer &answer) { logs_[format] = answer; }
  const std::vector<Extend> &extends() const { return extends_; }

 protected:
  EFI_STATUS get_event_log(Service service, uint32_t format, EFI_PHYSICAL_ADDRESS *start,
                           EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) const;
  /* Checks the event's header as firmware does (sizes, version, a register
   * index below max_index) and records it. */
  EFI_STATUS extend(Service service, uint64_t flags, uint64_t data, uint64_t length,
                    const void *event, uint32_t max_index);

 private:
  std::map<uint32_t, EventLogAnswer> logs_;
  std::vector<Extend> extends_;
};

class Tcg2 : public MeasuringFake {
 public:
  static constexpr uint32_t pcr_count = 24;

  Tcg2();
  Tcg2(const Tcg2 &) = delete;
  Tcg2 &operator=(const Tcg2 &) = delete;
  EFI_TCG2_PROTOCOL *protocol() { return &interface_.protocol; }

 private:
  struct Interface {
    EFI_TCG2_PROTOCOL protocol; /* first: the firmware's This */
    Tcg2 *owner;
  };
  static Tcg2 &of(EFI_TCG2_PROTOCOL *self);
  static EFI_STATUS GetEventLog(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last,
                                BOOLEAN *truncated);
  static EFI_STATUS HashLogExtendEvent(EFI_TCG2_PROTOCOL *self, UINT64 flags,
                                       EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                       EFI_TCG2_EVENT *event);
  static EFI_STATUS SubmitCommand(EFI_TCG2_PROTOCOL *self, UINT32 input_size, const UINT8 *input,
                                  UINT32 output_size, UINT8 *output);
  Interface interface_;
};

}  // namespace fakefw

#endif
