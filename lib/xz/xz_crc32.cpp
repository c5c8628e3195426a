// CRC-32 of the XZ format (the IEEE polynomial, reflected).
#include "xz_private.h"

// A plain zero-initialised global: the image places it in its zero-
// initialised data, and xz_crc32_init fills it before every decode.
uint32_t xz_crc32_table[256];

namespace {

constexpr uint32_t kPoly = 0xedb88320u;
// Below this a block is not worth splitting.
constexpr uint32_t kSplitMin = 256;

// a * b modulo the polynomial; reflected, so bit 31 is the x^0 term.
uint32_t mult_mod_poly(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m; m >>= 1) {
        if (a & m)
            product ^= b;
        b = (b >> 1) ^ (kPoly & (0u - (b & 1)));
    }
    return product;
}

// x^(8n) mod the polynomial: multiplying a CRC register by it has the
// effect of n zero bytes.
uint32_t zero_bytes_factor(uint32_t n)
{
    uint32_t result = 1u << 31;  // x^0
    uint32_t power = 1u << 23;   // x^8
    for (; n; n >>= 1) {
        if (n & 1)
            result = mult_mod_poly(result, power);
        power = mult_mod_poly(power, power);
    }
    return result;
}

} // namespace

extern "C" void xz_crc32_init(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int j = 0; j < 8; ++j)
            r = (r >> 1) ^ (kPoly & (0u - (r & 1)));
        xz_crc32_table[i] = r;
    }
}

namespace xz {

uint32_t crc32_update(uint32_t crc, const uint8_t *p, uint32_t n)
{
    const uint32_t *table = xz_crc32_table;
    uint32_t s = ~crc;
    if (n >= kSplitMin) {
        // A byte-wise CRC waits on each table load; four quarters in
        // step keep four loads in flight. The register is linear, so
        // CRC(A B) = CRC(A) * x^(8|B|) + CRC of B from a zero register.
        const uint32_t q = n >> 2;
        const uint8_t *p1 = p + q, *p2 = p1 + q, *p3 = p2 + q;
        uint32_t s1 = 0, s2 = 0, s3 = 0;
        for (uint32_t i = 0; i < q; ++i) {
            s = table[(s ^ p[i]) & 0xff] ^ (s >> 8);
            s1 = table[(s1 ^ p1[i]) & 0xff] ^ (s1 >> 8);
            s2 = table[(s2 ^ p2[i]) & 0xff] ^ (s2 >> 8);
            s3 = table[(s3 ^ p3[i]) & 0xff] ^ (s3 >> 8);
        }
        const uint32_t shift = zero_bytes_factor(q);
        s = mult_mod_poly(s, shift) ^ s1;
        s = mult_mod_poly(s, shift) ^ s2;
        s = mult_mod_poly(s, shift) ^ s3;
        p += 4 * q;
        n -= 4 * q;
    }
    for (; n; --n, ++p)
        s = table[(s ^ *p) & 0xff] ^ (s >> 8);
    return ~s;
}

} // namespace xz
