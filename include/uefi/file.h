/*
 * File access: the simple file system of a volume, the file protocol of
 * an open file or directory, and the file information record.
 */
#ifndef ZORUN_UEFI_FILE_H
#define ZORUN_UEFI_FILE_H

#include <stddef.h>

#include "uefi/guid.h"
#include "uefi/types.h"

struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

typedef EFI_STATUS (*EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8,
              "simple file system layout");
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "simple file system layout");

constexpr UINT64 EFI_FILE_MODE_READ = 0x1;

typedef EFI_STATUS (*EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                    const CHAR16 *FileName, UINT64 OpenMode,
                                    UINT64 Attributes);
typedef EFI_STATUS (*EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
typedef EFI_STATUS (*EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS (*EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This,
                                        const EFI_GUID *InformationType, UINTN *BufferSize,
                                        VOID *Buffer);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  EFI_UNUSED_SERVICE Delete;
  EFI_FILE_READ Read;
  EFI_UNUSED_SERVICE Write;
  EFI_UNUSED_SERVICE GetPosition;
  EFI_UNUSED_SERVICE SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  EFI_UNUSED_SERVICE SetInfo;
  EFI_UNUSED_SERVICE Flush;
  /* Revision 2 */
  EFI_UNUSED_SERVICE OpenEx;
  EFI_UNUSED_SERVICE ReadEx;
  EFI_UNUSED_SERVICE WriteEx;
  EFI_UNUSED_SERVICE FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36, "file protocol layout");
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60, "file protocol layout");
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64, "file protocol layout");

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(offsetof(EFI_TIME, Nanosecond) == 8, "time layout");
static_assert(offsetof(EFI_TIME, TimeZone) == 12, "time layout");
static_assert(sizeof(EFI_TIME) == 16, "time layout");

/* Its name follows the fixed part, NUL-terminated. */
struct EFI_FILE_INFO {
  UINT64 Size; /* of the whole record, name included */
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8, "file information layout");
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24, "file information layout");
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56, "file information layout");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "file information layout");
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "file information layout");
static_assert(sizeof(EFI_FILE_INFO) == 80, "file information layout");

constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;

constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

#endif
