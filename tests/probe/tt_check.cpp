#include "checks.h"
#include "report.h"
void check_section_table(const probe_entry_state &, const probe_cpu &) {}
