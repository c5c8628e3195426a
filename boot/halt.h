// Halts of the boot decompressor and its per-character output hook.
#ifndef ZORUN_BOOT_HALT_H
#define ZORUN_BOOT_HALT_H

#include <stdint.h>

extern "C" {

// Sends "\n\n", the message and "\n\n -- System halted" through the hook,
// then spins forever with interrupts as they are (masked).
[[noreturn]] void boot_halt_with_message(const char *message);
[[noreturn]] void boot_halt_division_by_zero(void);
[[noreturn]] void boot_halt_buffer_overflow(uint32_t, uint32_t, uint32_t);

// Called once per byte of every text the decompressor sends. The shipped
// image's hook writes nothing; the diagnostic build writes to semihosting.
void boot_char_out_hook(uint8_t c);

}

#endif
