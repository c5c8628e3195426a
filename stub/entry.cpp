// PE/COFF entry point of the image as a UEFI application.
//
// The UEFI road is not built yet: the entry refuses at once, so firmware
// moves on to its next boot option instead of running a half-built stub.
#include <stdint.h>

extern "C" void rt_fdt_stack_guard_set(void);

namespace {
constexpr uint32_t efi_unsupported = 0x80000003u;
}

extern "C" uint32_t stub_image_entry(void *image_handle, void *system_table)
{
    (void)image_handle;
    (void)system_table;
    // The device-tree library reads its stack canary through a word that
    // must hold the guard's running address before the library first runs;
    // the whole stub runs before anything adjusts the image's addresses.
    rt_fdt_stack_guard_set();
    return efi_unsupported;
}
