// A test application that does what a boot manager with a RAM disk does:
// it offers a file's bytes through EFI_LOAD_FILE2_PROTOCOL on the RAM
// disk's vendor media device path, then loads an image from its own volume
// and starts it with load options.
//
//   initrd-loader.efi [behind=WHAT] FILE IMAGE [OPTION]...
//
// edk2 allocates from the top down, so the image lands right below the
// memory most recently taken: with no "behind=" word, that is this
// application's own pool (loader data: the file's bytes). "behind=" sets
// what lies right behind the image instead, where the boot decompressor's
// heap lies outside the image's size: a block is taken before the image is
// loaded, as loader data ("loader-data") or loader code ("loader-code"),
// and kept while it runs; "free" takes 64 KiB (the heap's size) and gives
// them back just before the image starts, so that the pages behind it are
// the highest free memory, where its own first page allocations land. The
// loader-code block is 128 KiB: edk2 keeps a region for each memory type
// of images and fills its gaps first, and a smaller block would land in
// one of them, away from the image (boot-services data never lies behind
// an application's image at all). "image" loads IMAGE once more first,
// never started: another image's code lies behind, as the firmware maps
// a loaded image (edk2: its code read-only).
//
// FILE and IMAGE are names on the application's own volume; the OPTIONs,
// joined by blanks, become the image's load options (UTF-16, NUL counted).
// Console lines: "initrd-loader: file=<bytes>", "initrd-loader:
// behind=<address> pages=<n> type=<memory type>" (address 0: none taken),
// "initrd-loader: starting base=<address> image_size=<bytes>" (where the
// image was loaded), and, if the image returns, "initrd-loader:
// returned=<status>"; every LoadFile call is counted in "initrd-loader:
// load-file calls=<n>" then.
#include "app.h"

namespace {

constexpr uint32_t HEAP_PAGES = (64 << 10) >> 12; /* the decompressor heap's size */

// What "behind=" asks for: a memory type, and whether the block is given
// back before the image starts.
struct Behind {
    EFI_MEMORY_TYPE type;
    uint32_t pages;
    bool given_back;
    bool image; /* a loaded image instead of a block */
};

// (No table of words: the application holds no absolute addresses.)
bool read_behind(const char *word, Behind *behind)
{
    if (app::same(word, "behind=free"))
        *behind = {EfiLoaderData, HEAP_PAGES, true, false};
    else if (app::same(word, "behind=loader-data"))
        *behind = {EfiLoaderData, HEAP_PAGES, false, false};
    else if (app::same(word, "behind=loader-code"))
        *behind = {EfiLoaderCode, 2 * HEAP_PAGES, false, false};
    else if (app::same(word, "behind=image"))
        *behind = {EfiLoaderCode, 0, false, true};
    else
        return false;
    return true;
}

// The RAM disk's vendor media path, as the stub looks for it.
const uint8_t initrd_path[24] = {
    0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00,
};

uint8_t *file_bytes;
uint32_t file_size;
uint32_t load_file_calls;
EFI_LOAD_FILE2_PROTOCOL load_file2;

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *path,
                     BOOLEAN boot_policy, UINTN *size, VOID *buffer)
{
    load_file_calls++;
    if (path == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;
    if (boot_policy)
        return EFI_UNSUPPORTED;
    if (buffer == nullptr || *size < file_size) {
        *size = file_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (uint32_t i = 0; i < file_size; i++)
        out[i] = file_bytes[i];
    *size = file_size;
    return EFI_SUCCESS;
}

void to_utf16(const char *text, CHAR16 *out)
{
    while (*text)
        *out++ = static_cast<unsigned char>(*text++);
    *out = 0;
}

uint32_t length(const char *text)
{
    uint32_t n = 0;
    while (text[n])
        n++;
    return n;
}

EFI_STATUS fail(const char *what, EFI_STATUS status)
{
    app::print("initrd-loader: ");
    app::print(what);
    app::print_key_hex("status", status);
    app::print("\n");
    return status;
}

EFI_STATUS read_file(EFI_FILE_PROTOCOL *root, const char *name)
{
    CHAR16 wide[128];
    if (length(name) >= 127)
        return EFI_INVALID_PARAMETER;
    to_utf16(name, wide);
    EFI_FILE_PROTOCOL *file = nullptr;
    EFI_STATUS status = root->Open(root, &file, wide, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS)
        return status;
    union {
        EFI_FILE_INFO info;
        uint8_t bytes[sizeof(EFI_FILE_INFO) + 256 * 2];
    } info;
    UINTN info_size = sizeof info;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &info);
    if (status == EFI_SUCCESS) {
        file_size = static_cast<uint32_t>(info.info.FileSize);
        status = app::boot_services()->AllocatePool(EfiLoaderData, file_size ? file_size : 1,
                                                    reinterpret_cast<VOID **>(&file_bytes));
    }
    for (uint32_t done = 0; status == EFI_SUCCESS && done < file_size;) {
        UINTN count = file_size - done;
        status = file->Read(file, &count, file_bytes + done);
        if (status == EFI_SUCCESS && count == 0)
            status = EFI_LOAD_ERROR;
        done += count;
    }
    file->Close(file);
    return status;
}

// The volume's own device path with a file node for name behind it.
EFI_DEVICE_PATH_PROTOCOL *file_path(EFI_HANDLE device, const char *name)
{
    EFI_DEVICE_PATH_PROTOCOL *volume = nullptr;
    if (app::boot_services()->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                             reinterpret_cast<VOID **>(&volume)) != EFI_SUCCESS)
        return nullptr;
    const uint8_t *v = reinterpret_cast<const uint8_t *>(volume);
    uint32_t prefix = 0;
    while (v[prefix] != EFI_END_DEVICE_PATH_TYPE)
        prefix += v[prefix + 2] | v[prefix + 3] << 8;
    const uint32_t text = (length(name) + 2) * 2; /* a backslash, the name, NUL */
    const uint32_t node = 4 + text;
    uint8_t *path = nullptr;
    if (app::boot_services()->AllocatePool(EfiLoaderData, prefix + node + 4,
                                           reinterpret_cast<VOID **>(&path)) != EFI_SUCCESS)
        return nullptr;
    for (uint32_t i = 0; i < prefix; i++)
        path[i] = v[i];
    uint8_t *n = path + prefix;
    n[0] = EFI_MEDIA_DEVICE_PATH;
    n[1] = EFI_MEDIA_FILEPATH_DP;
    n[2] = static_cast<uint8_t>(node);
    n[3] = static_cast<uint8_t>(node >> 8);
    CHAR16 *units = reinterpret_cast<CHAR16 *>(n + 4);
    units[0] = '\\';
    to_utf16(name, units + 1);
    uint8_t *end = n + node;
    end[0] = EFI_END_DEVICE_PATH_TYPE;
    end[1] = EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
    end[2] = 4;
    end[3] = 0;
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
}

}  // namespace

EFI_STATUS efi_app_main(int count, char **words)
{
    Behind chosen = {};
    const Behind *behind = nullptr;
    if (count > 0 && read_behind(words[0], &chosen)) {
        behind = &chosen;
        words++;
        count--;
    }
    if (count < 2) {
        app::print("initrd-loader: usage: [behind=free|loader-data|loader-code|image] FILE "
                   "IMAGE [OPTION]...\n");
        return EFI_INVALID_PARAMETER;
    }
    EFI_BOOT_SERVICES *bs = app::boot_services();
    EFI_LOADED_IMAGE_PROTOCOL *self = app::loaded_image();
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    EFI_FILE_PROTOCOL *root = nullptr;
    EFI_STATUS status = bs->HandleProtocol(self->DeviceHandle,
                                           &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                           reinterpret_cast<VOID **>(&volume));
    if (status == EFI_SUCCESS)
        status = volume->OpenVolume(volume, &root);
    if (status != EFI_SUCCESS)
        return fail("no volume", status);
    status = read_file(root, words[0]);
    root->Close(root);
    if (status != EFI_SUCCESS)
        return fail("cannot read the file", status);
    app::print("initrd-loader:");
    app::print_key_dec("file", file_size);
    app::print("\n");

    load_file2.LoadFile = &load_file;
    EFI_HANDLE disk = nullptr;
    const auto install = bs->InstallProtocolInterface;
    status = install(&disk, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                     const_cast<uint8_t *>(initrd_path));
    if (status == EFI_SUCCESS)
        status = install(&disk, &EFI_LOAD_FILE2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &load_file2);
    if (status != EFI_SUCCESS)
        return fail("cannot install the RAM disk's protocols", status);

    EFI_DEVICE_PATH_PROTOCOL *image_path = file_path(self->DeviceHandle, words[1]);
    if (image_path == nullptr)
        return fail("no device path for the image", EFI_NOT_FOUND);
    // Allocated from the top down like the image itself: taken first, this
    // block lies right behind where the image will be loaded.
    EFI_PHYSICAL_ADDRESS block = 0;
    if (behind != nullptr && behind->image) {
        EFI_HANDLE decoy = nullptr;
        EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
        status = bs->LoadImage(0, app::image_handle, image_path, nullptr, 0, &decoy);
        if (status == EFI_SUCCESS)
            status = bs->HandleProtocol(decoy, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                        reinterpret_cast<VOID **>(&loaded));
        if (status != EFI_SUCCESS)
            return fail("cannot load the image behind the image", status);
        block = reinterpret_cast<uintptr_t>(loaded->ImageBase);
        chosen.pages = static_cast<uint32_t>((loaded->ImageSize + 0xfff) >> 12);
    } else if (behind != nullptr) {
        status = bs->AllocatePages(AllocateAnyPages, behind->type, behind->pages, &block);
        if (status != EFI_SUCCESS)
            return fail("cannot take the block behind the image", status);
    }
    EFI_HANDLE image = nullptr;
    status = bs->LoadImage(0, app::image_handle, image_path, nullptr, 0, &image);
    if (status != EFI_SUCCESS)
        return fail("cannot load the image", status);

    // Its load options: the OPTIONs joined by blanks.
    uint32_t units = 1;
    for (int i = 2; i < count; i++)
        units += length(words[i]) + 1;
    CHAR16 *options = nullptr;
    status = bs->AllocatePool(EfiLoaderData, units * 2, reinterpret_cast<VOID **>(&options));
    if (status != EFI_SUCCESS)
        return fail("no memory for the options", status);
    CHAR16 *p = options;
    for (int i = 2; i < count; i++) {
        if (i > 2)
            *p++ = ' ';
        to_utf16(words[i], p);
        p += length(words[i]);
    }
    *p++ = 0;
    EFI_LOADED_IMAGE_PROTOCOL *child = nullptr;
    status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                reinterpret_cast<VOID **>(&child));
    if (status != EFI_SUCCESS)
        return fail("no loaded image for the image", status);
    child->LoadOptions = options;
    child->LoadOptionsSize = static_cast<UINT32>(p - options) * 2;

    app::print("initrd-loader:");
    app::print_key_hex("behind", block);
    app::print_key_dec("pages", behind != nullptr ? behind->pages : 0);
    app::print_key_dec("type", behind != nullptr ? static_cast<uint32_t>(behind->type) : 0u);
    app::print("\ninitrd-loader: starting");
    app::print_key_hex("base", reinterpret_cast<uintptr_t>(child->ImageBase));
    app::print_key_hex("image_size", child->ImageSize);
    app::print("\n");
    // Given back last, so that nothing of this application's lands there.
    if (behind != nullptr && behind->given_back)
        bs->FreePages(block, behind->pages);
    UINTN exit_size = 0;
    CHAR16 *exit_data = nullptr;
    status = bs->StartImage(image, &exit_size, &exit_data);
    app::print("initrd-loader:");
    app::print_key_hex("returned", status);
    app::print("\ninitrd-loader: load-file");
    app::print_key_dec("calls", load_file_calls);
    app::print("\n");
    return status;
}
