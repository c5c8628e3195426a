// The decoder's CRC-32 (split into quarters for long runs) against
// liblzma's, over lengths around the split threshold and in pieces.
#include <gtest/gtest.h>
#include <lzma.h>

#include "lib/xz/xz_private.h"
#include "xz_test_util.h"

TEST(Crc32, MatchesLiblzmaForEveryLengthAndPiece)
{
    xz_crc32_init();
    const bytes data = random_bytes(5000, 11);
    for (uint32_t n = 0; n <= 1100; ++n)
        ASSERT_EQ(xz::crc32_update(0, data.data(), n), lzma_crc32(data.data(), n, 0)) << n;
    for (uint32_t n : {4095u, 4096u, 4097u, 4999u, 5000u}) {
        ASSERT_EQ(xz::crc32_update(0, data.data(), n), lzma_crc32(data.data(), n, 0)) << n;
        // Continuing a CRC over a second piece.
        const uint32_t first = xz::crc32_update(0, data.data(), 777);
        ASSERT_EQ(xz::crc32_update(first, data.data() + 777, n - 777),
                  lzma_crc32(data.data(), n, 0))
            << n;
    }
}
