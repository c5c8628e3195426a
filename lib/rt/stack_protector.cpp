// Stack-protector support for the device-tree library, which is built with
// the stack protector. The guard lives in initialised data: it is read
// before the zero-initialised data is cleared.
#include <stdint.h>

extern "C" {

void boot_halt_buffer_overflow(uint32_t, uint32_t, uint32_t);

// A fixed canary: the decompressor has no entropy source before the
// kernel runs, and the guard only needs to differ from what an overrun
// is likely to write.
uint32_t __stack_chk_guard = 0x5a4f5255;

[[noreturn]] void __stack_chk_fail(void)
{
    boot_halt_buffer_overflow(0, 0, 0);
    for (;;) {
    }
}

}
