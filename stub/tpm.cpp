/*
 * The firmware's TPM event log, copied into a configuration table for the
 * kernel, and tagged-event measurements into PCR 9. Both speak
 * EFI_TCG2_PROTOCOL, or EFI_CC_MEASUREMENT_PROTOCOL on firmware without it.
 * Neither is cached: the protocols are located again at every call.
 */
#include "stub/tpm.h"

#include <string.h>

#include "stub/log.h"
#include "stub/memory.h"
#include "stub/system_table.h"
#include "stub_tables.h"

extern "C" const stub_tagged_event stub_tagged_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Zorun initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

template <typename Protocol>
Protocol *locate(const EFI_GUID &guid) {
  Protocol *protocol = nullptr;
  stub_boot_services()->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID **>(&protocol));
  return protocol;
}

/*
 * A log is firmware data, and so is every size in it. It lies in the 32-bit
 * address space: sizes are summed in 64 bits, and a sum that takes an entry
 * (or the walk to its end) past the end of that space is not a size the log
 * can have.
 */
constexpr uint64_t address_space_end = uint64_t{1} << 32;
bool fits(uint64_t address, uint64_t bytes) { return address + bytes <= address_space_end; }

const uint8_t *at(uint64_t address) {
  return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

/* Log fields lie at any alignment. */
uint32_t read_u16(const uint8_t *p) { return p[0] | p[1] << 8; }
uint32_t read_u32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

/* Where a crypto-agile log's header entry keeps what the size rule reads. */
constexpr uint32_t spec_id_offset = offsetof(TCG_PCR_EVENT, Event);
constexpr uint32_t signature_offset = spec_id_offset + offsetof(TCG_EfiSpecIdEventStruct, signature);
constexpr uint32_t algorithm_count_offset =
    spec_id_offset + offsetof(TCG_EfiSpecIdEventStruct, numberOfAlgorithms);
constexpr uint32_t algorithm_table_offset =
    spec_id_offset + offsetof(TCG_EfiSpecIdEventStruct, digestSizes);
constexpr uint32_t algorithm_row_size = sizeof(TCG_EfiSpecIdEventAlgorithmSize);
constexpr uint32_t event2_digests_offset = sizeof(TCG_PCR_EVENT2_HEAD);

/*
 * The number of algorithms of the header entry at header, whose algorithm
 * table describes every later entry's digests; 0 when it is not a
 * "Spec ID Event03" header or its table does not lie inside its event data.
 */
uint32_t header_algorithms(uint32_t header) {
  if (!fits(header, algorithm_table_offset)) {
    return 0;
  }
  const uint8_t *h = at(header);
  if (read_u32(h + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0 ||
      read_u32(h + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION) {
    return 0;
  }
  for (uint32_t i = 0; i < TPM_SHA1_DIGEST_SIZE; i++) {
    if (h[offsetof(TCG_PCR_EVENT, Digest) + i] != 0) {
      return 0;
    }
  }
  if (memcmp(h + signature_offset, TCG_EfiSpecIdEvent_SIGNATURE_03,
             sizeof TCG_EfiSpecIdEvent_SIGNATURE_03) != 0) {
    return 0;
  }
  const uint32_t algorithms = read_u32(h + algorithm_count_offset);
  const uint64_t table_bytes = uint64_t{algorithms} * algorithm_row_size;
  const uint64_t table_end = algorithm_table_offset - spec_id_offset + table_bytes;
  if (table_end > read_u32(h + offsetof(TCG_PCR_EVENT, EventSize)) ||
      !fits(header, algorithm_table_offset + table_bytes)) {
    return 0;
  }
  return algorithms;
}

/*
 * The bytes of the crypto-agile entry at entry, whose digests the log's
 * header entry describes, in *size: 0 when the header or the entry fails a
 * test, and for an entry whose EventType and EventSize are both 0. False
 * when the entry does not fit in the address space.
 */
bool crypto_agile_size(uint64_t entry, uint32_t header, uint32_t *size) {
  *size = 0;
  const uint32_t algorithms = header_algorithms(header);
  if (algorithms == 0) {
    return true;
  }
  if (!fits(entry, event2_digests_offset)) {
    return false;
  }
  const uint8_t *e = at(entry);
  if (algorithms != read_u32(e + offsetof(TCG_PCR_EVENT2_HEAD, DigestCount))) {
    return true;
  }
  const uint8_t *table = at(header) + algorithm_table_offset;
  uint64_t position = event2_digests_offset;
  for (uint32_t d = 0; d < algorithms; d++) {
    if (!fits(entry, position + sizeof(UINT16))) {
      return false;
    }
    const uint32_t id = read_u16(e + position);
    position += sizeof(UINT16);
    uint32_t row = 0;
    while (row < algorithms && read_u16(table + row * algorithm_row_size) != id) {
      row++;
    }
    if (row == algorithms) {
      return true;
    }
    position += read_u16(table + row * algorithm_row_size +
                         offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize));
  }
  if (!fits(entry, position + sizeof(UINT32))) {
    return false;
  }
  const uint32_t event_size = read_u32(e + position);
  if (read_u32(e + offsetof(TCG_PCR_EVENT2_HEAD, EventType)) == 0 && event_size == 0) {
    return true;
  }
  const uint64_t bytes = position + sizeof(UINT32) + event_size;
  if (!fits(entry, bytes)) {
    return false;
  }
  *size = static_cast<uint32_t>(bytes);
  return true;
}

/*
 * The bytes from the log's start to the end of its last entry, in *size;
 * false when the log does not fit: its last entry lies before its start or
 * ends past the address space, or its table would not fit in 32 bits.
 */
bool log_size_of(uint32_t format, uint32_t start, uint32_t last, uint32_t *size) {
  if (last < start) {
    return false;
  }
  uint32_t last_size = 0;
  if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    if (!fits(last, offsetof(TCG_PCR_EVENT, Event))) {
      return false;
    }
    const uint32_t event_size = read_u32(at(last) + offsetof(TCG_PCR_EVENT, EventSize));
    const uint64_t bytes = offsetof(TCG_PCR_EVENT, Event) + uint64_t{event_size};
    if (!fits(last, bytes)) {
      return false;
    }
    last_size = static_cast<uint32_t>(bytes);
  } else if (!crypto_agile_size(last, start, &last_size)) {
    return false;
  }
  /* The last entry ends inside the space, so this does not wrap. */
  const uint32_t log_size = last - start + last_size;
  if (log_size > 0xffffffffu - STUB_EVENT_LOG_TABLE_EXTRA) {
    return false;
  }
  *size = log_size;
  return true;
}

/* The bytes that the events of a final-events table occupy. */
uint32_t final_events_size(const EFI_TCG2_FINAL_EVENTS_TABLE *table, uint32_t header) {
  if (table == nullptr || table->NumberOfEvents == 0) {
    return 0;
  }
  const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(table->NumberOfEvents));
  const uint64_t events = reinterpret_cast<uintptr_t>(table->Event);
  uint32_t offset = 0;
  for (int32_t k = 0; k < count; k++) {
    /* An entry that does not fit in the address space counts 0 bytes, as
     * one that fails a test does. An entry of 0 bytes leaves the offset
     * where it is: every later pass would measure the same entry again and
     * add 0 too. */
    uint32_t size = 0;
    static_cast<void>(crypto_agile_size(events + offset, header, &size));
    if (size == 0) {
      break;
    }
    offset += size;
  }
  return offset;
}

}  // namespace

extern "C" void stub_copy_event_log_table(uint32_t log_format, uint64_t log_start,
                                          uint64_t last_entry, uint8_t,
                                          const void *final_events) {
  const uint32_t start = static_cast<uint32_t>(log_start);
  const uint32_t last = static_cast<uint32_t>(last_entry);

  uint32_t log_size = 0;
  if (last != 0 && !log_size_of(log_format, start, last, &log_size)) {
    stub_log(STUB_LOG_ERROR "ERROR: Event log size out of range: not copied\n");
    return;
  }

  EFI_BOOT_SERVICES *bs = stub_boot_services();
  const uint32_t table_size = log_size + STUB_EVENT_LOG_TABLE_EXTRA;
  stub_event_log_table *table = nullptr;
  if (bs->AllocatePool(EfiACPIReclaimMemory, table_size, reinterpret_cast<VOID **>(&table)) !=
      EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  const uint32_t final_size =
      final_events_size(static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(final_events), start);

  memset(table, 0, table_size);
  table->log_size = log_size;
  table->final_events_size = final_size;
  table->format = static_cast<uint8_t>(log_format);
  memcpy(table->log, at(start), log_size);

  if (bs->InstallConfigurationTable(&STUB_EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS) {
    bs->FreePool(table);
  }
}

extern "C" void stub_save_tpm_event_log(void) {
  EFI_PHYSICAL_ADDRESS start = 0;
  EFI_PHYSICAL_ADDRESS last = 0;
  BOOLEAN truncated = 0;
  uint32_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  const void *final_events = nullptr;

  EFI_TCG2_PROTOCOL *tcg2 = locate<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
  if (tcg2 != nullptr) {
    if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last, &truncated) ==
            EFI_SUCCESS &&
        start != 0) {
      final_events = stub_find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &start, &last,
                            &truncated) != EFI_SUCCESS) {
        return;
      }
      format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }
  } else {
    EFI_CC_MEASUREMENT_PROTOCOL *cc =
        locate<EFI_CC_MEASUREMENT_PROTOCOL>(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
    if (cc == nullptr) {
      return;
    }
    const EFI_STATUS status =
        cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &start, &last, &truncated);
    final_events = stub_find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    if (status != EFI_SUCCESS) {
      return;
    }
  }
  if (start == 0) {
    return;
  }
  stub_copy_event_log_table(format, start, last, truncated, final_events);
}

namespace {

/* The event: EFI_TCG2_EVENT (or the EFI_CC_EVENT of the same layout) whose
 * data is a tagged event. */
constexpr uint32_t tagged_event_offset = offsetof(EFI_TCG2_EVENT, Event);
constexpr uint32_t tagged_data_offset =
    tagged_event_offset + offsetof(TCG_PCClientTaggedEvent, taggedEventData);
static_assert(tagged_data_offset == 26, "tagged-event measurement layout");

void fill_event(uint8_t *event, uint32_t event_size, uint32_t index,
                const stub_tagged_event &row) {
  EFI_TCG2_EVENT *head = reinterpret_cast<EFI_TCG2_EVENT *>(event);
  head->Size = event_size;
  head->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  head->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  head->Header.PCRIndex = index;
  head->Header.EventType = EV_EVENT_TAG;
  TCG_PCClientTaggedEvent *tagged =
      reinterpret_cast<TCG_PCClientTaggedEvent *>(event + tagged_event_offset);
  tagged->taggedEventID = row.tag_id;
  tagged->taggedEventDataSize = row.description_size;
  uint32_t copy = row.description_size;
  if (copy > sizeof row.description) {
    copy = sizeof row.description;
  }
  memcpy(tagged->taggedEventData, row.description, copy);
}

/* The tagged event of one measurement, built, handed to the protocol and
 * freed. */
EFI_STATUS log_tagged_event(EFI_TCG2_PROTOCOL *tcg2, EFI_CC_MEASUREMENT_PROTOCOL *cc,
                            uint32_t data, uint32_t size, uint32_t index,
                            const stub_tagged_event &tag) {
  const uint32_t event_size = tag.description_size > 0xffffffffu - tagged_data_offset
                                  ? 0xffffffffu
                                  : tag.description_size + tagged_data_offset;
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  uint8_t *event = nullptr;
  EFI_STATUS status =
      bs->AllocatePool(EfiLoaderData, event_size, reinterpret_cast<VOID **>(&event));
  if (status != EFI_SUCCESS) {
    return status;
  }
  fill_event(event, event_size, index, tag);
  /* Flags 0: the firmware hashes the data range itself. */
  status = tcg2 != nullptr ? tcg2->HashLogExtendEvent(tcg2, 0, data, size,
                                                      reinterpret_cast<EFI_TCG2_EVENT *>(event))
                           : cc->HashLogExtendEvent(cc, 0, data, size,
                                                    reinterpret_cast<EFI_CC_EVENT *>(event));
  bs->FreePool(event);
  return status;
}

}  // namespace

extern "C" EFI_STATUS stub_measure_to_pcr(uint32_t data, uint32_t size, uint32_t row) {
  const stub_tagged_event &tag = stub_tagged_event_table[row];
  uint32_t index = tag.pcr_index;
  EFI_STATUS status = EFI_SUCCESS;

  EFI_TCG2_PROTOCOL *tcg2 = locate<EFI_TCG2_PROTOCOL>(EFI_TCG2_PROTOCOL_GUID);
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  if (tcg2 == nullptr) {
    cc = locate<EFI_CC_MEASUREMENT_PROTOCOL>(EFI_CC_MEASUREMENT_PROTOCOL_GUID);
    if (cc == nullptr) {
      return EFI_UNSUPPORTED;
    }
    /* Measurement registers are not PCRs: the firmware says which one
     * stands for this PCR. */
    status = cc->MapPcrToMrIndex(cc, tag.pcr_index, &index);
  }
  if (status == EFI_SUCCESS) {
    status = log_tagged_event(tcg2, cc, data, size, index, tag);
  }
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", row,
             status);
  }
  return status;
}
