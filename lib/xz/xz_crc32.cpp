// CRC-32 of the XZ format (the IEEE polynomial, reflected).
#include "xz_private.h"

// A plain zero-initialised global: the image places it in its zero-
// initialised data, and xz_crc32_init fills it before every decode.
uint32_t xz_crc32_table[256];

extern "C" void xz_crc32_init(void)
{
    const uint32_t poly = 0xedb88320u;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int j = 0; j < 8; ++j)
            r = (r >> 1) ^ (poly & (0u - (r & 1)));
        xz_crc32_table[i] = r;
    }
}

namespace xz {

uint32_t crc32_update(uint32_t crc, const uint8_t *p, uint32_t n)
{
    const uint32_t *table = xz_crc32_table;
    crc = ~crc;
    for (; n >= 4; n -= 4, p += 4) {
        crc = table[(crc ^ p[0]) & 0xff] ^ (crc >> 8);
        crc = table[(crc ^ p[1]) & 0xff] ^ (crc >> 8);
        crc = table[(crc ^ p[2]) & 0xff] ^ (crc >> 8);
        crc = table[(crc ^ p[3]) & 0xff] ^ (crc >> 8);
    }
    for (; n; --n, ++p)
        crc = table[(crc ^ *p) & 0xff] ^ (crc >> 8);
    return ~crc;
}

} // namespace xz
