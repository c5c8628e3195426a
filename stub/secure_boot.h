/* Whether UEFI Secure Boot is in force, from the firmware's variables. */
#ifndef ZORUN_STUB_SECURE_BOOT_H
#define ZORUN_STUB_SECURE_BOOT_H

#include <stdint.h>

enum stub_secure_boot_state : uint32_t {
  stub_sb_undetermined = 1,
  stub_sb_disabled = 2,
  stub_sb_enabled = 3,
};

extern "C" stub_secure_boot_state stub_read_secure_boot_state(void);

#endif
