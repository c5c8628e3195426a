// Every kind of LZMA2 chunk, made by liblzma's encoder: stored chunks with
// and without dictionary reset, and LZMA chunks with no reset, state reset,
// new properties and dictionary reset. The stream is checked to hold each
// kind, then decoded by us and compared with the input.
#include <gtest/gtest.h>
#include <lzma.h>

#include <set>

#include "xz_test_util.h"

namespace {

// Encodes pieces into one block, flushing the encoder after each; after
// the piece change_after the LZMA2 options change (new lc/lp/pb: a chunk
// with new properties follows).
bytes encode_with_option_change(const std::vector<bytes> &pieces, size_t change_after)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 1 << 20;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32), LZMA_OK);
    bytes out(1 << 22);
    strm.next_out = out.data();
    strm.avail_out = out.size();
    for (size_t i = 0; i < pieces.size(); ++i) {
        strm.next_in = pieces[i].data();
        strm.avail_in = pieces[i].size();
        EXPECT_EQ(lzma_code(&strm, LZMA_RUN), LZMA_OK);
        EXPECT_EQ(lzma_code(&strm, LZMA_SYNC_FLUSH), LZMA_STREAM_END);
        if (i == change_after) {
            opt.lc = 1;
            opt.lp = 2;
            opt.pb = 0;
            EXPECT_EQ(lzma_filters_update(&strm, filters), LZMA_OK);
        }
    }
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

// The control bytes of a block's chunks, by kind.
std::set<uint32_t> chunk_kinds(const bytes &s, uint32_t block)
{
    std::set<uint32_t> kinds;
    uint32_t pos = block + (s[block] + 1u) * 4;
    for (;;) {
        const uint32_t control = s[pos];
        if (control == 0)
            break;
        if (control < 0x80) {
            kinds.insert(control);
            pos += 3 + ((s[pos + 1] << 8) | s[pos + 2]) + 1;
        } else {
            kinds.insert(control & 0xe0);
            pos += 5 + (control >= 0xc0) + ((s[pos + 3] << 8) | s[pos + 4]) + 1;
        }
    }
    return kinds;
}

TEST(Lzma2Chunks, EveryKindDecodes)
{
    bytes code = a32_code();
    code.resize(120000);
    // Code (dictionary reset), random data (stored chunks), text after them
    // (state reset) long enough for more chunks (no reset), then new
    // options, random data and code again (new properties).
    const std::vector<bytes> pieces = {code, random_bytes(70000, 21), text_like(600000, 22),
                                       random_bytes(3000, 23), code};
    bytes all;
    for (const bytes &p : pieces)
        all.insert(all.end(), p.begin(), p.end());

    const bytes s = encode_with_option_change(pieces, 2);
    const stream_layout l = parse_layout(s);
    ASSERT_EQ(l.blocks.size(), 1u);
    const std::set<uint32_t> kinds = chunk_kinds(s, l.blocks[0]);
    // (0x01, a stored chunk with dictionary reset, only starts a block: below.)
    EXPECT_EQ(kinds, (std::set<uint32_t>{0x02, 0x80, 0xa0, 0xc0, 0xe0}));

    const our_result r = our_decode(s);
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_TRUE(r.out == all);

    // A stream that starts with a stored chunk (dictionary reset by 0x01).
    const bytes stored_first = xz_compress(random_bytes(100000, 24), "--check=crc32 -6");
    EXPECT_EQ(chunk_kinds(stored_first, 12).count(0x01), 1u);
    EXPECT_EQ(our_decode(stored_first).ret, XZ_STREAM_END);
}

} // namespace
