// PE/COFF entry point of the image as a UEFI application.
//
// The UEFI road is not built yet: the entry refuses at once, so firmware
// moves on to its next boot option instead of running a half-built stub.
#include <stdint.h>

namespace {
constexpr uint32_t efi_unsupported = 0x80000003u;
}

extern "C" uint32_t stub_image_entry(void *image_handle, void *system_table)
{
    (void)image_handle;
    (void)system_table;
    return efi_unsupported;
}
