/* The Secure Boot state. Not built yet: the state is never known, so no
 * file from the command line is trusted. */
#include "stub/secure_boot.h"

extern "C" stub_secure_boot_state stub_read_secure_boot_state(void) {
  return stub_sb_undetermined;
}
