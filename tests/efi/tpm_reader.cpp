// A test application that reads the TPM through the firmware's
// EFI_TCG2_PROTOCOL, so that a test can check measurements from the TPM
// itself and from the firmware's event log. Commands run in the order given:
//
//   caps              the protocol's capability record
//   pcr N             TPM2_PCR_Read of PCR N in the SHA-256 bank:
//                     "pcrN-sha256=<64 hex digits>"
//   log [N]           the crypto-agile event log (GetEventLog) and the
//                     final-events table, every entry or those of PCR N
//   measure N TEXT    HashLogExtendEvent of TEXT's bytes into PCR N, logged
//                     as an EV_IPL event whose data is TEXT
//
// Every report line starts with "tpm-" and holds key=value pairs (numbers
// in hex with 0x, or decimal; byte strings as plain hex digits). The status
// is EFI_SUCCESS, or the first failure.
#include "app.h"

namespace {

// Also the bound that keeps pcr / 8 within 0..2 in read_pcr, so a PCR accepted by efi_app_main
// lands inside the three selection bytes (3 * 8 = 24).
constexpr uint32_t PCR_COUNT = 24;

// TPM 2.0 command encoding (big-endian on the wire).
constexpr uint16_t TPM_ST_NO_SESSIONS = 0x8001;
constexpr uint32_t TPM_CC_PCR_READ = 0x0000017e;
constexpr uint32_t SHA256_SIZE = 32;
constexpr uint32_t PCR_SELECT_BYTES = 3;

// Event log records.
constexpr uint32_t TCG_PCR_EVENT_HEADER_SIZE = 32;   // up to the event data
// The SPEC_ID offsets count from the start of the header event, so they include its 32-byte record
// header. The algorithm count at 56 therefore lies 24 bytes into the event data.
constexpr uint32_t SPEC_ID_SIGNATURE_OFFSET = 32;
constexpr uint32_t SPEC_ID_ALGORITHMS_OFFSET = 56;
constexpr uint32_t SPEC_ID_TABLE_OFFSET = 60;
constexpr uint32_t MAX_ALGORITHMS = 8;
constexpr uint32_t EV_IPL = 0xd;
// Bounds both entry loops in show_log, so a walk ends even if the log's end address or the table's
// event count is absurd.
constexpr uint32_t MAX_EVENTS = 4096;
// Shortens only the printed data; the size key still gives the entry's full data length.
constexpr uint32_t MAX_EVENT_DATA_SHOWN = 512;
// The final-events table begins with a 64-bit version and a 64-bit event count; the entries follow
// directly.
constexpr uint32_t FINAL_EVENTS_OFFSET = 16;

constexpr uint32_t MEASURE_MAX_TEXT = 256;

uint16_t get16_be(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32_be(const uint8_t *p)
{
    // The top byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void put16_be(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32_be(uint8_t *p, uint32_t v)
{
    put16_be(p, static_cast<uint16_t>(v >> 16));
    put16_be(p + 2, static_cast<uint16_t>(v));
}
// The little-endian readers work byte by byte because log entries are packed: a digest or event
// data of odd length leaves the next field unaligned.
uint16_t get16_le(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32_le(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64_le(const uint8_t *p)
{
    return get32_le(p) | static_cast<uint64_t>(get32_le(p + 4)) << 32;
}

// Returns null when no handle carries the protocol; efi_app_main tests this once, so the commands
// can rely on a non-null pointer.
EFI_TCG2_PROTOCOL *tcg2()
{
    void *p = nullptr;
    if (app::boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &p) !=
        EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_TCG2_PROTOCOL *>(p);
}

EFI_STATUS show_caps(EFI_TCG2_PROTOCOL *tpm)
{
    EFI_TCG2_BOOT_SERVICE_CAPABILITY caps = {};
    // Size is an input as well as an output: it tells the firmware how much room the record has,
    // and the value printed below is what the firmware left there.
    caps.Size = sizeof caps;
    EFI_STATUS status = tpm->GetCapability(tpm, &caps);
    app::print("tpm-caps");
    app::print_key_hex("status", status);
    if (status == EFI_SUCCESS) {
        app::print_key_dec("size", caps.Size);
        // Major goes in the high byte, so version 1.1 prints as 0x101.
        app::print_key_hex("structure", caps.StructureVersion.Major << 8 |
                                            caps.StructureVersion.Minor);
        app::print_key_hex("protocol", caps.ProtocolVersion.Major << 8 |
                                           caps.ProtocolVersion.Minor);
        app::print_key_hex("hash_algorithms", caps.HashAlgorithmBitmap);
        app::print_key_hex("event_logs", caps.SupportedEventLogs);
        app::print_key_dec("present", caps.TPMPresentFlag);
        app::print_key_dec("max_command", caps.MaxCommandSize);
        app::print_key_dec("max_response", caps.MaxResponseSize);
        app::print_key_hex("manufacturer", caps.ManufacturerID);
        app::print_key_dec("banks", caps.NumberOfPCRBanks);
        app::print_key_hex("active_banks", caps.ActivePcrBanks);
    }
    app::print("\n");
    return status;
}

// What value means depends on the reason given: an EFI status, a TPM response code, a response
// size or a count of banks.
void pcr_failure(uint32_t pcr, const char *what, uint32_t value)
{
    app::print("tpm-pcr");
    app::print_key_dec("pcr", pcr);
    app::print(" error=");
    app::print(what);
    app::print_key_hex("value", value);
    app::print("\n");
}

EFI_STATUS read_pcr(EFI_TCG2_PROTOCOL *tpm, uint32_t pcr)
{
    // TPM2_PCR_Read: header, then a TPML_PCR_SELECTION of one bank.
    uint8_t command[20];
    put16_be(command, TPM_ST_NO_SESSIONS);
    // The size field covers the whole command: 10 bytes of header, 4 of bank count, 2 of
    // algorithm, 1 of bitmap length and 3 of bitmap make 20.
    put32_be(command + 2, sizeof command);
    put32_be(command + 6, TPM_CC_PCR_READ);
    put32_be(command + 10, 1);
    put16_be(command + 14, TPM_ALG_SHA256);
    command[16] = PCR_SELECT_BYTES;
    command[17] = command[18] = command[19] = 0;
    // One bit per PCR, lowest bit first: PCR 10 sets bit 2 of the second bitmap byte, so
    // command[18] becomes 0x04.
    command[17 + pcr / 8] = static_cast<uint8_t>(1u << (pcr % 8));

    // A complete answer takes 62 bytes. Zeroing the buffer means that a reply the firmware never
    // wrote reads as size 0 and is rejected below.
    uint8_t response[128] = {};
    EFI_STATUS status = tpm->SubmitCommand(tpm, sizeof command, command, sizeof response,
                                           response);
    if (status != EFI_SUCCESS) {
        pcr_failure(pcr, "submit", status);
        return status;
    }
    uint32_t size = get32_be(response + 2);
    uint32_t rc = get32_be(response + 6);
    // Tested before the size, because a TPM error reply is only the 10-byte header and would
    // otherwise be reported as a bad size, hiding the code.
    if (rc != 0) {
        pcr_failure(pcr, "response_code", rc);
        return EFI_DEVICE_ERROR;
    }
    // 18 bytes reach just past the bank count, so that read stays inside the reply. With size
    // capped at the buffer's length, the later checks need to compare against size alone.
    if (size > sizeof response || size < 18) {
        pcr_failure(pcr, "response_size", size);
        return EFI_DEVICE_ERROR;
    }
    // Response: header (10), update counter (4), the selection read back,
    // then a TPML_DIGEST.
    uint32_t at = 14;
    uint32_t banks = get32_be(response + at);
    at += 4;
    // A TPM can answer successfully without reading the PCR, for instance when the SHA-256 bank is
    // not allocated. The selection it returns then lacks the bit, so the bit is checked rather
    // than assumed.
    bool selected = false;
    for (uint32_t i = 0; i < banks && at + 3 <= size; i++) {
        uint16_t alg = get16_be(response + at);
        uint32_t select_size = response[at + 2];
        at += 3;
        if (at + select_size > size)
            break;
        // The bitmap length comes from the reply, so it is compared with the PCR's byte index
        // before that byte is read.
        if (alg == TPM_ALG_SHA256 && pcr / 8 < select_size &&
            (response[at + pcr / 8] & (1u << (pcr % 8))) != 0)
            selected = true;
        at += select_size;
    }
    // The order matters: the first size test covers the digest count and digest length read after
    // it, and the last one covers the digest itself. With one bank of three bitmap bytes, at is
    // 24, the digest starts at 30 and ends at 62.
    if (!selected || at + 6 > size || get32_be(response + at) != 1 ||
        get16_be(response + at + 4) != SHA256_SIZE || at + 6 + SHA256_SIZE > size) {
        pcr_failure(pcr, "no_sha256_digest", banks);
        return EFI_NOT_FOUND;
    }
    app::print("pcr");
    app::print_dec(pcr);
    app::print("-sha256=");
    app::print_hex_bytes(response + at + 6, SHA256_SIZE);
    app::print("\n");
    return EFI_SUCCESS;
}

// The digest sizes of a crypto-agile log, from its header event.
struct algorithm_table {
    uint32_t count;
    uint16_t id[MAX_ALGORITHMS];
    uint16_t size[MAX_ALGORITHMS];
};

// The header event is in the older single-digest record format, which is why it is read at fixed
// offsets and not by walk_entry. On false, the table is left as it was.
bool read_spec_id(const uint8_t *header, algorithm_table *table)
{
    const char signature[] = "Spec ID Event03";
    if (get32_le(header) != 0 || get32_le(header + 4) != EV_NO_ACTION)
        return false;
    // sizeof includes the terminating NUL, so 16 bytes are compared and a longer string with the
    // same beginning does not match.
    for (uint32_t i = 0; i < sizeof signature; i++) {
        if (header[SPEC_ID_SIGNATURE_OFFSET + i] != static_cast<uint8_t>(signature[i]))
            return false;
    }
    uint32_t count = get32_le(header + SPEC_ID_ALGORITHMS_OFFSET);
    // The upper limit protects the fixed arrays in algorithm_table from a larger count in the log.
    if (count == 0 || count > MAX_ALGORITHMS)
        return false;
    table->count = count;
    for (uint32_t i = 0; i < count; i++) {
        // Each pair is a 16-bit id followed by a 16-bit digest size, so the second pair has its id
        // at offset 64 and its size at 66.
        table->id[i] = get16_le(header + SPEC_ID_TABLE_OFFSET + 4 * i);
        table->size[i] = get16_le(header + SPEC_ID_TABLE_OFFSET + 4 * i + 2);
    }
    return true;
}

// One TCG_PCR_EVENT2 entry: its size (0 when it cannot be walked) and
// where its SHA-256 digest and event data lie.
struct entry_view {
    // The pointers below refer into the firmware's log memory; nothing is copied, so a view is
    // only good while that memory stays in place.
    uint32_t size;
    uint32_t pcr;
    uint32_t type;
    const uint8_t *sha256;
    uint32_t data_size;
    const uint8_t *data;
};

// Steps through the entry once, adding up the variable parts. An entry with one SHA-256 digest and
// 5 bytes of data measures 12 + 2 + 32 + 4 + 5 = 55 bytes. The size is set last, so every early
// return leaves it 0.
entry_view walk_entry(const uint8_t *entry, const algorithm_table &table)
{
    entry_view v = {};
    v.pcr = get32_le(entry);
    v.type = get32_le(entry + 4);
    uint32_t digests = get32_le(entry + 8);
    if (digests == 0 || digests > table.count)
        return v;
    const uint8_t *p = entry + 12;
    for (uint32_t d = 0; d < digests; d++) {
        uint16_t alg = get16_le(p);
        p += 2;
        uint32_t i = 0;
        while (i < table.count && table.id[i] != alg)
            i++;
        // Without a size for this algorithm the rest of the entry cannot be located, nor can the
        // entry after it, so the walk gives up.
        if (i == table.count)
            return v;
        // Stays null when the entry has no SHA-256 digest, which show_entry prints as "none"
        // instead of treating as an error.
        if (alg == TPM_ALG_SHA256 && table.size[i] == SHA256_SIZE)
            v.sha256 = p;
        p += table.size[i];
    }
    v.data_size = get32_le(p);
    v.data = p + 4;
    v.size = static_cast<uint32_t>(v.data + v.data_size - entry);
    return v;
}

void show_entry(const char *kind, uint32_t index, const entry_view &v)
{
    app::print(kind);
    app::print_key_dec("n", index);
    app::print_key_dec("pcr", v.pcr);
    app::print_key_hex("type", v.type);
    app::print(" sha256=");
    if (v.sha256 != nullptr)
        app::print_hex_bytes(v.sha256, SHA256_SIZE);
    else
        app::print("none");
    app::print_key_dec("size", v.data_size);
    app::print(" data=");
    app::print_hex_bytes(v.data, v.data_size < MAX_EVENT_DATA_SHOWN ? v.data_size
                                                                      : MAX_EVENT_DATA_SHOWN);
    app::print("\n");
}

// The memory type of the region holding an address (0xffffffff: none).
uint32_t memory_type_at(uint64_t address)
{
    EFI_BOOT_SERVICES *bs = app::boot_services();
    UINTN size = 0, key = 0, desc_size = 0;
    UINT32 version = 0;
    // Called with no buffer just to learn the map size and descriptor size. It is expected to
    // fail, so its status is ignored and a zero desc_size serves as the sign that nothing was
    // learned.
    bs->GetMemoryMap(&size, nullptr, &key, &desc_size, &version);
    // The allocation that follows can itself split a region and lengthen the map, so room for
    // eight more descriptors is added.
    size += 8 * desc_size;
    void *map = nullptr;
    if (desc_size == 0 || bs->AllocatePool(EfiLoaderData, size, &map) != EFI_SUCCESS)
        return 0xffffffffu;
    uint32_t type = 0xffffffffu;
    if (bs->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(map), &key, &desc_size,
                         &version) == EFI_SUCCESS) {
        // Steps by the firmware's desc_size, which may be larger than the structure this program
        // was compiled with.
        for (UINTN at = 0; at + desc_size <= size; at += desc_size) {
            const EFI_MEMORY_DESCRIPTOR *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(
                static_cast<const uint8_t *>(map) + at);
            // The first test keeps the subtraction from wrapping. Comparing the distance with the
            // region's length avoids computing an end address that could overflow.
            if (address >= d->PhysicalStart &&
                address - d->PhysicalStart < d->NumberOfPages * EFI_PAGE_SIZE) {
                type = d->Type;
                break;
            }
        }
    }
    bs->FreePool(map);
    return type;
}

// Prints the log first, then the final-events table, using the log header's algorithm table for
// both. Under the TCG2 protocol, events logged after a GetEventLog call also go to the
// final-events table, so a measure between two log commands can appear in both lists of the
// second.
EFI_STATUS show_log(EFI_TCG2_PROTOCOL *tpm, bool one_pcr, uint32_t pcr)
{
    EFI_PHYSICAL_ADDRESS start = 0, last = 0;
    BOOLEAN truncated = 0;
    EFI_STATUS status = tpm->GetEventLog(tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last,
                                         &truncated);
    app::print("tpm-log format=2");
    app::print_key_hex("status", status);
    app::print_key_hex("start", start);
    app::print_key_hex("last", last);
    app::print_key_dec("truncated", truncated);
    // Success with a zero start address means there is no log to read, and is reported as
    // EFI_NOT_FOUND.
    if (status != EFI_SUCCESS || start == 0) {
        app::print("\n");
        return status != EFI_SUCCESS ? status : EFI_NOT_FOUND;
    }
    app::print_key_dec("memory_type", memory_type_at(start));

    const uint8_t *header = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(start));
    algorithm_table table = {};
    if (!read_spec_id(header, &table)) {
        app::print(" header=bad\n");
        return EFI_DEVICE_ERROR;
    }
    app::print(" algorithms=");
    for (uint32_t i = 0; i < table.count; i++) {
        if (i != 0)
            app::print(",");
        app::print_hex(table.id[i]);
        app::print(":");
        app::print_dec(table.size[i]);
    }
    uint32_t entries = 0;
    // The last four bytes of the record header hold the length of its data. A header naming one
    // algorithm and no vendor data has 33 bytes of it, so the first entry starts at 32 + 33 = 65.
    uintptr_t at = static_cast<uintptr_t>(start) + TCG_PCR_EVENT_HEADER_SIZE +
                   get32_le(header + TCG_PCR_EVENT_HEADER_SIZE - 4);
    // This is the address where the last entry starts, not where it ends, hence the <= in the
    // loop. If the log holds only its header event, the first position is already past it and
    // nothing is listed.
    const uintptr_t end = static_cast<uintptr_t>(last);
    app::print("\n");
    while (last != 0 && at <= end && entries < MAX_EVENTS) {
        entry_view v = walk_entry(reinterpret_cast<const uint8_t *>(at), table);
        // Counted before the PCR filter, so an entry keeps the same number, starting at 1, whether
        // or not a PCR was given.
        entries++;
        if (v.size == 0) {
            app::print("tpm-event");
            app::print_key_dec("n", entries);
            app::print(" error=unreadable\n");
            return EFI_DEVICE_ERROR;
        }
        if (!one_pcr || v.pcr == pcr)
            show_entry("tpm-event", entries, v);
        at += v.size;
    }
    app::print("tpm-log-end");
    app::print_key_dec("entries", entries);
    app::print("\n");

    const uint8_t *final_table =
        static_cast<const uint8_t *>(app::find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    app::print("tpm-final");
    app::print_key_dec("present", final_table != nullptr);
    // Firmware without this table is no failure: present=0 is printed and the log already shown
    // counts as success.
    if (final_table == nullptr) {
        app::print("\n");
        return EFI_SUCCESS;
    }
    uint64_t count = get64_le(final_table + 8);
    app::print_key_hex("address", reinterpret_cast<uintptr_t>(final_table));
    app::print_key_hex("version", get64_le(final_table));
    app::print_key_hex("events", count);
    app::print("\n");
    const uint8_t *e = final_table + FINAL_EVENTS_OFFSET;
    // The table gives a count where the log gives a last address. The count has 64 bits and i only
    // 32, but MAX_EVENTS stops the loop long before i could wrap.
    for (uint32_t i = 0; i < count && i < MAX_EVENTS; i++) {
        entry_view v = walk_entry(e, table);
        if (v.size == 0) {
            app::print("tpm-final-event");
            app::print_key_dec("n", i + 1);
            app::print(" error=unreadable\n");
            return EFI_DEVICE_ERROR;
        }
        if (!one_pcr || v.pcr == pcr)
            show_entry("tpm-final-event", i + 1, v);
        e += v.size;
    }
    return EFI_SUCCESS;
}

// Only the first MEASURE_MAX_TEXT bytes of a longer text are hashed and logged; the printed size
// is the length really used.
EFI_STATUS measure(EFI_TCG2_PROTOCOL *tpm, uint32_t pcr, const char *text)
{
    uint32_t length = 0;
    while (text[length] != 0 && length < MEASURE_MAX_TEXT)
        length++;
    // The event: Size, the packed header, then the text as event data.
    static uint8_t event[sizeof(EFI_TCG2_EVENT) + MEASURE_MAX_TEXT];
    EFI_TCG2_EVENT *ev = reinterpret_cast<EFI_TCG2_EVENT *>(event);
    // Counts the fields before the event data plus the text, without a terminating NUL: 4 + 14 + 5
    // = 23 for "hello".
    ev->Size = offsetof(EFI_TCG2_EVENT, Event) + length;
    ev->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
    ev->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
    ev->Header.PCRIndex = pcr;
    ev->Header.EventType = EV_IPL;
    for (uint32_t i = 0; i < length; i++)
        ev->Event[i] = static_cast<uint8_t>(text[i]);
    // The hashed bytes and the logged data are the same, so a test can recompute the digest from
    // the data shown in the log. Flags of 0 ask for both the extend and the log entry.
    EFI_STATUS status = tpm->HashLogExtendEvent(
        tpm, 0, reinterpret_cast<uintptr_t>(text), length, ev);
    app::print("tpm-measure");
    app::print_key_dec("pcr", pcr);
    app::print_key_dec("size", length);
    app::print_key_hex("status", status);
    app::print("\n");
    return status;
}

void usage()
{
    app::print("tpm-usage: tpm-reader.efi {caps | pcr N | log [N] | measure N TEXT}...\n");
}

}  // namespace

EFI_STATUS efi_app_main(int count, char **words)
{
    EFI_TCG2_PROTOCOL *tpm = tcg2();
    if (tpm == nullptr) {
        app::print("tpm-none: no EFI_TCG2_PROTOCOL\n");
        return EFI_NOT_FOUND;
    }
    if (count == 0) {
        usage();
        return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS result = EFI_SUCCESS;
    for (int i = 0; i < count; i++) {
        EFI_STATUS status;
        uint32_t pcr = 0;
        // Worked out for each word before the command is known, and pcr is only meaningful when
        // this is true. In "log caps" the second word is no number, so log shows every entry and
        // caps runs next.
        bool has_pcr = i + 1 < count && app::parse_u32(words[i + 1], &pcr) && pcr < PCR_COUNT;
        if (app::same(words[i], "caps")) {
            status = show_caps(tpm);
        } else if (app::same(words[i], "pcr") && has_pcr) {
            status = read_pcr(tpm, pcr);
            i++;
        } else if (app::same(words[i], "log")) {
            status = show_log(tpm, has_pcr, pcr);
            // Skips the number only if it was taken as a PCR. In "log 30" the number is out of
            // range, so the whole log is shown and "30" is then handled as an unknown command.
            i += has_pcr;
        } else if (app::same(words[i], "measure") && has_pcr && i + 2 < count) {
            status = measure(tpm, pcr, words[i + 2]);
            i += 2;
        } else {
            usage();
            status = EFI_INVALID_PARAMETER;
        }
        // Keeps the first failure while the remaining commands still run.
        if (result == EFI_SUCCESS)
            result = status;
    }
    return result;
}
