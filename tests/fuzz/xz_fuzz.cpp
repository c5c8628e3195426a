// Fuzz target: the image's XZ decoder against liblzma on the same bytes.
// Both decode in one call into a buffer of the same bound; they must agree
// on accepting the input and, when they do, on every output byte and on
// where the stream ends. Our decoder may refuse what the image does not
// support (other checks, other or more filters, dictionary property 40)
// with XZ_OPTIONS_ERROR, and only that.
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "arena_heap.h"
#include "lib/xz/xz.h"

namespace {

constexpr uint32_t kOutBound = 1u << 20;
// liblzma allocates the stream's whole dictionary; beyond this it is not
// asked, which leaves only huge-dictionary streams unchecked.
constexpr uint64_t kReferenceMemlimit = 32u << 20;

// Raw mode: wraps LZMA2 data in a correct container (header, index and
// footer CRCs, sizes from liblzma's raw decoder), so that the fuzzer's
// changes reach the LZMA2 and LZMA decoders instead of failing a CRC.
// Mode byte: bit 7 = ARM filter first; low bits = dictionary property.
void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t put_vli(uint8_t *p, uint64_t v)
{
    uint32_t n = 0;
    while (v >= 0x80) {
        p[n++] = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    p[n++] = static_cast<uint8_t>(v);
    return n;
}

size_t wrap_raw(const uint8_t *data, size_t size, uint8_t *out, uint8_t *scratch)
{
    const bool arm = data[0] & 0x80;
    const uint8_t prop = (data[0] & 0x7f) % 21;  // dictionaries up to 4 MiB
    const uint8_t *raw = data + 1;
    const size_t raw_size = size - 1;

    lzma_options_lzma lz = {};
    lz.dict_size = (2u | (prop & 1)) << (prop / 2 + 11);
    lzma_filter filters[3] = {};
    int f = 0;
    if (arm)
        filters[f++] = {LZMA_FILTER_ARM, nullptr};
    filters[f++] = {LZMA_FILTER_LZMA2, &lz};
    filters[f] = {LZMA_VLI_UNKNOWN, nullptr};
    size_t in_pos = 0, out_pos = 0;
    size_t data_size = raw_size;
    uint64_t uncompressed = 0;
    if (lzma_raw_buffer_decode(filters, nullptr, raw, &in_pos, raw_size, scratch, &out_pos,
                               kOutBound) == LZMA_OK) {
        data_size = in_pos;
        uncompressed = out_pos;
    }

    static const uint8_t header[12] = {0xfd, '7', 'z', 'X', 'Z', 0, 0, 0, 0xff, 0x12, 0xd9, 0x41};
    size_t n = 0;
    memcpy(out, header, sizeof header);  // check none
    n += sizeof header;
    uint8_t *bh = out + n;
    memset(bh, 0, 12);
    bh[0] = 2;
    bh[1] = arm ? 1 : 0;
    uint32_t h = 2;
    if (arm) {
        bh[h++] = 0x07;
        bh[h++] = 0x00;
    }
    bh[h++] = 0x21;
    bh[h++] = 0x01;
    bh[h++] = prop;
    put_le32(bh + 8, lzma_crc32(bh, 8, 0));
    n += 12;
    memcpy(out + n, raw, data_size);
    n += data_size;
    while (n & 3)
        out[n++] = 0;
    const size_t index = n;
    out[n++] = 0;
    out[n++] = 1;
    n += put_vli(out + n, 12 + data_size);
    n += put_vli(out + n, uncompressed);
    while (n & 3)
        out[n++] = 0;
    put_le32(out + n, lzma_crc32(out + index, n - index, 0));
    n += 4;
    uint8_t *footer = out + n;
    put_le32(footer + 4, static_cast<uint32_t>((n - index) / 4 - 1));
    footer[8] = 0;
    footer[9] = 0;
    put_le32(footer, lzma_crc32(footer + 4, 6, 0));
    footer[10] = 'Y';
    footer[11] = 'Z';
    return n + 12;
}

// Fix-up mode (first byte 0xfe): the rest is a stream whose header, first
// block header, index and footer CRCs are recomputed, so that changes to
// the headers get past their CRCs.
void fix_crcs(uint8_t *s, size_t n)
{
    if (n >= 12)
        put_le32(s + 8, lzma_crc32(s + 6, 2, 0));
    if (n >= 13 && s[12] != 0) {
        const size_t header = (s[12] + 1u) * 4;
        if (12 + header <= n)
            put_le32(s + 12 + header - 4, lzma_crc32(s + 12, header - 4, 0));
    }
    if (n >= 24) {
        uint8_t *footer = s + n - 12;
        const uint64_t index_size =
            (static_cast<uint64_t>(footer[4] | footer[5] << 8 | footer[6] << 16) |
             static_cast<uint64_t>(footer[7]) << 24) * 4 + 4;
        if (index_size + 12 + 12 <= n) {
            uint8_t *index = footer - index_size;
            put_le32(footer - 4, lzma_crc32(index, index_size - 4, 0));
        }
        put_le32(footer, lzma_crc32(footer + 4, 6, 0));
    }
}

// Whether a stream that liblzma decodes uses something the image's decoder
// refuses by design: another check, another or a longer filter chain, or
// the dictionary property 40. Read with liblzma's own parsers.
bool refused_by_design(const uint8_t *data, size_t size)
{
    lzma_stream_flags header, footer;
    if (size < 24 || lzma_stream_header_decode(&header, data) != LZMA_OK)
        return false;
    if (header.check != LZMA_CHECK_NONE && header.check != LZMA_CHECK_CRC32)
        return true;
    // The stream ends where liblzma stopped; find its footer and index.
    size_t end = 12;
    {
        uint64_t memlimit = kReferenceMemlimit;
        size_t in_pos = 0, out_pos = 0;
        static uint8_t *scratch = static_cast<uint8_t *>(malloc(kOutBound));
        if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, data, &in_pos, size, scratch,
                                      &out_pos, kOutBound) != LZMA_OK)
            return false;
        end = in_pos;
    }
    if (lzma_stream_footer_decode(&footer, data + end - 12) != LZMA_OK)
        return false;
    lzma_index *index = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t index_pos = end - 12 - footer.backward_size;
    if (lzma_index_buffer_decode(&index, &memlimit, nullptr, data, &index_pos, end - 12) !=
        LZMA_OK)
        return false;
    bool refused = false;
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    while (!refused && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
        const uint8_t *bh = data + iter.block.compressed_file_offset;
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block = {};
        block.version = 1;
        block.check = header.check;
        block.filters = filters;
        block.header_size = lzma_block_header_size_decode(bh[0]);
        if (lzma_block_header_decode(&block, nullptr, bh) != LZMA_OK)
            break;
        int count = 0;
        while (filters[count].id != LZMA_VLI_UNKNOWN)
            ++count;
        const bool plain = count == 1 && filters[0].id == LZMA_FILTER_LZMA2;
        const bool arm = count == 2 && filters[0].id == LZMA_FILTER_ARM &&
                         filters[1].id == LZMA_FILTER_LZMA2;
        if (!plain && !arm)
            refused = true;
        else if (static_cast<lzma_options_lzma *>(filters[count - 1].options)->dict_size >
                 (3u << 30))
            refused = true;
        for (int i = 0; i < count; ++i)
            free(filters[i].options);
    }
    lzma_index_end(index, nullptr);
    return refused;
}

[[noreturn]] void disagree(const char *what, int ours, int theirs)
{
    fprintf(stderr, "xz decoders disagree: %s (ours %d, liblzma %d)\n", what, ours, theirs);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size)
{
    if (input_size > (1u << 24))
        return 0;
    static uint8_t *ours_out = static_cast<uint8_t *>(malloc(kOutBound));
    static uint8_t *ref_out = static_cast<uint8_t *>(malloc(kOutBound));
    // Anything not starting like a stream is LZMA2 data to wrap.
    const uint8_t *data = input;
    size_t size = input_size;
    uint8_t *wrapped = nullptr;
    if (size > 1 && input[0] == 0xfe) {
        wrapped = static_cast<uint8_t *>(malloc(size - 1));
        memcpy(wrapped, input + 1, size - 1);
        size -= 1;
        fix_crcs(wrapped, size);
        data = wrapped;
    } else if (size > 1 && input[0] != 0xfd) {
        wrapped = static_cast<uint8_t *>(malloc(size + 64));
        size = wrap_raw(input, input_size, wrapped, ref_out);
        data = wrapped;
    }

    arena_heap_reset();
    xz_crc32_init();
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    if (!s)
        abort();
    xz_buf b = {data, 0, static_cast<uint32_t>(size), ours_out, 0, kOutBound};
    const xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    if (arena_heap_stats_now().live_blocks != 0 || b.in_pos > size || b.out_pos > kOutBound)
        abort();

    uint64_t memlimit = kReferenceMemlimit;
    size_t in_pos = 0, out_pos = 0;
    const lzma_ret lr = lzma_stream_buffer_decode(&memlimit, 0, nullptr, data, &in_pos, size,
                                                  ref_out, &out_pos, kOutBound);
    if (lr == LZMA_MEMLIMIT_ERROR || lr == LZMA_MEM_ERROR) {
        free(wrapped);
        return 0;
    }
    const bool ref_ok = lr == LZMA_OK;
    static const bool verbose = getenv("XZ_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        fprintf(stderr, "ours %d liblzma %d: %zu bytes in, %u out\n", ret, lr, size, b.out_pos);
    if (ret == XZ_STREAM_END) {
        if (!ref_ok)
            disagree("we accept, liblzma rejects", ret, lr);
        if (b.in_pos != in_pos || b.out_pos != out_pos)
            disagree("stream end or output size", static_cast<int>(b.out_pos),
                     static_cast<int>(out_pos));
        if (memcmp(ours_out, ref_out, out_pos) != 0)
            disagree("output bytes", ret, lr);
    } else if (ref_ok && (ret != XZ_OPTIONS_ERROR || !refused_by_design(data, size))) {
        disagree("liblzma accepts, we reject", ret, lr);
    }
    free(wrapped);
    return 0;
}
