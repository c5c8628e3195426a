/* The firmware's random number generator. */
#ifndef ZORUN_UEFI_RNG_H
#define ZORUN_UEFI_RNG_H

#include <stddef.h>

#include "uefi/guid.h"
#include "uefi/types.h"

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL;

/* A null algorithm leaves the choice to the firmware. */
typedef EFI_STATUS (*EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This,
                                      const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                      UINTN RNGValueLength, UINT8 *RNGValue);

struct EFI_RNG_PROTOCOL {
  EFI_UNUSED_SERVICE GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4, "RNG protocol layout");
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8, "RNG protocol layout");

constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

#endif
