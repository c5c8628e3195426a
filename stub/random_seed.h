/*
 * A random seed for the kernel, from the firmware's RNG, the "RandomSeed"
 * variable and an earlier stage's seed table.
 */
#ifndef ZORUN_STUB_RANDOM_SEED_H
#define ZORUN_STUB_RANDOM_SEED_H

#include <stdint.h>

#include "uefi/uefi.h"

extern "C" {

EFI_STATUS stub_build_random_seed_table(void);

/* size bytes from the firmware's RNG with its default algorithm (not used
 * by the boot flow). */
EFI_STATUS stub_rng_fill(uint32_t size, void *out);
}

#endif
