// The entry point and shared helpers of the test applications.
#include "app.h"

namespace app {

// Starts at efi_app_entry, which stores the firmware's handle and system table in two globals,
// splits the load options into words and passes them to the application's efi_app_main. The
// helpers that reach the firmware read those globals, so they work only once the entry point has
// set them. Console text collects as UTF-16 units in one shared buffer, which goes out when it is
// full or when a printing helper flushes it. The words point into a static buffer, so nobody frees
// them.
EFI_HANDLE image_handle;
EFI_SYSTEM_TABLE *system_table;

namespace {

constexpr uint32_t OUT_UNITS = 128;
constexpr uint32_t OPTION_CHARS = 1024;

// One unit more than OUT_UNITS, because flush writes the NUL at out_buffer[out_used] even when the
// buffer is full.
CHAR16 out_buffer[OUT_UNITS + 1];
uint32_t out_used;
char option_text[OPTION_CHARS + 1];
char *option_words[MAX_WORDS];

void flush()
{
    out_buffer[out_used] = 0;
    if (out_used != 0 && system_table->ConOut != nullptr)
        system_table->ConOut->OutputString(system_table->ConOut, out_buffer);
    out_used = 0;
}

void put_unit(CHAR16 unit)
{
    if (out_used == OUT_UNITS)
        flush();
    out_buffer[out_used++] = unit;
}

bool ends_with_efi(const char *word)
{
    uint32_t n = 0;
    while (word[n] != 0)
        n++;
    if (n < 4)
        return false;
    const char *tail = word + n - 4;
    const char want[] = ".efi";
    for (int i = 0; i < 4; i++) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i])
            return false;
    }
    return true;
}

// Returns how many entries of words are set. MAX_WORDS limits the split before a leading program
// name is dropped.
int split_load_options(char **words)
{
    EFI_LOADED_IMAGE_PROTOCOL *li = loaded_image();
    if (li == nullptr || li->LoadOptions == nullptr)
        return 0;
    const CHAR16 *units = static_cast<const CHAR16 *>(li->LoadOptions);
    // LoadOptionsSize counts bytes, so an odd last byte is ignored. The size bounds the loop
    // because the options need not end in a NUL.
    uint32_t count = li->LoadOptionsSize / 2;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && n < OPTION_CHARS && units[i] != 0; i++) {
        CHAR16 u = units[i];
        option_text[n++] = (u >= 0x20 && u <= 0x7e) || u == '\t' ? static_cast<char>(u) : '?';
    }
    option_text[n] = 0;

    int found = 0;
    char *p = option_text;
    while (*p != 0 && found < MAX_WORDS) {
        // Overwriting the blanks with NULs is what ends the previous word in place.
        while (*p == ' ' || *p == '\t')
            *p++ = 0;
        if (*p == 0)
            break;
        words[found++] = p;
        while (*p != 0 && *p != ' ' && *p != '\t')
            p++;
    }
    if (found > 0 && ends_with_efi(words[0])) {
        for (int i = 1; i < found; i++)
            words[i - 1] = words[i];
        found--;
    }
    return found;
}

}  // namespace

// Leaves the text in the buffer unless it fills up; a later print or print_hex_bytes sends it.
void print_char(char c)
{
    if (c == '\n')
        put_unit('\r');
    put_unit(static_cast<unsigned char>(c));
}

void print(const char *text)
{
    while (*text != 0)
        print_char(*text++);
    flush();
}

void print_hex_bytes(const void *bytes, uint32_t size)
{
    const char digits[] = "0123456789abcdef";
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    for (uint32_t i = 0; i < size; i++) {
        put_unit(digits[b[i] >> 4]);
        put_unit(digits[b[i] & 0xf]);
    }
    flush();
}

void print_hex(uint64_t value)
{
    const char digits[] = "0123456789abcdef";
    // Room for "0x", 16 digits and the NUL.
    char text[19];
    int n = 0;
    text[n++] = '0';
    text[n++] = 'x';
    int shift = 60;
    // Stopping at shift 0 keeps the last digit, so 0 prints as 0x0; for 0x1a0 the digits start at
    // shift 8.
    while (shift > 0 && ((value >> shift) & 0xf) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        text[n++] = digits[(value >> shift) & 0xf];
    text[n] = 0;
    print(text);
}

void print_dec(uint32_t value)
{
    // Ten digits for 4294967295 and the NUL, filled from the end because the lowest digit comes
    // first.
    char text[11];
    int n = sizeof text - 1;
    text[n] = 0;
    do {
        text[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    print(text + n);
}

void print_key_hex(const char *name, uint64_t value)
{
    print(" ");
    print(name);
    print("=");
    print_hex(value);
}

void print_key_dec(const char *name, uint32_t value)
{
    print(" ");
    print(name);
    print("=");
    print_dec(value);
}

bool same(const char *a, const char *b)
{
    while (*a != 0 && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

bool parse_u32(const char *text, uint32_t *value)
{
    uint64_t v = 0;
    uint32_t base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    // Refuses an empty text and a bare "0x".
    if (*text == 0)
        return false;
    for (; *text != 0; text++) {
        char c = *text;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v * base + digit;
        // Checked after each digit, so v stays below 2^32 before the next multiplication and
        // cannot overflow 64 bits. On failure *value is left untouched.
        if (v > 0xffffffffu)
            return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

EFI_LOADED_IMAGE_PROTOCOL *loaded_image()
{
    void *li = nullptr;
    if (boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li) !=
        EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li);
}

void *find_config_table(const EFI_GUID &guid)
{
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; i++) {
        if (efi_guid_equal(system_table->ConfigurationTable[i].VendorGuid, guid))
            return system_table->ConfigurationTable[i].VendorTable;
    }
    return nullptr;
}

}  // namespace app

extern "C" EFI_STATUS efi_app_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system)
{
    // Both globals come first: splitting the options already calls the firmware through them.
    app::image_handle = image;
    app::system_table = system;
    int count = app::split_load_options(app::option_words);
    return efi_app_main(count, app::option_words);
}
