// The diagnostic build's character hook: each byte goes to the debugger or
// emulator through the semihosting WRITEC call, so tests can see the
// progress and halt texts. Nothing else differs from the shipped image.
#include "halt.h"

namespace {
constexpr uint32_t semihosting_writec = 0x03;
}

extern "C" void boot_char_out_hook(uint8_t c)
{
    register uint32_t op asm("r0") = semihosting_writec;
    register const uint8_t *arg asm("r1") = &c;
    asm volatile("svc #0x123456" : "+r"(op) : "r"(arg) : "memory", "lr");
}
