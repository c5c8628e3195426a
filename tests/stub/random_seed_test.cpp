// The random-seed table and the Secure Boot state, against the fake
// firmware's RNG, variables and configuration tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rng.h"
#include "stub_tables.h"
#include "stub/random_seed.h"
#include "stub/secure_boot.h"
#include "services_test.h"

namespace {

using fakefw::Rng;
using fakefw::Service;
using servicetest::concat;
using servicetest::pattern;

// Checks how the stub gathers a random seed into a configuration table, how it fills a buffer from
// the RNG protocol, and how it derives the Secure Boot state from firmware variables. The larger
// tests are tables of rows, each run on a new fake firmware: sources are set up, failures are
// armed, the stub is called once, and then status, console text, logged calls and memory are
// compared with the row. Failures are addressed by call number, so the order of the stub's
// firmware calls is part of what the rows assume. Two file-level variables carry state for a
// replaced GetVariable and are set again by each row that uses it.
constexpr uint32_t variable_attributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const std::u16string seed_variable = u"RandomSeed";
const std::string no_seed =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
const std::string no_memory = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
// Follows no_seed or no_memory when building fails while an earlier table is installed, including
// one too large to be taken over.
const std::string retaining = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

/* A firmware whose GetVariable reports a huge "RandomSeed" to the probe. */
EFI_GET_VARIABLE real_get_variable = nullptr;
// Kept at file level because a firmware service is a plain function pointer and cannot capture the
// row's value.
UINTN huge_seed_claim = 0;
// Stands in for the firmware's GetVariable and lies about one call only, the size probe for a name
// starting with R. Other calls, including the later read of the data, go through to the saved
// function.
EFI_STATUS huge_seed_probe(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                           UINTN *size, VOID *data) {
  if (size != nullptr && *size == 0 && data == nullptr && name[0] == u'R') {
    *size = huge_seed_claim;
    // The status with which GetVariable reports a needed size, so the caller takes the claim as
    // the variable's length.
    return EFI_BUFFER_TOO_SMALL;
  }
  return real_get_variable(name, guid, attributes, size, data);
}
// The real pointer has to be saved before the swap. Calling this twice on one firmware would save
// huge_seed_probe itself, and forwarded calls would then recurse without end.
void claim_huge_seed(fakefw::Firmware &fw, UINTN claim) {
  huge_seed_claim = claim;
  real_get_variable = fw.runtime_services()->GetVariable;
  fw.runtime_services()->GetVariable = &huge_seed_probe;
}

// Narrows a pointer to the 32-bit form in which the fake reports its blocks; a null pointer
// becomes 0.
uint32_t address_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Compares start addresses only, so a pointer into the middle of a block counts as not held.
bool held(const fakefw::Firmware &fw, const void *p) {
  for (const fakefw::PoolBlock &b : fw.holdings().pool) {
    if (b.address == address_of(p)) {
      return true;
    }
  }
  return false;
}

using servicetest::bytes_at;
using servicetest::crlf;

class RandomSeed : public servicetest::ServiceTest {};

// One scenario and its complete expected outcome. The request is the sum of a 4-byte size word, 32
// bytes if there is an RNG, the variable's length, and the previous table's size if that is at
// most 512.
struct SeedCase {
  const char *what;
  std::function<void(fakefw::Firmware &, Rng *)> arrange; /* RNG present when rng is */
  bool rng;
  int variable;      /* bytes of "RandomSeed", -1: none */
  int previous;      /* size word of an earlier table, -1: none */
  EFI_STATUS status;
  uint32_t request;  /* bytes asked of AllocatePool, 0: no allocation */
  // This flag and the next two name the sources whose bytes make up the record, in that order.
  // They are all false in rows that fail.
  bool rng_counts;
  bool variable_counts;
  bool previous_counts; /* taken over, then wiped and freed */
  bool variable_left;   /* "RandomSeed" still in the store */
  std::string messages;
};

// Every row of the seed table's sources and failures, each on a firmware
// of its own: status, messages, what was asked of the pool, the record's
// bytes and the fate of the variable and of a previous table.
TEST(RandomSeedTable, Cases) {
  using FW = fakefw::Firmware;
  const auto none = [](FW &, Rng *) {};
  // The memory is requested before a source is read, so a source that fails later still has its
  // share in the request. With an RNG, 7 variable bytes and a previous table of 20 that is 4 + 32
  // + 7 + 20 = 63; a previous table of 513 adds nothing and leaves 36.
  const std::vector<SeedCase> cases = {
      {"neither RNG nor variable: nothing at all, a previous table not looked at", none, false,
       -1, 16, EFI_NOT_FOUND, 0, false, false, false, false, ""},
      {"RNG alone", none, true, -1, -1, EFI_SUCCESS, 36, true, false, false, false, ""},
      {"RAW unsupported, the default algorithm answers",
       [](FW &, Rng *r) { r->answer(Rng::Algorithm::raw, EFI_UNSUPPORTED); }, true, -1, -1,
       EFI_SUCCESS, 36, true, false, false, false, ""},
      {"RNG failing otherwise is not asked again",
       [](FW &, Rng *r) { r->answer(Rng::Algorithm::raw, EFI_DEVICE_ERROR); }, true, -1, -1,
       EFI_DEVICE_ERROR, 36, false, false, false, false, no_seed},
      {"both algorithms unsupported",
       [](FW &, Rng *r) {
         // With both refused, the status of the second attempt is what the stub returns.
         r->answer(Rng::Algorithm::raw, EFI_UNSUPPORTED);
         r->answer(Rng::Algorithm::firmware_default, EFI_UNSUPPORTED);
       },
       true, -1, -1, EFI_UNSUPPORTED, 36, false, false, false, false, no_seed},
      {"RNG failing, the variable read and deleted: its bytes from offset 4",
       [](FW &, Rng *r) { r->answer(Rng::Algorithm::raw, EFI_DEVICE_ERROR); }, true, 10, -1,
       EFI_SUCCESS, 46, false, true, false, false, ""},
      {"no RNG, the variable alone", none, false, 5, -1, EFI_SUCCESS, 9, false, true, false,
       false, ""},
      {"RNG and variable", none, true, 64, -1, EFI_SUCCESS, 100, true, true, false, false, ""},
      {"the variable's deletion fails: its bytes zeroed and not counted",
       [](FW &fw, Rng *) { fw.refuse_delete(seed_variable, STUB_RANDOM_SEED_TABLE_GUID,
                                            EFI_WRITE_PROTECTED); },
       true, 12, -1, EFI_SUCCESS, 48, true, false, false, true, ""},
      {"the variable's read fails",
       [](FW &fw, Rng *) { fw.fail(Service::GetVariable, 2, EFI_DEVICE_ERROR); }, true, 12, -1,
       EFI_SUCCESS, 48, true, false, false, true, ""},
      {"a previous table of 512 bytes is taken over, wiped and freed", none, true, -1, 512,
       EFI_SUCCESS, 548, true, false, true, false, ""},
      {"one of 513 is left alone and replaced", none, true, -1, 513, EFI_SUCCESS, 36, true,
       false, false, false, ""},
      {"one of size 0 adds nothing and is not freed", none, true, -1, 0, EFI_SUCCESS, 36, true,
       false, false, false, ""},
      {"RNG, variable and previous table in that order", none, true, 7, 20, EFI_SUCCESS, 63,
       true, true, true, false, ""},
      {"RNG and variable both fail, a previous table stays",
       [](FW &fw, Rng *r) {
         // Both sources fail with different statuses, and the later one is returned:
         // EFI_WRITE_PROTECTED from the deletion, not the RNG's EFI_DEVICE_ERROR. The request is 4
         // + 32 + 8 + 16 = 60.
         r->answer(Rng::Algorithm::raw, EFI_DEVICE_ERROR);
         fw.refuse_delete(seed_variable, STUB_RANDOM_SEED_TABLE_GUID, EFI_WRITE_PROTECTED);
       },
       true, 8, 16, EFI_WRITE_PROTECTED, 60, false, false, false, true, no_seed + retaining},
      {"no memory, a previous table stays",
       [](FW &fw, Rng *) { fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); }, true,
       -1, 16, EFI_OUT_OF_RESOURCES, 52, false, false, false, false, no_memory + retaining},
      {"no memory, a previous table too large to take over still stays",
       [](FW &fw, Rng *) { fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); }, true,
       -1, 513, EFI_OUT_OF_RESOURCES, 36, false, false, false, false, no_memory + retaining},
      {"no seed, a previous table too large to take over still stays",
       [](FW &, Rng *r) { r->answer(Rng::Algorithm::raw, EFI_DEVICE_ERROR); }, true, -1, 513,
       EFI_DEVICE_ERROR, 36, false, false, false, false, no_seed + retaining},
      {"no memory, no previous table",
       [](FW &fw, Rng *) { fw.fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); }, true,
       3, -1, EFI_OUT_OF_RESOURCES, 39, false, false, false, true, no_memory},
      {"the table cannot be installed",
       [](FW &fw, Rng *) {
         // The seed itself was good here, yet the previous table must come through intact. It may
         // therefore be wiped and freed only once the new table is installed.
         fw.fail(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
       },
       true, -1, 8, EFI_OUT_OF_RESOURCES, 44, false, false, false, false, no_seed + retaining},
      {"a variable that became empty after the probe gives nothing, and says so",
       [](FW &fw, Rng *) {
         fw.before(Service::GetVariable, [&fw](unsigned nth) {
           // The first GetVariable call is the size probe and the second is the read, so the
           // variable is emptied between them. The request stays at 4 + 6 = 10 bytes, but no seed
           // byte arrives.
           if (nth == 2) {
             fw.set_variable(seed_variable, STUB_RANDOM_SEED_TABLE_GUID, variable_attributes, {});
           }
         });
       },
       false, 6, -1, EFI_NOT_FOUND, 10, false, false, false, false, no_seed},
      // 32 + 0xffffffdc + 4 is exactly 4 GiB.
      {"a probe that claims nearly 4 GiB asks for all of it, not for a wrapped few bytes",
       [](FW &fw, Rng *) { claim_huge_seed(fw, 0xffffffdc); }, true, -1, -1,
       EFI_OUT_OF_RESOURCES, 0xffffffff, false, false, false, false, no_memory},
      // 32 + 0xfffffff0 wraps to 16 in 32 bits: a 20-byte record that the
      // variable's read would overrun.
      {"shares whose sum wraps in 32 bits ask for all of it too",
       [](FW &fw, Rng *) { claim_huge_seed(fw, 0xfffffff0); }, true, -1, 16,
       EFI_OUT_OF_RESOURCES, 0xffffffff, false, false, false, false, no_memory + retaining},
  };

  for (const SeedCase &c : cases) {
    SCOPED_TRACE(c.what);
    stubtest::StubFirmware own(servicetest::small_firmware());
    fakefw::Firmware &fw = own.fw;
    // Declared after the firmware, so it is destroyed before the firmware it refers to.
    std::unique_ptr<Rng> rng = c.rng ? std::make_unique<Rng>(fw) : nullptr;
    // Filled from a different start value than the previous table, so that swapped or misplaced
    // shares show up in the record.
    const std::vector<uint8_t> variable = c.variable >= 0 ? pattern(c.variable, 0x80)
                                                          : std::vector<uint8_t>();
    if (c.variable >= 0) {
      fw.set_variable(seed_variable, STUB_RANDOM_SEED_TABLE_GUID, variable_attributes, variable);
    }
    // Filled by the hook below, since a block's contents have to be captured before it is given
    // back.
    std::vector<uint8_t> previous_at_free, record_at_free;
    stub_random_seed_table *prev = nullptr;
    std::vector<uint8_t> prev_bits, prev_image;
    if (c.previous >= 0) {
      const uint32_t bytes = c.previous < 600 ? c.previous : 600;
      // Taken directly from the fake's pool, outside the logged AllocatePool calls, because the
      // request list checked below must hold the stub's allocation alone.
      prev = static_cast<stub_random_seed_table *>(fw.pool_allocate(EfiACPIReclaimMemory, 4 + bytes));
      prev->size = c.previous;
      prev_bits = pattern(bytes, 0x40);
      std::memcpy(prev->bits, prev_bits.data(), bytes);
      prev_image = bytes_at(address_of(prev), 4 + bytes);
      fw.install_table(STUB_RANDOM_SEED_TABLE_GUID, prev);
    }
    // Runs ahead of each free, while the block is still listed and readable. The previous table is
    // recognised by its address; another block of ACPI reclaim memory can only be the new record.
    fw.before(Service::FreePool, [&](unsigned) {
      for (const fakefw::PoolBlock &b : fw.holdings().pool) {
        if (prev != nullptr && b.address == address_of(prev)) {
          previous_at_free = bytes_at(b.address, b.size);
        } else if (b.type == EfiACPIReclaimMemory) {
          record_at_free = bytes_at(b.address, b.size);
        }
      }
    });
    // Comes last, after the variable and the previous table exist, so that call numbers such as
    // the first AllocatePool or the second GetVariable mean the stub's own calls.
    c.arrange(fw, rng.get());

    EXPECT_EQ(stub_build_random_seed_table(), c.status);
    EXPECT_EQ(fakefw::to_utf8(fw.console_text()), crlf(c.messages));

    std::vector<uint64_t> requests;
    for (const fakefw::Call &call : fw.call_log()) {
      if (call.service == Service::AllocatePool) {
        requests.push_back(call.args[1]);
      }
    }
    // Compares the whole list, so a second allocation would fail the row just as a wrong size
    // would.
    EXPECT_EQ(requests, c.request ? std::vector<uint64_t>{c.request} : std::vector<uint64_t>());
    EXPECT_EQ(fw.variable(seed_variable, STUB_RANDOM_SEED_TABLE_GUID) != nullptr,
              c.variable_left);

    std::vector<uint8_t> rng_bytes;
    // An RNG that was never asked leaves the expected bytes empty. After a refused RAW request the
    // last entry is the one that supplied the seed.
    if (rng && !rng->requests().empty()) {
      for (const Rng::Request &r : rng->requests()) {
        EXPECT_EQ(r.length, 32u);
      }
      rng_bytes = rng->requests().back().bytes;
    }
    const auto *installed =
        static_cast<const stub_random_seed_table *>(fw.find_table(STUB_RANDOM_SEED_TABLE_GUID));
    if (c.status == EFI_SUCCESS) {
      ASSERT_NE(installed, nullptr);
      // The stub has to publish a new record; extending the previous one in place would fail here.
      ASSERT_NE(installed, prev);
      const std::vector<uint8_t> expected =
          concat({c.rng_counts ? rng_bytes : std::vector<uint8_t>(),
                  c.variable_counts ? variable : std::vector<uint8_t>(),
                  c.previous_counts ? prev_bits : std::vector<uint8_t>()});
      EXPECT_EQ(installed->size, expected.size());
      EXPECT_EQ(bytes_at(address_of(installed->bits), installed->size), expected);
      // In these rows 12 variable bytes were reserved but not used: the size word says 32, and the
      // 12 bytes after the seed must not show what was read.
      if (c.variable >= 0 && !c.variable_counts) {
        // The variable's share, behind the counted bytes, is zero.
        EXPECT_EQ(bytes_at(address_of(installed->bits) + installed->size, c.variable),
                  std::vector<uint8_t>(c.variable, 0));
      }
      const fakefw::Holdings h = fw.holdings();
      size_t records = 0;
      // The installed record must be a single live block that keeps its full requested size even
      // when fewer bytes count. ACPI reclaim memory is not handed out as free memory at boot, so
      // the operating system can still read the seed.
      for (const fakefw::PoolBlock &b : h.pool) {
        if (b.address == address_of(installed)) {
          EXPECT_EQ(b.type, EfiACPIReclaimMemory);
          EXPECT_EQ(b.size, c.request);
          records++;
        }
      }
      EXPECT_EQ(records, 1u);
    } else {
      // The previous table, or nothing, is what stays installed.
      EXPECT_EQ(installed, prev);
      // A failed allocation returns EFI_OUT_OF_RESOURCES and leaves no record whose contents could
      // be compared.
      if (c.request != 0 && c.status != EFI_OUT_OF_RESOURCES) {
        // The whole block is expected to be zero, size word included, unlike a previous table,
        // which keeps its size word.
        EXPECT_EQ(record_at_free, std::vector<uint8_t>(c.request, 0)) << "record not wiped";
      }
    }
    if (prev != nullptr) {
      // A table taken over must be gone from the pool; in the other rows it must still be held
      // with each byte unchanged, whether the build failed or the table was merely replaced.
      if (c.previous_counts) {
        EXPECT_FALSE(held(fw, prev));
        std::vector<uint8_t> wiped = prev_image;
        std::fill(wiped.begin() + 4, wiped.end(), 0);
        EXPECT_EQ(previous_at_free, wiped);  // size word kept, seed bytes zeroed
      } else {
        EXPECT_TRUE(held(fw, prev));
        EXPECT_EQ(bytes_at(address_of(prev), prev_image.size()), prev_image);
      }
    }
    if (c.status != EFI_SUCCESS) {
      size_t acpi = 0;
      for (const fakefw::PoolBlock &b : fw.holdings().pool) {
        // Adds one for each ACPI block other than the previous table. Without a previous table the
        // excluded address is 0.
        acpi += b.type == EfiACPIReclaimMemory && b.address != address_of(prev);
      }
      EXPECT_EQ(acpi, 0u) << "a record left allocated";
    }
    EXPECT_TRUE(fw.misuse().empty());
  }
}

// RAW first, then the firmware's own algorithm only after EFI_UNSUPPORTED.
TEST_F(RandomSeed, AlgorithmOrder) {
  Rng rng(fw);
  rng.answer(Rng::Algorithm::raw, EFI_UNSUPPORTED);
  ASSERT_EQ(stub_build_random_seed_table(), EFI_SUCCESS);
  // Exactly two requests: success of the default algorithm ends the attempts.
  ASSERT_EQ(rng.requests().size(), 2u);
  EXPECT_EQ(rng.requests()[0].algorithm, Rng::Algorithm::raw);
  EXPECT_EQ(rng.requests()[1].algorithm, Rng::Algorithm::firmware_default);
}

// Two boots' worth of seeds differ (the fake's RNG does), and each record
// holds exactly what the RNG wrote.
TEST_F(RandomSeed, RngFill) {
  // The first call is made before an RNG exists and must answer EFI_NOT_FOUND; creating the Rng
  // afterwards makes the same call succeed.
  std::vector<uint8_t> out(48, 0);
  EXPECT_EQ(stub_rng_fill(48, out.data()), EFI_NOT_FOUND);
  Rng rng(fw);
  ASSERT_EQ(stub_rng_fill(48, out.data()), EFI_SUCCESS);
  ASSERT_EQ(rng.requests().size(), 1u);
  // Unlike the seed table, a plain fill goes straight to the firmware's default algorithm and does
  // not try RAW.
  EXPECT_EQ(rng.requests()[0].algorithm, Rng::Algorithm::firmware_default);
  EXPECT_EQ(rng.requests()[0].length, 48u);
  EXPECT_EQ(out, rng.requests()[0].bytes);
  // An RNG error is handed to the caller unchanged.
  rng.answer(Rng::Algorithm::firmware_default, EFI_NOT_READY);
  EXPECT_EQ(stub_rng_fill(48, out.data()), EFI_NOT_READY);
}

// Every row of the Secure Boot state, each on a firmware of its own.
TEST(SecureBoot, States) {
  const EFI_GUID mok_guid = {
      0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
  constexpr uint32_t nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // The attributes decide whether MokSBStateRT is believed: the value 1 turns the state to
  // disabled with this set, but not when the variable is non-volatile.
  constexpr uint32_t volatile_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\n";
  const std::string unknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
  using Bytes = std::vector<uint8_t>;
  // The negative numbers are codes for the set helper below and describe how a variable is missing
  // or malformed; they are never stored.
  struct Row {
    const char *what;
    int secure_boot;  /* -1 missing, -2 unreadable, -3 two bytes, -4 empty, else the byte */
    int setup_mode;   /* -1 missing, -3 two bytes */
    int mok;          /* -1 missing, -3 two bytes, -4 empty */
    uint32_t mok_attributes;
    stub_secure_boot_state state;
    // Reads happen in the order SecureBoot, SetupMode, MokSBStateRT. A missing or unreadable
    // SecureBoot stops after 1, SecureBoot 0 or setup mode after 2, and the rest need all 3.
    unsigned reads;
    // Enabled and undetermined each print a line; disabled is silent, whatever the reason for it.
    std::string message;
  };
  // Only a SetupMode of exactly 1 counts as setup mode, while a SecureBoot of 2 still counts as
  // on. With SecureBoot 1, SetupMode 0 and a volatile MokSBStateRT of 1, the third read changes
  // the result to disabled.
  const std::vector<Row> rows = {
      {"SecureBoot missing: no further reads", -1, 1, 1, volatile_rt, stub_sb_disabled, 1, ""},
      {"SecureBoot unreadable", -2, 0, -1, 0, stub_sb_undetermined, 1, unknown},
      {"SecureBoot longer than a byte", -3, 0, -1, 0, stub_sb_undetermined, 1, unknown},
      {"SecureBoot 0 (SetupMode read all the same)", 0, 0, -1, 0, stub_sb_disabled, 2, ""},
      {"SecureBoot 1 in setup mode", 1, 1, -1, 0, stub_sb_disabled, 2, ""},
      {"SecureBoot 2 counts as on", 2, 0, -1, 0, stub_sb_enabled, 3, enabled},
      {"SecureBoot 1, SetupMode missing", 1, -1, -1, 0, stub_sb_enabled, 3, enabled},
      {"SetupMode 2 is not setup mode", 1, 2, -1, 0, stub_sb_enabled, 3, enabled},
      {"an unreadable SetupMode reads as 0", 1, -3, -1, 0, stub_sb_enabled, 3, enabled},
      {"MokSBStateRT 1 and volatile: the first-stage loader turned checks off", 1, 0, 1,
       volatile_rt, stub_sb_disabled, 3, ""},
      {"MokSBStateRT 1 but non-volatile", 1, 0, 1, nv | EFI_VARIABLE_RUNTIME_ACCESS,
       stub_sb_enabled, 3, enabled},
      {"MokSBStateRT 0", 1, 0, 0, volatile_rt, stub_sb_enabled, 3, enabled},
      {"MokSBStateRT longer than a byte", 1, 0, -3, volatile_rt, stub_sb_enabled, 3, enabled},
      // A read that succeeds without writing the byte: a value that was
      // never given counts as on, and never as the first-stage loader
      // turning checks off.
      {"SecureBoot read as empty counts as on", -4, 0, -1, 0, stub_sb_enabled, 3, enabled},
      {"MokSBStateRT read as empty", 1, 0, -4, volatile_rt, stub_sb_enabled, 3, enabled},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    stubtest::StubFirmware own(servicetest::small_firmware());
    fakefw::Firmware &fw = own.fw;
    // Creates nothing for -1, and nothing for -2, which is dealt with separately below. Two bytes
    // make a variable too long for a one-byte read, and an empty one lets the read succeed without
    // delivering a byte.
    const auto set = [&](const char16_t *name, const EFI_GUID &guid, int value, uint32_t attr) {
      if (value >= 0) {
        fw.set_variable(name, guid, attr, Bytes{static_cast<uint8_t>(value)});
      } else if (value == -3) {
        fw.set_variable(name, guid, attr, Bytes{1, 1});
      } else if (value == -4) {
        fw.set_variable(name, guid, attr, Bytes{});
      }
    };
    set(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, row.secure_boot, nv);
    // The variable exists but its read fails. SecureBoot is the first variable read, so failing
    // call 1 hits it and tells this case apart from a missing variable.
    if (row.secure_boot == -2) {
      fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, nv, Bytes{1});
      fw.fail(Service::GetVariable, 1, EFI_DEVICE_ERROR);
    }
    set(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, row.setup_mode, nv);
    set(u"MokSBStateRT", mok_guid, row.mok, row.mok_attributes);
    EXPECT_EQ(stub_read_secure_boot_state(), row.state);
    EXPECT_EQ(fw.calls(Service::GetVariable), row.reads);
    EXPECT_EQ(fakefw::to_utf8(fw.console_text()), crlf(row.message));
    // Every read asks for one byte.
    for (const fakefw::Call &call : fw.call_log()) {
      if (call.service == Service::GetVariable) {
        // The second logged argument is the buffer size passed in. Offering one byte is what turns
        // a longer variable into a failed read instead of a partly used value.
        EXPECT_EQ(call.args[1], 1u);
      }
    }
  }
}

}  // namespace
