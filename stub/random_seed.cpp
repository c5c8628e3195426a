/*
 * The random-seed table: 32 bytes from the firmware's RNG, the value of
 * the "RandomSeed" variable (read once and deleted, so that no seed is
 * used twice) and the seed an earlier stage left under the same GUID, in
 * that order, behind a size word.
 */
#include "stub/random_seed.h"

#include <string.h>

#include "stub/log.h"
#include "stub/memory.h"
#include "stub/system_table.h"

namespace {

// Builds one seed table in a single allocation: measure each source, allocate for the largest
// total, then append only what was really obtained. The counter of gathered bytes is both the next
// write position and the final size, so a failed source leaves no gap. The previous table stays
// installed until its replacement is in place, and unused seed bytes are wiped before their memory
// is freed.
constexpr uint32_t rng_seed_bytes = 32;
constexpr char16_t random_seed_name[] = u"RandomSeed";

const CHAR16 *variable_name() { return reinterpret_cast<const CHAR16 *>(random_seed_name); }

// Called on failure paths only, where the previous table is still installed and intact.
void report_no_seed(const stub_random_seed_table *previous) {
  if (previous != nullptr) {
    stub_log(STUB_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
  }
}

}  // namespace

extern "C" EFI_STATUS stub_build_random_seed_table(void) {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  EFI_RUNTIME_SERVICES *rt = stub_runtime_services();

  EFI_RNG_PROTOCOL *rng = nullptr;
  const EFI_STATUS located =
      bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&rng));
  const uint32_t rng_share = located == EFI_SUCCESS ? rng_seed_bytes : 0;

  UINTN variable_share = 0;
  // Size query: a missing variable leaves the share at 0.
  rt->GetVariable(variable_name(), &STUB_RANDOM_SEED_TABLE_GUID, nullptr, &variable_share,
                  nullptr);
  if (rng_share == 0 && variable_share == 0) {
    // The RNG lookup must have failed here, so this is an error status. A previous seed alone is
    // not rebuilt.
    return located;
  }

  stub_random_seed_table *previous =
      static_cast<stub_random_seed_table *>(stub_find_config_table(STUB_RANDOM_SEED_TABLE_GUID));
  uint32_t previous_share = 0;
  // A larger table counts as no share: it is neither copied nor freed.
  if (previous != nullptr && previous->size <= STUB_RANDOM_SEED_MAX_PREVIOUS) {
    previous_share = previous->size;
  }

  /* The shares are summed without wrapping: a variable that claims nearly
   * 4 GiB asks for more than any pool holds instead of for a few bytes. */
  const uint64_t needed = uint64_t{rng_share} + variable_share + previous_share +
                          offsetof(stub_random_seed_table, bits);
  const uint32_t request = needed > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(needed);
  stub_random_seed_table *seed = nullptr;
  EFI_STATUS status =
      bs->AllocatePool(EfiACPIReclaimMemory, request, reinterpret_cast<VOID **>(&seed));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    report_no_seed(previous);
    return status;
  }

  uint32_t counted = 0;
  if (rng_share != 0) {
    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_bytes, seed->bits);
    // Only a missing raw algorithm leads to the firmware's default one; after another error
    // counted stays 0 and the variable's bytes start at bits[0].
    if (status == EFI_UNSUPPORTED) {
      status = rng->GetRNG(rng, nullptr, rng_seed_bytes, seed->bits);
    }
    if (status == EFI_SUCCESS) {
      counted = rng_seed_bytes;
    }
  }

  if (variable_share != 0) {
    UINTN read = variable_share;
    status = rt->GetVariable(variable_name(), &STUB_RANDOM_SEED_TABLE_GUID, nullptr, &read,
                             seed->bits + counted);
    if (status == EFI_SUCCESS) {
      // Size 0 deletes the variable. If that fails, the bytes just read are dropped, as the next
      // boot could read them again.
      status = rt->SetVariable(variable_name(), &STUB_RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
    }
    if (status == EFI_SUCCESS) {
      counted += read < variable_share ? read : variable_share;
    } else {
      // Clears the full share, since a failed step may have left seed bytes there; the previous
      // seed may cover only part of it.
      memset(seed->bits + counted, 0, variable_share);
    }
  }

  // Fresh bytes from the RNG or the variable are required; a failed variable does not discard a
  // good RNG share.
  if (counted != 0) {
    if (previous_share != 0) {
      memcpy(seed->bits + counted, previous->bits, previous_share);
      counted += previous_share;
    }
    seed->size = counted;
    status = bs->InstallConfigurationTable(&STUB_RANDOM_SEED_TABLE_GUID, seed);
    if (status == EFI_SUCCESS) {
      if (previous_share != 0) {
        // Wiped only now that the new table has replaced it; a failed install must leave the old
        // seed usable.
        memset(previous->bits, 0, previous_share);
        bs->FreePool(previous);
      }
      return EFI_SUCCESS;
    }
  } else if (status == EFI_SUCCESS) {
    /* A variable that read as empty gave nothing either. */
    status = EFI_NOT_FOUND;
  }

  // The whole allocation is cleared, because FreePool does not promise to erase it.
  memset(seed, 0, request);
  bs->FreePool(seed);
  stub_log(STUB_LOG_WARNING
           "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  report_no_seed(previous);
  return status;
}

extern "C" EFI_STATUS stub_rng_fill(uint32_t size, void *out) {
  EFI_RNG_PROTOCOL *rng = nullptr;
  const EFI_STATUS status = stub_boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                                                 reinterpret_cast<VOID **>(&rng));
  if (status != EFI_SUCCESS) {
    return status;
  }
  // Without an RNG protocol the lookup's status is returned above and out is left untouched.
  return rng->GetRNG(rng, nullptr, size, static_cast<UINT8 *>(out));
}
