// The stub's option settings and message level as the image holds them,
// for host programs that run the option parser again and again in one
// process (the host tests, the command-line fuzzer).
#ifndef ZORUN_TESTS_STUB_OPTION_SETTINGS_H
#define ZORUN_TESTS_STUB_OPTION_SETTINGS_H

#include "stub/log.h"
#include "stub/options.h"

namespace stubtest {

inline void reset_option_settings() {
  stub_log_level = STUB_LOG_LEVEL_DEFAULT;
  stub_opt_nokaslr = 1;
  stub_opt_noinitrd = 0;
  stub_opt_nochunk = 0;
  stub_opt_novamap = 0;
  stub_opt_disable_pci_dma = 0;
  stub_opt_flag0 = 0;
}

}  // namespace stubtest

#endif
