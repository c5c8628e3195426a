// The shipped image's character hook: the decompressor has no console, so
// its progress and halt texts go nowhere.
#include "halt.h"

extern "C" void boot_char_out_hook(uint8_t)
{
}
