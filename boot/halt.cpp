// Every failure of the boot decompressor ends here.
#include "halt.h"

namespace {

void send_text(const char *text)
{
    for (; *text; text++)
        boot_char_out_hook(static_cast<uint8_t>(*text));
}

} // namespace

extern "C" {

void boot_halt_with_message(const char *message)
{
    send_text("\n\n");
    send_text(message);
    send_text("\n\n -- System halted");
    for (;;)
        asm volatile("b .");
}

void boot_halt_division_by_zero(void)
{
    boot_halt_with_message("Attempting division by 0!");
}

void boot_halt_buffer_overflow(uint32_t, uint32_t, uint32_t)
{
    boot_halt_with_message("detected buffer overflow");
}

// The run-time library's division routines call this on a zero divisor.
// The 64-bit twin is defined too, so that the library's own (returning)
// versions are never linked in.
void __aeabi_idiv0(void)
{
    boot_halt_division_by_zero();
}

void __aeabi_ldiv0(void)
{
    boot_halt_division_by_zero();
}

}
