/*
 * EFI_TCG2_PROTOCOL: the firmware's TPM 2.0 interface (capabilities, the
 * event log, measurements, raw TPM commands), the event record that
 * HashLogExtendEvent takes, and the event-log records it hands out: the TPM
 * 1.2 log entry, the crypto-agile entry with the header event that
 * describes its digests, the tagged event, and the final-events table. Log
 * records are packed and little-endian; their fields need not be aligned in
 * memory. Only the functions this code calls carry their prototypes; the
 * others keep the table's layout.
 */
#ifndef ZORUN_UEFI_TCG2_H
#define ZORUN_UEFI_TCG2_H

#include <stddef.h>

#include "uefi/guid.h"
#include "uefi/types.h"

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
/* Configuration table: the events logged after GetEventLog was first called. */
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

typedef UINT32 TCG_PCRINDEX;
typedef UINT32 TCG_EVENTTYPE;
constexpr TCG_EVENTTYPE EV_NO_ACTION = 0x3;
constexpr TCG_EVENTTYPE EV_EVENT_TAG = 0x6;

/* Algorithm ids of the crypto-agile log (TPM_ALG_ID). */
constexpr UINT16 TPM_ALG_SHA1 = 0x0004;
constexpr UINT16 TPM_ALG_SHA256 = 0x000b;
constexpr UINT32 TPM_SHA1_DIGEST_SIZE = 20;

/* Bits of HashAlgorithmBitmap and ActivePcrBanks. */
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x1;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x2;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x4;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x8;
constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x10;

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};
static_assert(sizeof(EFI_TCG2_VERSION) == 2, "TCG2 version layout");

/* The caller sets Size to the size it allocated; the firmware fills in at
 * most that much and sets Size to what it wrote. */
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  UINT32 ActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1,
              "TCG2 capability layout");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3,
              "TCG2 capability layout");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8,
              "TCG2 capability layout");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12,
              "TCG2 capability layout");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16,
              "TCG2 capability layout");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18,
              "TCG2 capability layout");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20,
              "TCG2 capability layout");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24,
              "TCG2 capability layout");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks) == 28,
              "TCG2 capability layout");
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32,
              "TCG2 capability layout");
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36, "TCG2 capability layout");

/* The event handed to HashLogExtendEvent: packed, Size covers the whole
 * record including the event data that follows the header. */
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize; /* 14 */
  UINT16 HeaderVersion; /* 1 */
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4, "TCG2 event header layout");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6, "TCG2 event header layout");
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10, "TCG2 event header layout");
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14, "TCG2 event header layout");

struct __attribute__((packed)) EFI_TCG2_EVENT {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4, "TCG2 event layout");
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18, "TCG2 event layout");

constexpr UINT32 EFI_TCG2_EVENT_HEADER_VERSION = 1;

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS (*EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL *This,
                                              EFI_TCG2_BOOT_SERVICE_CAPABILITY *Capability);
typedef EFI_STATUS (*EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This,
                                             EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                             EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                             EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                             BOOLEAN *EventLogTruncated);
typedef EFI_STATUS (*EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                     EFI_PHYSICAL_ADDRESS DataToHash,
                                                     UINT64 DataToHashLen,
                                                     EFI_TCG2_EVENT *EfiTcgEvent);
typedef EFI_STATUS (*EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This,
                                              UINT32 InputParameterBlockSize,
                                              const UINT8 *InputParameterBlock,
                                              UINT32 OutputParameterBlockSize,
                                              UINT8 *OutputParameterBlock);

struct EFI_TCG2_PROTOCOL {
  EFI_TCG2_GET_CAPABILITY GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  EFI_UNUSED_SERVICE GetActivePcrBanks;
  EFI_UNUSED_SERVICE SetActivePcrBanks;
  EFI_UNUSED_SERVICE GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4, "TCG2 protocol layout");
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8, "TCG2 protocol layout");
static_assert(offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 12, "TCG2 protocol layout");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "TCG2 protocol layout");

/* A TPM 1.2 log entry (also the first entry of a crypto-agile log). */
struct __attribute__((packed)) TCG_PCR_EVENT {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT8 Digest[TPM_SHA1_DIGEST_SIZE];
  UINT32 EventSize;
  UINT8 Event[];
};
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8, "TPM 1.2 log entry layout");
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28, "TPM 1.2 log entry layout");
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32, "TPM 1.2 log entry layout");

/* The event data of a crypto-agile log's header entry: which digests each
 * later entry carries, and how long each is. */
struct __attribute__((packed)) TCG_EfiSpecIdEventAlgorithmSize {
  UINT16 algorithmId;
  UINT16 digestSize;
};
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4, "algorithm row layout");

struct __attribute__((packed)) TCG_EfiSpecIdEventStruct {
  UINT8 signature[16]; /* "Spec ID Event03" and a NUL */
  UINT32 platformClass;
  UINT8 specVersionMinor;
  UINT8 specVersionMajor;
  UINT8 specErrata;
  UINT8 uintnSize;
  UINT32 numberOfAlgorithms;
  TCG_EfiSpecIdEventAlgorithmSize digestSizes[];
};
static_assert(offsetof(TCG_EfiSpecIdEventStruct, platformClass) == 16, "spec-id event layout");
static_assert(offsetof(TCG_EfiSpecIdEventStruct, numberOfAlgorithms) == 24,
              "spec-id event layout");
static_assert(offsetof(TCG_EfiSpecIdEventStruct, digestSizes) == 28, "spec-id event layout");

constexpr char TCG_EfiSpecIdEvent_SIGNATURE_03[16] = "Spec ID Event03";

/* A crypto-agile entry starts with these fields; the digests (each a u16
 * algorithm id and its digest), a u32 EventSize and the event data follow. */
struct __attribute__((packed)) TCG_PCR_EVENT2_HEAD {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT32 DigestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12, "crypto-agile entry layout");

/* The event data of an EV_EVENT_TAG event. */
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  UINT32 taggedEventDataSize;
  UINT8 taggedEventData[];
};
static_assert(offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8, "tagged event layout");

/* Events logged after ExitBootServices was first reached; crypto-agile
 * entries from byte 16. */
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  UINT64 NumberOfEvents;
  UINT8 Event[];
};
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8,
              "final-events table layout");
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event) == 16, "final-events table layout");

#endif
