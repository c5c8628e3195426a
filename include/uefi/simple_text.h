/*
 * The console protocols: simple text output (ConOut) and simple text input
 * (ConIn).
 */
#ifndef ZORUN_UEFI_SIMPLE_TEXT_H
#define ZORUN_UEFI_SIMPLE_TEXT_H

#include <stddef.h>

#include "uefi/types.h"

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

typedef EFI_STATUS (*EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                      const CHAR16 *String);

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24, "text output mode layout");

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_UNUSED_SERVICE Reset;
  EFI_TEXT_STRING OutputString;
  EFI_UNUSED_SERVICE TestString;
  EFI_UNUSED_SERVICE QueryMode;
  EFI_UNUSED_SERVICE SetMode;
  EFI_UNUSED_SERVICE SetAttribute;
  EFI_UNUSED_SERVICE ClearScreen;
  EFI_UNUSED_SERVICE SetCursorPosition;
  EFI_UNUSED_SERVICE EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4,
              "text output protocol layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36,
              "text output protocol layout");
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40, "text output protocol layout");

struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4, "input key layout");

typedef EFI_STATUS (*EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This,
                                         EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_UNUSED_SERVICE Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4,
              "text input protocol layout");
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8,
              "text input protocol layout");
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12, "text input protocol layout");

#endif
