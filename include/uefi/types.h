/*
 * Basic UEFI types in the 32-bit ARM binding: pointers and UINTN are 32 bits,
 * 64-bit values are aligned to 8 inside records, calls follow the AAPCS.
 *
 * The host tests are built for 32-bit x86, whose ABI aligns 64-bit record
 * members to 4 only. UINT64 therefore carries an explicit 8-byte alignment,
 * so that every firmware record has the same layout in the image and in the
 * host build (the static_asserts beside each record check it in both).
 */
#ifndef ZORUN_UEFI_TYPES_H
#define ZORUN_UEFI_TYPES_H

#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64 __attribute__((aligned(8)));
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64 __attribute__((aligned(8)));
typedef uint32_t UINTN;
typedef int32_t INTN;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef uint16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(VOID *) == 4, "the UEFI layer is for 32-bit code");
static_assert(sizeof(UINTN) == 4 && sizeof(UINT64) == 8 && alignof(UINT64) == 8,
              "32-bit ARM binding");

/* A record member of this type keeps a slot that this code never calls
 * through: the layout of the table matters, the signature does not. */
typedef VOID (*EFI_UNUSED_SERVICE)(VOID);

#endif
