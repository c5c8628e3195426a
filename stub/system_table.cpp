/* The stub's read/write data holds the system-table pointer, null in the
 * image (an initialised global, not zero-initialised data: that belongs to
 * the decompressor). */
#include "stub/system_table.h"

extern "C" {
EFI_SYSTEM_TABLE *stub_system_table = nullptr;
}
