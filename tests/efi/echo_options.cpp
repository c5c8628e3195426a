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
//
// Where it was loaded from, as device paths (the nodes up to and including
// the end node, in hex; "none" when the firmware gives none):
// "echo-options: device_path=<hex>" (the device handle's, the volume) and
// "echo-options: file_path=<hex>" (the image's path on it). A boot option
// for an image on the same volume is these two joined.
#include "app.h"

namespace {

constexpr uint32_t MAX_PATH_BYTES = 1024;

// The bytes of a device path up to and including its end node (the end of
// the whole path, not of an instance), or 0 when it has none within
// MAX_PATH_BYTES or holds a node too short to be one.
uint32_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *path)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
    uint32_t node = 0;
    while (node + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= MAX_PATH_BYTES) {
        const uint32_t length = p[node + 2] | p[node + 3] << 8;
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || node + length > MAX_PATH_BYTES)
            return 0;
        if (p[node] == EFI_END_DEVICE_PATH_TYPE && p[node + 1] == EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE)
            return node + length;
        node += length;
    }
    return 0;
}

void print_device_path(const char *name, const EFI_DEVICE_PATH_PROTOCOL *path)
{
    app::print("echo-options: ");
    app::print(name);
    app::print("=");
    const uint32_t size = path != nullptr ? device_path_size(path) : 0;
    if (size == 0)
        app::print("none");
    else
        app::print_hex_bytes(path, size);
    app::print("\n");
}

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
    void *volume = nullptr;
    if (li->DeviceHandle == nullptr ||
        app::boot_services()->HandleProtocol(li->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                             &volume) != EFI_SUCCESS)
        volume = nullptr;
    print_device_path("device_path", static_cast<EFI_DEVICE_PATH_PROTOCOL *>(volume));
    print_device_path("file_path", li->FilePath);
    for (int i = 0; i + 1 < count; i++) {
        if (app::same(words[i], "semihost"))
            semihost_line(words[i + 1]);
    }
    return status;
}
