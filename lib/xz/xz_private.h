// Internal interfaces of the XZ decoder: shared by its translation units,
// hidden from the rest of the image.
#ifndef ZORUN_LIB_XZ_XZ_PRIVATE_H
#define ZORUN_LIB_XZ_XZ_PRIVATE_H

#include <stdint.h>

#include "xz.h"

#define XZ_INTERNAL __attribute__((visibility("hidden")))

namespace xz {

// Probability layout of the LZMA decoder (11-bit probabilities, one
// uint16_t each). LZMA2 limits lc + lp to 4, which bounds the literal coder.
enum : uint32_t {
    kStates = 12,
    kPosStatesMax = 16,
    kLenLowSymbols = 8,
    kLenHighSymbols = 256,

    kLenChoice = 0,
    kLenChoice2 = 1,
    kLenLow = 2,
    kLenMid = kLenLow + kPosStatesMax * kLenLowSymbols,
    kLenHigh = kLenMid + kPosStatesMax * kLenLowSymbols,
    kLenCoderSize = kLenHigh + kLenHighSymbols,

    kIsMatch = 0,
    kIsRep = kIsMatch + kStates * kPosStatesMax,
    kIsRep0 = kIsRep + kStates,
    kIsRep1 = kIsRep0 + kStates,
    kIsRep2 = kIsRep1 + kStates,
    kIsRep0Long = kIsRep2 + kStates,
    kDistSlot = kIsRep0Long + kStates * kPosStatesMax,
    kDistSpecial = kDistSlot + 4 * 64,
    kDistAlign = kDistSpecial + 128 - 14,
    kMatchLen = kDistAlign + 16,
    kRepLen = kMatchLen + kLenCoderSize,
    kLiteral = kRepLen + kLenCoderSize,
    kLiteralCoderSize = 0x300,
    kLcLpMax = 4,
    kProbCount = kLiteral + (kLiteralCoderSize << kLcLpMax),
};

// The decoder's only memory: the block taken in xz_dec_init.
struct lzma_probs {
    uint16_t p[kProbCount];
};

// LZMA state that lives from chunk to chunk within one block.
struct lzma2_state {
    uint16_t *probs;
    uint32_t state;
    uint32_t rep0, rep1, rep2, rep3;
    uint32_t lc, lp, lp_mask, pb_mask;
    // Distances must stay below this (the dictionary size as the reference
    // decoder rounds it), besides staying inside what has been decoded.
    uint32_t dict_limit;
};

// Decodes the LZMA2 data of one block from in[in_pos) up to and including
// its end marker, appending to out[out_pos, out_limit). Returns
// XZ_STREAM_END at the end marker, otherwise the error.
XZ_INTERNAL xz_ret lzma2_decode(lzma2_state &s, const uint8_t *in, uint32_t &in_pos,
                                uint32_t in_size, uint8_t *out, uint32_t &out_pos,
                                uint32_t out_limit);

// Undoes the ARM branch-call filter in place; start is the position of
// buf[0] in the filter's address space.
XZ_INTERNAL void arm_unfilter(uint8_t *buf, uint32_t size, uint32_t start);

// CRC-32 (IEEE, reflected) over n bytes, continuing from crc.
XZ_INTERNAL uint32_t crc32_update(uint32_t crc, const uint8_t *p, uint32_t n);

} // namespace xz

#endif
