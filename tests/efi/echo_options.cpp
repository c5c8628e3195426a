// A test application that shows how it was started: its load options byte
// for byte and where the firmware loaded it, then returns a chosen status.
//
//   echo-options.efi [return STATUS] [semihost TEXT]...
//
// Console lines: "echo-options: size=N pointer=0x.. base=0x.. image_size=0x.."
// and "echo-options: bytes=<hex>" (the raw load options, NUL included when
// the firmware passed one). Each "semihost TEXT" writes TEXT and a line feed
// through semihosting instead of the console (as a kernel reports once the
// firmware is gone). The status is STATUS, or EFI_ACCESS_DENIED without one
// (a default boot application has no options to ask for another).
#include "app.h"

namespace {

constexpr uint32_t SEMIHOSTING_SYS_WRITE0 = 0x04;

// The application runs privileged (SVC mode), where QEMU serves the
// semihosting call.
void semihost_write(const char *text)
{
    register uint32_t op asm("r0") = SEMIHOSTING_SYS_WRITE0;
    register const char *arg asm("r1") = text;
    asm volatile("svc 0x123456" : "+r"(op) : "r"(arg) : "memory");
}

void semihost_line(const char *text)
{
    semihost_write(text);
    semihost_write("\n");
}

}  // namespace

EFI_STATUS efi_app_main(int count, char **words)
{
    EFI_STATUS status = EFI_ACCESS_DENIED;
    for (int i = 0; i + 1 < count; i++) {
        uint32_t value;
        if (app::same(words[i], "return") && app::parse_u32(words[i + 1], &value))
            status = value;
    }

    EFI_LOADED_IMAGE_PROTOCOL *li = app::loaded_image();
    if (li == nullptr) {
        app::print("echo-options: no loaded-image protocol\n");
        return EFI_NOT_FOUND;
    }
    app::print("echo-options:");
    app::print_key_dec("size", li->LoadOptionsSize);
    app::print_key_hex("pointer", reinterpret_cast<uintptr_t>(li->LoadOptions));
    app::print_key_hex("base", reinterpret_cast<uintptr_t>(li->ImageBase));
    app::print_key_hex("image_size", li->ImageSize);
    app::print("\necho-options: bytes=");
    if (li->LoadOptions != nullptr)
        app::print_hex_bytes(li->LoadOptions, li->LoadOptionsSize);
    app::print("\n");
    for (int i = 0; i + 1 < count; i++) {
        if (app::same(words[i], "semihost"))
            semihost_line(words[i + 1]);
    }
    return status;
}
