/* The random-seed table. Not built yet: no seed is gathered. */
#include "stub/random_seed.h"

extern "C" EFI_STATUS stub_build_random_seed_table(void) { return EFI_NOT_FOUND; }
