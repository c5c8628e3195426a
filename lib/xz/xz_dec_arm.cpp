// The ARM branch-call filter, decoding direction: BL instructions carry
// absolute targets in the filtered data; turn them back into offsets.
#include "xz_private.h"

namespace xz {

void arm_unfilter(uint8_t *buf, uint32_t size, uint32_t start)
{
    // An A32 BL is "cond=AL, 1011" in its top byte: 0xeb, little-endian.
    const uint8_t bl_always = 0xeb;
    // The branch offset is relative to the instruction's address + 8.
    const uint32_t pc_ahead = 8;
    for (uint32_t i = 0; size - i >= 4; i += 4) {
        uint8_t *w = buf + i;
        if (w[3] != bl_always)
            continue;
        uint32_t target = (static_cast<uint32_t>(w[2]) << 16 | static_cast<uint32_t>(w[1]) << 8 |
                           w[0]) << 2;
        uint32_t offset = (target - (start + i + pc_ahead)) >> 2;
        w[0] = static_cast<uint8_t>(offset);
        w[1] = static_cast<uint8_t>(offset >> 8);
        w[2] = static_cast<uint8_t>(offset >> 16);
    }
}

} // namespace xz
