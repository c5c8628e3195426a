/*
 * The confidential-computing measurement protocol
 * (EFI_CC_MEASUREMENT_PROTOCOL): the TCG2 protocol's counterpart on
 * firmware whose measurement registers are not TPM PCRs. Its events and its
 * final-events table have the TCG2 layouts, with a measurement-register
 * index where TCG2 has the PCR index.
 */
#ifndef ZORUN_UEFI_CC_MEASUREMENT_H
#define ZORUN_UEFI_CC_MEASUREMENT_H

#include <stddef.h>

#include "uefi/guid.h"
#include "uefi/tcg2.h"
#include "uefi/types.h"

constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

typedef UINT32 EFI_CC_MR_INDEX;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;

struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  EFI_CC_MR_INDEX MrIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14, "CC event header layout");
static_assert(offsetof(EFI_CC_EVENT_HEADER, MrIndex) == 6, "CC event header layout");
static_assert(offsetof(EFI_CC_EVENT_HEADER, EventType) == 10, "CC event header layout");

struct __attribute__((packed)) EFI_CC_EVENT {
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[1];
};
static_assert(offsetof(EFI_CC_EVENT, Event) == 18, "CC event layout");

struct EFI_CC_MEASUREMENT_PROTOCOL;

typedef EFI_STATUS (*EFI_CC_GET_EVENT_LOG)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                           EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                           EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                           EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                           BOOLEAN *EventLogTruncated);
typedef EFI_STATUS (*EFI_CC_HASH_LOG_EXTEND_EVENT)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                   UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                                   UINT64 DataToHashLen, EFI_CC_EVENT *CcEvent);
typedef EFI_STATUS (*EFI_CC_MAP_PCR_TO_MR_INDEX)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                                 TCG_PCRINDEX PcrIndex, EFI_CC_MR_INDEX *MrIndex);

struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_UNUSED_SERVICE GetCapability;
  EFI_CC_GET_EVENT_LOG GetEventLog;
  EFI_CC_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
  EFI_CC_MAP_PCR_TO_MR_INDEX MapPcrToMrIndex;
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog) == 4, "CC protocol layout");
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 8,
              "CC protocol layout");
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 12,
              "CC protocol layout");
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 16, "CC protocol layout");

/* Same layout as EFI_TCG2_FINAL_EVENTS_TABLE. */
typedef EFI_TCG2_FINAL_EVENTS_TABLE EFI_CC_FINAL_EVENTS_TABLE;

#endif
