/* The printer's threshold: read/write data, 7 in the image; only the
 * option parser changes it. */
#include "stub/log.h"

extern "C" {
int32_t stub_log_level = STUB_LOG_LEVEL_DEFAULT;
}
