// The TPM event-log table and the tagged-event measurements, against the
// fake TCG2 and confidential-computing protocols with logs built byte by
// byte.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cc_measurement.h"
#include "event_log.h"
#include "fakefw.h"
#include "stub/system_table.h"
#include "stub/tpm.h"
#include "stub_fixture.h"
#include "stub_tables.h"
#include "tcg2.h"

namespace {

using fakefw::Algorithm;
using fakefw::Bytes;
using fakefw::Digest;
using fakefw::EventLog;
using fakefw::EventLogAnswer;
using fakefw::FinalEvents;
using fakefw::Service;

constexpr uint32_t ev_post_code = 1;
constexpr uint32_t ev_separator = 4;
constexpr uint32_t ev_s_crtm_version = 8;
constexpr uint32_t format_1_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
constexpr uint32_t format_2 = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;

const std::vector<Algorithm> sha1_and_sha256 = {{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}};

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }
std::vector<Digest> both_digests(uint8_t v) {
  return {{TPM_ALG_SHA1, filled(20, v)}, {TPM_ALG_SHA256, filled(32, v)}};
}
std::u16string console(const std::string &ascii) { return fakefw::utf16(ascii.c_str()); }

/* A firmware with both TPM protocols at hand (installed on request). */
struct Env : stubtest::StubFirmware {
  fakefw::Tcg2 tcg2;
  fakefw::CcMeasurement cc;
  EventLog log;
  FinalEvents final_events;

  void install_tcg2() { fw.install_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, tcg2.protocol()); }
  void install_cc() {
    fw.install_protocol(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, cc.protocol());
  }
  EventLogAnswer answer(bool truncated = false) const {
    return {EFI_SUCCESS, log.start(), log.last_entry(), truncated};
  }
  /* A crypto-agile log of a header and three entries, the last one 82
   * bytes (two digests, 10 bytes of data). */
  void build_agile_log() {
    log.append(fakefw::spec_id_event(sha1_and_sha256));
    log.append(fakefw::tcg_pcr_event2(0, ev_s_crtm_version, both_digests(1), filled(7, 0xa1)));
    log.append(fakefw::tcg_pcr_event2(7, ev_separator, both_digests(2), filled(4, 0)));
    log.append(fakefw::tcg_pcr_event2(4, ev_post_code, both_digests(3), filled(10, 0xc3)));
  }
  /* That log served by a TCG2 protocol as its crypto-agile log. */
  void serve_agile_log() {
    install_tcg2();
    build_agile_log();
    tcg2.set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, answer());
  }

  struct Table {
    uint32_t log_size;
    uint32_t final_events_size;
    uint8_t format;
    Bytes log;
    Bytes tail;
    uint32_t block_size;
    uint32_t block_type;
  };
  /* The installed event-log table, read back byte by byte. */
  bool table(Table *t) const {
    const uint8_t *p = static_cast<const uint8_t *>(fw.find_table(STUB_EVENT_LOG_TABLE_GUID));
    if (p == nullptr) {
      return false;
    }
    std::memcpy(&t->log_size, p, 4);
    std::memcpy(&t->final_events_size, p + 4, 4);
    t->format = p[8];
    t->log.assign(p + 9, p + 9 + t->log_size);
    t->tail.assign(p + 9 + t->log_size, p + 12 + t->log_size);
    t->block_size = 0;
    for (const fakefw::PoolBlock &b : fw.holdings().pool) {
      if (b.address == reinterpret_cast<uintptr_t>(p)) {
        t->block_size = b.size;
        t->block_type = b.type;
      }
    }
    return true;
  }
};

/* A fresh firmware for each case; each one's misuse fails the test. */
class Tpm : public ::testing::Test {
 protected:
  Env &fresh() {
    env.reset();
    env = std::make_unique<Env>();
    return *env;
  }
  std::unique_ptr<Env> env;
};

/* The event a measurement must hand over, built from the layout. */
Bytes tagged_event(uint32_t index, uint32_t tag, const std::string &description) {
  Bytes b;
  const uint32_t size = static_cast<uint32_t>(description.size() + 1);
  fakefw::put_u32(b, size + 26);
  fakefw::put_u32(b, 14);
  fakefw::put_u16(b, 1);
  fakefw::put_u32(b, index);
  fakefw::put_u32(b, EV_EVENT_TAG);
  fakefw::put_u32(b, tag);
  fakefw::put_u32(b, size);
  b.insert(b.end(), description.begin(), description.end());
  b.push_back(0);
  return b;
}

// Every failure row: message, status, and nothing left behind.
TEST_F(Tpm, FailureRows) {
  enum Action { save, measure_options, measure_initrd };
  struct Row {
    const char *name;
    std::function<void(Env &)> setup;
    Action action;
    EFI_STATUS status; // of a measurement
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no protocol: no table", [](Env &) {}, save, 0, ""},
      {"no protocol: no measurement", [](Env &) {}, measure_options, EFI_UNSUPPORTED, ""},
      {"TCG2: both logs refused", [](Env &e) { e.install_tcg2(); }, save, 0, ""},
      {"TCG2: crypto-agile log at 0, TPM 1.2 log refused",
       [](Env &e) {
         e.install_tcg2();
         e.tcg2.set_event_log(format_2, {EFI_SUCCESS, 0, 0, false});
         e.tcg2.set_event_log(format_1_2, {EFI_DEVICE_ERROR, 0, 0, false});
       },
       save, 0, ""},
      {"TCG2: no log in either format",
       [](Env &e) {
         e.install_tcg2();
         e.tcg2.set_event_log(format_2, {EFI_SUCCESS, 0, 0, false});
         e.tcg2.set_event_log(format_1_2, {EFI_SUCCESS, 0, 0, false});
       },
       save, 0, ""},
      {"CC: log refused",
       [](Env &e) {
         e.install_cc();
         e.build_agile_log();
         e.fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, e.final_events.table());
       },
       save, 0, ""},
      {"CC: log refused after writing its start",
       [](Env &e) {
         e.install_cc();
         e.build_agile_log();
         e.cc.set_event_log(format_2, {EFI_DEVICE_ERROR, e.log.start(), e.log.last_entry(), false,
                                       true});
       },
       save, 0, ""},
      {"TCG2: TPM 1.2 log refused after writing its start",
       [](Env &e) {
         e.install_tcg2();
         e.log.append(fakefw::tcg_pcr_event(0, ev_s_crtm_version, filled(20, 1), filled(5, 0x55)));
         e.tcg2.set_event_log(format_2, {EFI_SUCCESS, 0, 0, false});
         e.tcg2.set_event_log(format_1_2, {EFI_DEVICE_ERROR, e.log.start(), e.log.last_entry(),
                                           false, true});
       },
       save, 0, ""},
      {"CC: no log",
       [](Env &e) {
         e.install_cc();
         e.cc.set_event_log(format_2, {EFI_SUCCESS, 0, 0, false});
       },
       save, 0, ""},
      {"copy: table refused",
       [](Env &e) {
         e.serve_agile_log();
         e.fw.fail_next(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
       },
       save, 0, "EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
      {"copy: installation refused",
       [](Env &e) {
         e.serve_agile_log();
         e.fw.fail_next(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
       },
       save, 0, ""},
      {"measure: no register for the PCR",
       [](Env &e) {
         e.install_cc();
         e.fw.fail_next(Service::CcMapPcrToMrIndex, EFI_INVALID_PARAMETER);
       },
       measure_options, EFI_INVALID_PARAMETER,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x80000002\r\n"},
      {"measure: event refused",
       [](Env &e) {
         e.install_tcg2();
         e.fw.fail_next(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
       },
       measure_initrd, EFI_OUT_OF_RESOURCES,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n"},
      {"measure: TCG2 extend fails",
       [](Env &e) {
         e.install_tcg2();
         e.fw.fail_next(Service::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR);
       },
       measure_options, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n"},
      {"measure: CC extend fails",
       [](Env &e) {
         e.install_cc();
         e.fw.fail_next(Service::CcHashLogExtendEvent, EFI_DEVICE_ERROR);
       },
       measure_initrd, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n"},
  };
  const uint8_t data[16] = {1, 2, 3};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Env &e = fresh();
    row.setup(e);
    const fakefw::Holdings before = e.fw.holdings();
    if (row.action == save) {
      stub_save_tpm_event_log();
      EXPECT_EQ(e.fw.find_table(STUB_EVENT_LOG_TABLE_GUID), nullptr);
    } else {
      const uint32_t which =
          row.action == measure_options ? STUB_TAGGED_EVENT_LOAD_OPTIONS : STUB_TAGGED_EVENT_INITRD;
      EXPECT_EQ(stub_measure_to_pcr(reinterpret_cast<uintptr_t>(data), sizeof data, which),
                row.status);
      EXPECT_TRUE(e.tcg2.extends().empty());
      EXPECT_TRUE(e.cc.extends().empty());
    }
    EXPECT_EQ(e.fw.console_text(), console(row.message));
    EXPECT_EQ(e.fw.holdings(), before) << "everything given back";
    EXPECT_TRUE(e.fw.misuse().empty()) << e.fw.misuse().front();
  }
}

TEST_F(Tpm, CopiesATpm12Log) {
  // How the firmware answers for the crypto-agile log: not at all, with no
  // log, or with a failure after it wrote where its log would be.
  enum Agile { refused, at_zero, refused_after_writing };
  const char *const agile_names[] = {", crypto-agile log refused", ", crypto-agile log at 0",
                                     ", crypto-agile log refused after writing its start"};
  for (const bool truncated : {false, true}) {
    for (const Agile agile : {refused, at_zero, refused_after_writing}) {
      SCOPED_TRACE(std::string(truncated ? "truncated" : "whole") + agile_names[agile]);
      Env &e = fresh();
      e.install_tcg2();
      e.log.append(fakefw::tcg_pcr_event(0, ev_s_crtm_version, filled(20, 1), filled(5, 0x55)));
      e.log.append(fakefw::tcg_pcr_event(4, ev_separator, filled(20, 2), filled(17, 0x66)));
      e.log.append(fakefw::tcg_pcr_event(7, ev_post_code, filled(20, 3), filled(100, 0x77)));
      if (agile == at_zero) {
        e.tcg2.set_event_log(format_2, {EFI_SUCCESS, 0, 0, false});
      } else if (agile == refused_after_writing) {
        e.tcg2.set_event_log(format_2, {EFI_DEVICE_ERROR, e.log.start(), e.log.last_entry(),
                                        false, true});
      }
      e.tcg2.set_event_log(format_1_2, e.answer(truncated));
      // A final-events table belongs to the crypto-agile log only.
      e.final_events.append(fakefw::tcg_pcr_event2(1, 1, both_digests(9), filled(3, 9)));
      e.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, e.final_events.table());

      stub_save_tpm_event_log();
      Env::Table t;
      ASSERT_TRUE(e.table(&t));
      EXPECT_EQ(t.log_size, (e.log.last_entry() - e.log.start()) + 132);
      EXPECT_EQ(t.log_size, e.log.size());
      EXPECT_EQ(t.log, e.log.bytes());
      EXPECT_EQ(t.format, STUB_EVENT_LOG_FORMAT_TCG_1_2);
      EXPECT_EQ(t.final_events_size, 0u);
      EXPECT_EQ(t.tail, filled(3, 0));
      EXPECT_EQ(t.block_size, t.log_size + 12);
      EXPECT_EQ(t.block_type, static_cast<uint32_t>(EfiACPIReclaimMemory));
      EXPECT_EQ(e.fw.calls(Service::Tcg2GetEventLog), 2u);
      EXPECT_EQ(e.fw.console_text(), u"");
    }
  }
}

TEST_F(Tpm, CopiesACryptoAgileLogWithItsFinalEvents) {
  Env &e = fresh();
  e.install_tcg2();
  e.build_agile_log();
  EXPECT_EQ(e.log.size() - (e.log.last_entry() - e.log.start()), 82u);
  e.tcg2.set_event_log(format_2, e.answer());
  e.tcg2.set_event_log(format_1_2, {EFI_SUCCESS, 1, 1, false}); // never asked for
  const Bytes f1 = fakefw::tcg_pcr_event2(1, ev_post_code, both_digests(4), filled(1, 4));
  const Bytes f2 = fakefw::tcg_pcr_event2(9, EV_EVENT_TAG, both_digests(5), filled(52, 5));
  e.final_events.append(f1);
  e.final_events.append(f2);
  e.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, e.final_events.table());
  FinalEvents other;
  other.append(f2);
  e.fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, other.table());

  stub_save_tpm_event_log();
  Env::Table t;
  ASSERT_TRUE(e.table(&t));
  EXPECT_EQ(t.log_size, e.log.size());
  EXPECT_EQ(t.log, e.log.bytes());
  EXPECT_EQ(t.format, STUB_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(t.final_events_size, f1.size() + f2.size());
  EXPECT_EQ(t.tail, filled(3, 0));
  EXPECT_EQ(t.block_size, t.log_size + 12);
  EXPECT_EQ(e.fw.calls(Service::Tcg2GetEventLog), 1u);
  EXPECT_EQ(e.fw.call_log().back().service, Service::InstallConfigurationTable);
}

TEST_F(Tpm, ConfidentialComputingLog) {
  Env &e = fresh();
  e.install_cc();
  e.build_agile_log();
  e.cc.set_event_log(format_2, e.answer(true));
  const Bytes f = fakefw::tcg_pcr_event2(3, ev_post_code, both_digests(4), filled(2, 4));
  e.final_events.append(f);
  e.fw.install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, e.final_events.table());
  FinalEvents tcg2_final;
  tcg2_final.append(f);
  tcg2_final.append(f);
  e.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg2_final.table());

  stub_save_tpm_event_log();
  Env::Table t;
  ASSERT_TRUE(e.table(&t));
  EXPECT_EQ(t.log, e.log.bytes());
  EXPECT_EQ(t.format, STUB_EVENT_LOG_FORMAT_TCG_2);
  EXPECT_EQ(t.final_events_size, f.size());
  ASSERT_EQ(e.fw.calls(Service::CcGetEventLog), 1u);
  for (const fakefw::Call &c : e.fw.call_log()) {
    if (c.service == Service::CcGetEventLog) {
      EXPECT_EQ(c.args, std::vector<uint64_t>{format_2});
    }
  }
}

// The crypto-agile size of the last entry and of the final events, with
// the header and the entry failing each test in turn.
TEST_F(Tpm, CryptoAgileEntrySizes) {
  using Mutation = std::function<void(Bytes &)>;
  const Mutation none = [](Bytes &) {};
  const uint32_t event_offset = 32; // the header's spec-id data
  struct Case {
    const char *name;
    Mutation header;
    Bytes last;
    bool counts; // false: the entry counts 0 bytes
    bool final_counts;
  };
  const Bytes good = fakefw::tcg_pcr_event2(4, ev_post_code, both_digests(3), filled(10, 3));
  const std::vector<Case> cases = {
      {"both digests", none, good, true, true},
      {"digests in another order", none,
       fakefw::tcg_pcr_event2(4, 1, {{TPM_ALG_SHA256, filled(32, 1)}, {TPM_ALG_SHA1, filled(20, 1)}},
                              filled(3, 3)),
       true, true},
      {"header PCR index 1", [](Bytes &h) { h[0] = 1; }, good, false, false},
      {"header event type not EV_NO_ACTION", [](Bytes &h) { h[4] = 4; }, good, false, false},
      {"header digest not zero", [](Bytes &h) { h[27] = 1; }, good, false, false},
      {"header signature of another version",
       [&](Bytes &h) { h[event_offset + 14] = '2'; }, good, false, false},
      {"header signature without its NUL",
       [&](Bytes &h) { h[event_offset + 15] = ' '; }, good, false, false},
      {"header with no algorithm",
       [&](Bytes &h) { std::memset(h.data() + event_offset + 24, 0, 4); }, good, false, false},
      // The algorithm table (two rows from byte 28 of the event data) lies
      // inside the header's event data, whose size is at byte 28.
      {"header whose algorithm table passes its event data", [](Bytes &h) { h[28] = 35; }, good,
       false, false},
      {"header whose algorithm table ends its event data", [](Bytes &h) { h[28] = 36; }, good,
       true, true},
      {"one digest where the header names two", none,
       fakefw::tcg_pcr_event2(4, 1, {{TPM_ALG_SHA1, filled(20, 1)}}, filled(3, 3)), false, true},
      {"an algorithm the header does not name", none,
       fakefw::tcg_pcr_event2(4, 1, {{TPM_ALG_SHA1, filled(20, 1)}, {0x0c, filled(32, 1)}},
                              filled(3, 3)),
       false, true},
      {"the first row of a repeated id wins",
       [&](Bytes &h) { h[event_offset + 28 + 4] = TPM_ALG_SHA1; },
       fakefw::tcg_pcr_event2(4, 1, {{TPM_ALG_SHA1, filled(20, 1)}, {TPM_ALG_SHA1, filled(20, 2)}},
                              filled(3, 3)),
       true, false},
      {"event type and size 0", none, fakefw::tcg_pcr_event2(4, 0, both_digests(1), {}), false,
       true},
      {"event type 0, size 3", none, fakefw::tcg_pcr_event2(4, 0, both_digests(1), filled(3, 1)),
       true, true},
      {"event size 0, type 5", none, fakefw::tcg_pcr_event2(4, 5, both_digests(1), {}), true,
       true},
  };
  const Bytes f1 = fakefw::tcg_pcr_event2(1, ev_post_code, both_digests(4), filled(1, 4));
  const Bytes f2 = fakefw::tcg_pcr_event2(2, ev_post_code, both_digests(5), filled(6, 5));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Env &e = fresh();
    e.install_tcg2();
    Bytes header = fakefw::spec_id_event(sha1_and_sha256);
    c.header(header);
    e.log.append(header);
    e.log.append(good);
    e.log.append(c.last);
    e.tcg2.set_event_log(format_2, e.answer());
    e.final_events.append(f1);
    e.final_events.append(f2);
    e.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, e.final_events.table());

    stub_save_tpm_event_log();
    Env::Table t;
    ASSERT_TRUE(e.table(&t));
    const uint32_t before_last = static_cast<uint32_t>(e.log.last_entry() - e.log.start());
    EXPECT_EQ(t.log_size, before_last + (c.counts ? c.last.size() : 0));
    EXPECT_EQ(t.log, Bytes(e.log.bytes().begin(), e.log.bytes().begin() + t.log_size));
    EXPECT_EQ(t.final_events_size, c.final_counts ? f1.size() + f2.size() : 0u);
    EXPECT_EQ(t.format, STUB_EVENT_LOG_FORMAT_TCG_2);
  }
}

TEST_F(Tpm, FinalEventCounts) {
  const Bytes f1 = fakefw::tcg_pcr_event2(1, ev_post_code, both_digests(4), filled(1, 4));
  const Bytes f2 = fakefw::tcg_pcr_event2(2, ev_post_code, both_digests(5), filled(6, 5));
  const Bytes empty_entry = fakefw::tcg_pcr_event2(2, 0, both_digests(5), {});
  const struct {
    const char *name;
    std::vector<Bytes> entries;
    uint64_t number;
    uint32_t size;
  } cases[] = {
      {"no events", {}, 0, 0},
      {"entries but a count of 0", {f1, f2}, 0, 0},
      {"the count limits the sum", {f1, f2}, 1, static_cast<uint32_t>(f1.size())},
      {"a negative low word counts nothing", {f1, f2}, 0xffffffffu, 0},
      {"only the low word counts", {f1, f2}, 0x100000001ull, static_cast<uint32_t>(f1.size())},
      {"an entry of 0 bytes ends the sum", {f1, empty_entry, f2}, 3,
       static_cast<uint32_t>(f1.size())},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Env &e = fresh();
    e.serve_agile_log();
    for (const Bytes &b : c.entries) {
      e.final_events.append(b);
    }
    e.final_events.set_number_of_events(c.number);
    e.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, e.final_events.table());
    stub_save_tpm_event_log();
    Env::Table t;
    ASSERT_TRUE(e.table(&t));
    EXPECT_EQ(t.final_events_size, c.size);
  }
}

// The sizes in a log are firmware data, and a log lies inside the 32-bit
// address space: a last entry that lies before the log's start, or whose
// size takes it (or the table) past 4 GiB, leaves the log uncopied, with a
// message; one that ends exactly at 4 GiB is a log like any other.
constexpr uint64_t space_end = uint64_t{1} << 32;

void put_u32_at(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

TEST_F(Tpm, LogsThatDoNotFit) {
  // The TPM 1.2 log: an entry of 32 bytes, then the last one. The
  // crypto-agile log: build_agile_log's, whose last entry holds its
  // EventSize at byte 68.
  const uint32_t agile_event_size_at = 12 + (2 + 20) + (2 + 32);
  struct Row {
    const char *name;
    uint32_t format;
    // The last entry's EventSize, from the log's start and last entry.
    std::function<uint32_t(uint64_t start, uint64_t last)> event_size;
    bool fits;
  };
  const std::vector<Row> rows = {
      {"TPM 1.2: the sum wraps to a small size", format_1_2,
       [](uint64_t s, uint64_t l) { return static_cast<uint32_t>(space_end - 32 - (l - s) + 16); },
       false},
      {"TPM 1.2: EventSize 0xffffffb8, a table of 4 bytes for a log of 4 GiB", format_1_2,
       [](uint64_t, uint64_t) { return 0xffffffb8u; }, false},
      {"TPM 1.2: EventSize 0xfffffff0 wraps the entry's size to 16", format_1_2,
       [](uint64_t, uint64_t) { return 0xfffffff0u; }, false},
      {"TPM 1.2: the last entry ends one byte past 4 GiB", format_1_2,
       [](uint64_t, uint64_t l) { return static_cast<uint32_t>(space_end - l - 32 + 1); }, false},
      {"TPM 1.2: the last entry ends at 4 GiB", format_1_2,
       [](uint64_t, uint64_t l) { return static_cast<uint32_t>(space_end - l - 32); }, true},
      {"crypto-agile: EventSize 0xffffffff wraps the entry's size", format_2,
       [](uint64_t, uint64_t) { return 0xffffffffu; }, false},
      {"crypto-agile: the last entry ends one byte past 4 GiB", format_2,
       [=](uint64_t, uint64_t l) {
         return static_cast<uint32_t>(space_end - (l + agile_event_size_at + 4) + 1);
       },
       false},
      {"crypto-agile: the last entry ends at 4 GiB", format_2,
       [=](uint64_t, uint64_t l) {
         return static_cast<uint32_t>(space_end - (l + agile_event_size_at + 4));
       },
       true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Env &e = fresh();
    e.install_tcg2();
    uint32_t event_size_at;
    if (row.format == format_1_2) {
      e.log.append(fakefw::tcg_pcr_event(0, ev_s_crtm_version, filled(20, 1), {}));
      e.log.append(fakefw::tcg_pcr_event(7, ev_post_code, filled(20, 3), filled(10, 7)));
      event_size_at = 28;
    } else {
      e.build_agile_log();
      event_size_at = agile_event_size_at;
    }
    const uint64_t start = e.log.start();
    const uint64_t last = e.log.last_entry();
    put_u32_at(e.log.bytes().data() + (last - start) + event_size_at, row.event_size(start, last));
    e.tcg2.set_event_log(row.format, {EFI_SUCCESS, start, last, false});
    // A log that fits but has no memory behind it: its table is asked for
    // and refused.
    if (row.fits) {
      e.fw.fail_next(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
    }
    const fakefw::Holdings before = e.fw.holdings();

    stub_save_tpm_event_log();
    EXPECT_EQ(e.fw.find_table(STUB_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(e.fw.holdings(), before);
    std::vector<uint64_t> sizes;
    for (const fakefw::Call &c : e.fw.call_log()) {
      if (c.service == Service::AllocatePool) {
        sizes.push_back(c.args[1]);
      }
    }
    if (row.fits) {
      EXPECT_EQ(sizes, std::vector<uint64_t>{space_end - start + 12});
      EXPECT_EQ(e.fw.console_text(),
                console("EFI stub: ERROR: Unable to allocate memory for event log\r\n"));
    } else {
      EXPECT_TRUE(sizes.empty());
      EXPECT_EQ(e.fw.console_text(),
                console("EFI stub: ERROR: Event log size out of range: not copied\r\n"));
    }
  }
}

// The copy's span and its table's size are bounded too: a last entry before
// the log's start, and a log from address 4 to the end of the space (whose
// table of log size + 12 bytes would not fit in 32 bits).
TEST_F(Tpm, LogSpansThatDoNotFit) {
  const std::string message = "EFI stub: ERROR: Event log size out of range: not copied\r\n";
  // The last entry 80 bytes before the start (the start's entry is the
  // second one): with an EventSize of 96 the 32-bit sum (-80 + 32 + 96) is
  // 48 bytes, which the second entry holds; with 0 it is 4 GiB - 48.
  for (const uint32_t event_size : {96u, 0u}) {
    SCOPED_TRACE("the last entry 80 bytes before the start, EventSize " +
                 std::to_string(event_size));
    Env &e = fresh();
    e.log.append(fakefw::tcg_pcr_event(0, ev_s_crtm_version, filled(20, 1), filled(48, 1)));
    e.log.append(fakefw::tcg_pcr_event(7, ev_post_code, filled(20, 3), filled(20, 7)));
    put_u32_at(e.log.bytes().data() + 28, event_size);
    const fakefw::Holdings before = e.fw.holdings();
    stub_copy_event_log_table(format_1_2, e.log.last_entry(), e.log.start(), 0, nullptr);
    EXPECT_EQ(e.fw.find_table(STUB_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(e.fw.holdings(), before);
    EXPECT_EQ(e.fw.calls(Service::AllocatePool), 0u);
    EXPECT_EQ(e.fw.console_text(), console(message));
  }
  {
    SCOPED_TRACE("a log from address 4 to the end of the space");
    Env &e = fresh();
    e.log.append(fakefw::tcg_pcr_event(7, ev_post_code, filled(20, 3), filled(10, 7)));
    const uint64_t last = e.log.last_entry();
    put_u32_at(e.log.bytes().data() + 28, static_cast<uint32_t>(space_end - last - 32));
    const fakefw::Holdings before = e.fw.holdings();
    stub_copy_event_log_table(format_1_2, 4, last, 0, nullptr);
    EXPECT_EQ(e.fw.find_table(STUB_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(e.fw.holdings(), before);
    EXPECT_EQ(e.fw.calls(Service::AllocatePool), 0u);
    EXPECT_EQ(e.fw.console_text(), console(message));
  }
}

// One page as near 4 GiB as the process can map it (a 32-bit process on a
// 64-bit kernel maps pages up to 0xffffe000): entries in it reach the end
// of the address space with sizes of a few KiB. Nothing above it is mapped.
class TopPage {
 public:
  TopPage() {
    for (uint32_t page = 0xffffd000u; page >= 0xffff0000u; page -= 0x1000) {
      void *p = mmap(reinterpret_cast<void *>(page), 0x1000, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p != MAP_FAILED) {
        page_ = static_cast<uint8_t *>(p);
        return;
      }
    }
  }
  ~TopPage() {
    if (page_ != nullptr) {
      munmap(page_, 0x1000);
    }
  }
  TopPage(const TopPage &) = delete;
  TopPage &operator=(const TopPage &) = delete;
  uint8_t *page() const { return page_; }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(page_); }

 private:
  uint8_t *page_ = nullptr;
};

// Walks that would read past 4 GiB stop before they read: the last entry's
// head, its digests, its EventSize, the header's fixed part and its
// algorithm table are each bounded by the end of the space (every address
// above the top page is unmapped, so a read there would crash).
TEST_F(Tpm, WalksThatReachTheEndOfTheSpace) {
  const TopPage top;
  if (top.page() == nullptr) {
    // Only when the stack's randomised top lies at the very top (about one
    // start in 2,000): then every page there is the stack's.
    GTEST_SKIP() << "no page free in the top 64 KiB of the address space";
  }
  const std::string out_of_range = "EFI stub: ERROR: Event log size out of range: not copied\r\n";
  // A crypto-agile entry's head and first algorithm id at p.
  const auto entry_head = [](uint8_t *p, uint32_t digests, uint16_t first_id) {
    Bytes b;
    fakefw::put_u32(b, 0);
    fakefw::put_u32(b, ev_post_code);
    fakefw::put_u32(b, digests);
    fakefw::put_u16(b, first_id);
    std::memcpy(p, b.data(), b.size());
  };
  const uint64_t p = top.address();
  struct Case {
    const char *name;
    uint32_t format;
    std::vector<Algorithm> algorithms; // of the header at the log's start
    uint64_t last;
    std::function<void()> place;       // what lies in the top page
  };
  const std::vector<Case> cases = {
      {"TPM 1.2: the last entry's head passes 4 GiB", format_1_2, {}, 0xfffffff0u, [] {}},
      {"crypto-agile: the last entry's head passes 4 GiB", format_2, sha1_and_sha256, 0xfffffff8u,
       [] {}},
      {"crypto-agile: its first digest takes the walk past 4 GiB", format_2,
       {{1, 0xffff}, {2, 4}}, p, [&] { entry_head(top.page(), 2, 1); }},
      {"crypto-agile: its EventSize would pass 4 GiB", format_2,
       {{1, static_cast<uint16_t>(space_end - 2 - p - 14)}}, p,
       [&] { entry_head(top.page(), 1, 1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Env &e = fresh();
    if (c.format == format_2) {
      e.log.append(fakefw::spec_id_event(c.algorithms));
    }
    e.log.append(fakefw::tcg_pcr_event(7, ev_post_code, filled(20, 3), filled(10, 7)));
    c.place();
    stub_copy_event_log_table(c.format, e.log.start(), c.last, 0, nullptr);
    EXPECT_EQ(e.fw.find_table(STUB_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_EQ(e.fw.calls(Service::AllocatePool), 0u);
    EXPECT_EQ(e.fw.console_text(), console(out_of_range));
  }

  // A header whose fixed part passes 4 GiB is no header: the log starting
  // there has no entries that count.
  {
    SCOPED_TRACE("a header whose fixed part passes 4 GiB");
    Env &e = fresh();
    stub_copy_event_log_table(format_2, 0xffffffe0u, 0xffffffe0u, 0, nullptr);
    Env::Table t;
    ASSERT_TRUE(e.table(&t));
    EXPECT_EQ(t.log_size, 0u);
    EXPECT_EQ(t.format, STUB_EVENT_LOG_FORMAT_TCG_2);
  }
  // Nor is one whose algorithm table would pass 4 GiB, whatever its event
  // data's size says: a final event naming that many digests counts 0.
  {
    SCOPED_TRACE("a header whose algorithm table passes 4 GiB");
    Env &e = fresh();
    Bytes header = fakefw::spec_id_event({});
    const uint32_t algorithms = static_cast<uint32_t>((space_end - (p + 60)) / 4 + 1);
    put_u32_at(header.data() + 28, 0xffffffffu);
    put_u32_at(header.data() + 56, algorithms);
    std::memcpy(top.page(), header.data(), 60);
    Bytes entry;
    fakefw::put_u32(entry, 0);
    fakefw::put_u32(entry, ev_post_code);
    fakefw::put_u32(entry, algorithms);
    fakefw::put_u16(entry, 0x1234); // in no row: the whole table would be searched
    fakefw::put_u32(entry, 0);
    e.final_events.append(entry);
    stub_copy_event_log_table(format_2, p, 0, 0, e.final_events.table());
    Env::Table t;
    ASSERT_TRUE(e.table(&t));
    EXPECT_EQ(t.log_size, 0u);
    EXPECT_EQ(t.final_events_size, 0u);
  }
}

// A final event whose size wraps or takes it past 4 GiB ends the sum, as an
// entry of 0 bytes does; one that ends at 4 GiB counts. The log is copied.
TEST_F(Tpm, FinalEventsThatDoNotFit) {
  const Bytes f1 = fakefw::tcg_pcr_event2(1, ev_post_code, both_digests(4), filled(1, 4));
  const Bytes f2 = fakefw::tcg_pcr_event2(2, ev_post_code, both_digests(5), filled(6, 5));
  const uint32_t event_size_at = 12 + (2 + 20) + (2 + 32);
  const struct {
    const char *name;
    // f2's EventSize, from its address.
    std::function<uint32_t(uint64_t)> event_size;
    bool counts;
  } cases[] = {
      {"EventSize 0xffffffff", [](uint64_t) { return 0xffffffffu; }, false},
      {"one byte past 4 GiB",
       [=](uint64_t f) { return static_cast<uint32_t>(space_end - (f + event_size_at + 4) + 1); },
       false},
      {"at 4 GiB",
       [=](uint64_t f) { return static_cast<uint32_t>(space_end - (f + event_size_at + 4)); },
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Env &e = fresh();
    e.serve_agile_log();
    e.final_events.append(f1);
    e.final_events.append(f2);
    e.final_events.append(f1); // never reached: the sum ends at f2
    e.final_events.set_number_of_events(c.counts ? 2 : 3);
    uint8_t *table = static_cast<uint8_t *>(e.final_events.table());
    const uint64_t f2_at = reinterpret_cast<uintptr_t>(table) + 16 + f1.size();
    put_u32_at(table + 16 + f1.size() + event_size_at, c.event_size(f2_at));
    e.fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table);

    stub_save_tpm_event_log();
    Env::Table t;
    ASSERT_TRUE(e.table(&t));
    EXPECT_EQ(t.log, e.log.bytes());
    EXPECT_EQ(t.final_events_size,
              c.counts ? static_cast<uint32_t>(space_end - reinterpret_cast<uintptr_t>(table) - 16)
                       : f1.size());
    EXPECT_EQ(e.fw.console_text(), u"");
  }
}

// A log whose last entry is reported at 0 has no entries: a 12-byte table.
TEST_F(Tpm, LastEntryZeroGivesAnEmptyLog) {
  for (const uint32_t format : {format_1_2, format_2}) {
    SCOPED_TRACE(format);
    Env &e = fresh();
    e.install_tcg2();
    e.build_agile_log();
    if (format == format_1_2) {
      e.tcg2.set_event_log(format_2, {EFI_NOT_FOUND, 0, 0, false});
    }
    e.tcg2.set_event_log(format, {EFI_SUCCESS, e.log.start(), 0, false});
    stub_save_tpm_event_log();
    Env::Table t;
    ASSERT_TRUE(e.table(&t));
    EXPECT_EQ(t.log_size, 0u);
    EXPECT_EQ(t.final_events_size, 0u);
    EXPECT_EQ(t.format, format);
    EXPECT_EQ(t.block_size, 12u);
    EXPECT_EQ(t.tail, filled(3, 0));
  }
}

TEST_F(Tpm, TaggedEventRows) {
  const struct {
    uint32_t pcr, tag, size;
    const char *description;
  } rows[] = {{9, 0x8f3b22ec, 13, "Zorun initrd"}, {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"}};
  for (uint32_t i = 0; i < 2; i++) {
    const stub_tagged_event &row = stub_tagged_event_table[i];
    EXPECT_EQ(row.pcr_index, rows[i].pcr);
    EXPECT_EQ(row.tag_id, rows[i].tag);
    EXPECT_EQ(row.description_size, rows[i].size);
    char expected[52] = {};
    std::strcpy(expected, rows[i].description);
    EXPECT_EQ(std::memcmp(row.description, expected, sizeof expected), 0);
  }
}

TEST_F(Tpm, MeasuresTaggedEventsThroughTcg2) {
  Env &e = fresh();
  e.install_tcg2();
  e.install_cc(); // present too, but TCG2 comes first
  const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
  const fakefw::Holdings before = e.fw.holdings();
  EXPECT_EQ(stub_measure_to_pcr(reinterpret_cast<uintptr_t>(data), sizeof data,
                                STUB_TAGGED_EVENT_LOAD_OPTIONS),
            EFI_SUCCESS);
  EXPECT_EQ(stub_measure_to_pcr(reinterpret_cast<uintptr_t>(data), 3, STUB_TAGGED_EVENT_INITRD),
            EFI_SUCCESS);
  EXPECT_EQ(e.fw.holdings(), before) << "events freed";
  EXPECT_EQ(e.fw.console_text(), u"");
  EXPECT_TRUE(e.cc.extends().empty());
  EXPECT_EQ(e.fw.calls(Service::CcMapPcrToMrIndex), 0u);

  ASSERT_EQ(e.tcg2.extends().size(), 2u);
  const fakefw::Extend &options = e.tcg2.extends()[0];
  EXPECT_EQ(options.flags, 0u);
  EXPECT_EQ(options.data, reinterpret_cast<uintptr_t>(data));
  EXPECT_EQ(options.length, sizeof data);
  EXPECT_EQ(options.data_bytes, Bytes(data, data + sizeof data));
  EXPECT_EQ(options.event.size(), 52u);
  EXPECT_EQ(options.event, tagged_event(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  const fakefw::Extend &initrd = e.tcg2.extends()[1];
  EXPECT_EQ(initrd.length, 3u);
  EXPECT_EQ(initrd.event.size(), 39u);
  EXPECT_EQ(initrd.event, tagged_event(9, 0x8f3b22ec, "Zorun initrd"));

  // Exactly the event's size, as loader data.
  std::vector<uint64_t> sizes;
  for (const fakefw::Call &c : e.fw.call_log()) {
    if (c.service == Service::AllocatePool) {
      EXPECT_EQ(c.args[0], static_cast<uint64_t>(EfiLoaderData));
      sizes.push_back(c.args[1]);
    }
  }
  EXPECT_EQ(sizes, (std::vector<uint64_t>{52, 39}));
}

// On confidential-computing firmware the event names the measurement
// register that the firmware maps PCR 9 to.
TEST_F(Tpm, MeasuresIntoTheRegisterThatPcr9MapsTo) {
  for (const uint32_t mr : {3u, 2u}) {
    SCOPED_TRACE(mr);
    Env &e = fresh();
    e.install_cc();
    if (mr != 3) {
      e.cc.map_pcr(9, mr);
    }
    const uint8_t data[4] = {9, 9, 9, 9};
    EXPECT_EQ(stub_measure_to_pcr(reinterpret_cast<uintptr_t>(data), sizeof data,
                                  STUB_TAGGED_EVENT_LOAD_OPTIONS),
              EFI_SUCCESS);
    ASSERT_EQ(e.cc.extends().size(), 1u);
    EXPECT_EQ(e.cc.extends()[0].event, tagged_event(mr, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
    EXPECT_EQ(e.cc.extends()[0].data_bytes, Bytes(data, data + 4));
    ASSERT_EQ(e.fw.calls(Service::CcMapPcrToMrIndex), 1u);
    for (const fakefw::Call &c : e.fw.call_log()) {
      if (c.service == Service::CcMapPcrToMrIndex) {
        EXPECT_EQ(c.args, std::vector<uint64_t>{9});
      }
    }
    EXPECT_EQ(e.fw.pool_blocks_held(), 0u);
  }
}

// Nothing is cached: each call locates the protocols again.
TEST_F(Tpm, ProtocolsAreLocatedAtEveryCall) {
  Env &e = fresh();
  EFI_HANDLE handle = e.fw.new_handle();
  e.fw.install_protocol(handle, EFI_TCG2_PROTOCOL_GUID, e.tcg2.protocol());
  const uint8_t data[1] = {0};
  const uint32_t address = reinterpret_cast<uintptr_t>(data);
  EXPECT_EQ(stub_measure_to_pcr(address, 1, STUB_TAGGED_EVENT_INITRD), EFI_SUCCESS);
  e.fw.remove_protocol(handle, EFI_TCG2_PROTOCOL_GUID);
  EXPECT_EQ(stub_measure_to_pcr(address, 1, STUB_TAGGED_EVENT_INITRD), EFI_UNSUPPORTED);
  e.install_cc();
  EXPECT_EQ(stub_measure_to_pcr(address, 1, STUB_TAGGED_EVENT_INITRD), EFI_SUCCESS);
  EXPECT_EQ(e.tcg2.extends().size(), 1u);
  EXPECT_EQ(e.cc.extends().size(), 1u);
  EXPECT_EQ(e.fw.calls(Service::LocateProtocol), 5u);
  EXPECT_EQ(e.fw.console_text(), u"");
}

}  // namespace
