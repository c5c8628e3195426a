// The .xz container in single-call mode: stream header, blocks, index and
// footer, all verified; the block data goes to the LZMA2 decoder.
#include <string.h>

#include "boot_heap.h"
#include "xz_private.h"

namespace xz {
namespace {

// Walks an .xz stream in its fixed order: header, blocks until a zero byte, index, footer.
// xz_dec_run copies the caller's buffer into a stream_decoder, whose positions each step advances,
// and writes the positions back at the end. decode_block decodes, unfilters and checks one block
// and adds its sizes to a running summary; decode_index builds the same summary from the index
// records and compares the two. The handle from xz_dec_init supplies the probability memory that
// all blocks reuse, until xz_dec_end frees it.
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kFooterSize = 12;
constexpr uint8_t kHeaderMagic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t kFooterMagic[2] = {'Y', 'Z'};

constexpr uint32_t kCheckNone = 0;
constexpr uint32_t kCheckCrc32 = 1;
constexpr uint32_t kCheckCrc32Size = 4;

constexpr uint32_t kVliBytesMax = 9;
constexpr uint64_t kVliMax = UINT64_MAX / 2;
constexpr uint64_t kUnpaddedMin = 5;

constexpr uint32_t kBlockFilterCountMask = 0x03;
constexpr uint32_t kBlockReservedMask = 0x3c;
constexpr uint32_t kBlockHasCompressedSize = 0x40;
constexpr uint32_t kBlockHasUncompressedSize = 0x80;

constexpr uint64_t kFilterArm = 0x07;
constexpr uint64_t kFilterLzma2 = 0x21;
// The largest property whose dictionary size fits in 32 bits: 39 gives 3 << 30, while 40 would
// need 2 << 31.
constexpr uint32_t kLzma2DictPropMax = 39;

inline uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t crc32(const uint8_t *p, uint32_t n)
{
    return crc32_update(0, p, n);
}

// A variable-length integer as the format encodes it: 7 bits a byte, low
// first, at most 9 bytes, no superfluous zero byte at the end.
xz_ret read_vli(const uint8_t *in, uint32_t &pos, uint32_t end, uint64_t &value)
{
    value = 0;
    for (uint32_t i = 0; i < kVliBytesMax; ++i) {
        if (pos >= end)
            return XZ_DATA_ERROR;
        const uint32_t byte = in[pos++];
        // Bytes 0xac 0x02 give 0x2c + (2 << 7) = 300. Nine groups of seven bits fill 63 bits, so
        // the shift stays within the value.
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80))
            return byte == 0 && i != 0 ? XZ_DATA_ERROR : XZ_OK;
    }
    // The ninth byte still announced another one.
    return XZ_DATA_ERROR;
}

// What a block header says about its block.
struct block_header {
    uint32_t size;
    bool has_compressed, has_uncompressed;
    // Set only when the matching has_ flag is; test the flag before reading either.
    uint64_t compressed, uncompressed;
    bool arm;
    // The address assumed for the first output byte of the block when branch targets are
    // converted.
    uint32_t arm_start;
    uint32_t dict_limit;
};

// The caller guarantees that all size bytes are in the input and that size is a multiple of four
// and at least 8. The last four bytes are a CRC32 of the rest, checked before any field is used; a
// header is laid out as size byte, flags, optional sizes, filters and zero padding.
xz_ret parse_block_header(const uint8_t *h, uint32_t size, block_header &bh)
{
    bh.size = size;
    if (crc32(h, size - 4) != le32(h + size - 4))
        return XZ_DATA_ERROR;
    const uint32_t flags = h[1];
    if (flags & kBlockReservedMask)
        return XZ_OPTIONS_ERROR;
    const uint32_t end = size - 4;
    uint32_t pos = 2;
    bh.has_compressed = flags & kBlockHasCompressedSize;
    bh.has_uncompressed = flags & kBlockHasUncompressedSize;
    xz_ret r;
    if (bh.has_compressed) {
        if ((r = read_vli(h, pos, end, bh.compressed)) != XZ_OK)
            return r;
        if (bh.compressed == 0)
            return XZ_DATA_ERROR;
    }
    if (bh.has_uncompressed && (r = read_vli(h, pos, end, bh.uncompressed)) != XZ_OK)
        return r;

    // Only LZMA2, optionally after the ARM filter.
    const uint32_t filters = (flags & kBlockFilterCountMask) + 1;
    if (filters > 2)
        return XZ_OPTIONS_ERROR;
    bh.arm = false;
    bh.arm_start = 0;
    for (uint32_t f = 0; f < filters; ++f) {
        uint64_t id, props_size;
        if ((r = read_vli(h, pos, end, id)) != XZ_OK ||
            (r = read_vli(h, pos, end, props_size)) != XZ_OK)
            return r;
        // read_vli never moves pos past end, so the difference cannot wrap, and this check makes
        // the property reads below and the narrowing cast at the loop's end valid.
        if (props_size > end - pos)
            return XZ_DATA_ERROR;
        const bool last = f + 1 == filters;
        // Position decides as well as id: ARM is accepted only before the last filter and LZMA2
        // only as the last, so ARM alone or LZMA2 twice is refused.
        if (!last && id == kFilterArm) {
            if (props_size == 4) {
                // A start offset must keep instructions word-aligned.
                bh.arm_start = le32(h + pos);
                if (bh.arm_start & 3)
                    return XZ_OPTIONS_ERROR;
            } else if (props_size != 0) {
                return XZ_OPTIONS_ERROR;
            }
            bh.arm = true;
        } else if (last && id == kFilterLzma2) {
            if (props_size != 1)
                return XZ_OPTIONS_ERROR;
            const uint32_t prop = h[pos];
            if (prop > kLzma2DictPropMax)
                return XZ_OPTIONS_ERROR;
            // Sizes are 2 or 3 times a power of two: property 0 gives 4096, 1 gives 6144 and 22
            // gives 8 MiB.
            uint32_t dict = (2 | (prop & 1)) << (prop / 2 + 11);
            // Distances are checked against the dictionary size as the
            // reference decoder sizes its buffer: at least 4 KiB, rounded up
            // to a multiple of 16.
            if (dict < 4096)
                dict = 4096;
            bh.dict_limit = (dict + 15) & ~15u;
        } else {
            return XZ_OPTIONS_ERROR;
        }
        pos += static_cast<uint32_t>(props_size);
    }
    for (; pos < end; ++pos)
        if (h[pos] != 0)
            return XZ_OPTIONS_ERROR;
    return XZ_OK;
}

// The blocks as seen while decoding, to be compared with the index.
struct block_summary {
    uint64_t count;
    uint64_t unpadded_sum;
    uint64_t uncompressed_sum;
    uint32_t record_crc;
};

// Folds one record into the totals, so any number of blocks can be compared in constant memory.
// Both values are written out in eight bytes each, low first, so equal records give equal bytes;
// the chained CRC also notices records in a different order, which the sums alone would miss.
void summary_add(block_summary &sum, uint64_t unpadded, uint64_t uncompressed)
{
    uint8_t rec[16];
    for (uint32_t i = 0; i < 8; ++i) {
        rec[i] = static_cast<uint8_t>(unpadded >> (8 * i));
        rec[8 + i] = static_cast<uint8_t>(uncompressed >> (8 * i));
    }
    ++sum.count;
    sum.unpadded_sum += unpadded;
    sum.uncompressed_sum += uncompressed;
    sum.record_crc = crc32_update(sum.record_crc, rec, sizeof rec);
}

struct stream_decoder {
    lzma_probs *probs;
    const uint8_t *in;
    uint32_t in_pos, in_size;
    uint8_t *out;
    // out_limit is an offset from out, like out_pos, and not a count of bytes left.
    uint32_t out_pos, out_limit;
    uint32_t check;
    block_summary blocks;
};

// Called with in_pos inside the input and on a nonzero byte, as decode_stream has checked.
xz_ret decode_block(stream_decoder &d)
{
    const uint32_t block_start = d.in_pos;
    // A size byte of 2 means 12 bytes; the nonzero byte makes the minimum 8, and the maximum is
    // 1024.
    const uint32_t header_size = (static_cast<uint32_t>(d.in[block_start]) + 1) * 4;
    if (header_size > d.in_size - block_start)
        return XZ_DATA_ERROR;
    block_header bh;
    xz_ret r = parse_block_header(d.in + block_start, header_size, bh);
    if (r != XZ_OK)
        return r;
    d.in_pos += header_size;

    const uint32_t data_start = d.in_pos;
    const uint32_t out_start = d.out_pos;
    lzma2_state s;
    s.probs = d.probs->p;
    s.dict_limit = bh.dict_limit;
    // state and the distances may stay unset: lzma2_decode insists on new properties before the
    // first LZMA data, and these bring a reset that also clears what the last block left in probs.
    s.lc = s.lp = s.lp_mask = s.pb_mask = 0;
    r = lzma2_decode(s, d.in, d.in_pos, d.in_size, d.out, d.out_pos, d.out_limit);
    // Here XZ_STREAM_END marks the end of this block's LZMA2 data, not of the .xz stream.
    if (r != XZ_STREAM_END)
        return r;

    // Measured before the padding is skipped, because the compressed size in the header and the
    // index excludes it.
    const uint32_t compressed = d.in_pos - data_start;
    const uint32_t uncompressed = d.out_pos - out_start;
    if ((bh.has_compressed && bh.compressed != compressed) ||
        (bh.has_uncompressed && bh.uncompressed != uncompressed))
        return XZ_DATA_ERROR;

    // Block padding: zeros up to a multiple of four.
    while (d.in_pos & 3) {
        if (d.in_pos >= d.in_size)
            return XZ_DATA_ERROR;
        if (d.in[d.in_pos++] != 0)
            return XZ_DATA_ERROR;
    }

    uint8_t *const data = d.out + out_start;
    // The filter has to wait for the whole block, since matches copy bytes in their filtered form,
    // and must precede the CRC, which covers the final output. The next block starts with a
    // dictionary reset and so never copies from the changed bytes.
    if (bh.arm)
        arm_unfilter(data, uncompressed, bh.arm_start);

    uint32_t check_size = 0;
    if (d.check == kCheckCrc32) {
        check_size = kCheckCrc32Size;
        if (d.in_size - d.in_pos < check_size)
            return XZ_DATA_ERROR;
        if (crc32(data, uncompressed) != le32(d.in + d.in_pos))
            return XZ_DATA_ERROR;
        d.in_pos += check_size;
    }
    // The unpadded size is header, data and check: 12 + 100 + 4 gives 116.
    summary_add(d.blocks, static_cast<uint64_t>(header_size) + compressed + check_size,
                uncompressed);
    return XZ_OK;
}

// The index: its records must describe exactly the blocks just decoded.
xz_ret decode_index(stream_decoder &d, uint32_t &index_size)
{
    // Both the index CRC and the size named in the footer count from the indicator byte.
    const uint32_t start = d.in_pos;
    ++d.in_pos;  // the index indicator, 0x00
    uint64_t count;
    xz_ret r = read_vli(d.in, d.in_pos, d.in_size, count);
    if (r != XZ_OK)
        return r;
    // Comparing the count first also limits the loop below to the number of blocks really decoded.
    if (count != d.blocks.count)
        return XZ_DATA_ERROR;
    block_summary seen = {};
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t unpadded, uncompressed;
        if ((r = read_vli(d.in, d.in_pos, d.in_size, unpadded)) != XZ_OK ||
            (r = read_vli(d.in, d.in_pos, d.in_size, uncompressed)) != XZ_OK)
            return r;
        if (unpadded < kUnpaddedMin || unpadded > kVliMax)
            return XZ_DATA_ERROR;
        summary_add(seen, unpadded, uncompressed);
    }
    if (seen.unpadded_sum != d.blocks.unpadded_sum ||
        seen.uncompressed_sum != d.blocks.uncompressed_sum ||
        seen.record_crc != d.blocks.record_crc)
        return XZ_DATA_ERROR;
    while (d.in_pos & 3) {
        if (d.in_pos >= d.in_size || d.in[d.in_pos++] != 0)
            return XZ_DATA_ERROR;
    }
    if (d.in_size - d.in_pos < 4)
        return XZ_DATA_ERROR;
    if (crc32(d.in + start, d.in_pos - start) != le32(d.in + d.in_pos))
        return XZ_DATA_ERROR;
    d.in_pos += 4;
    index_size = d.in_pos - start;
    return XZ_OK;
}

// Success is XZ_STREAM_END, with in_pos just past the footer; XZ_OK from a step only means carry
// on.
xz_ret decode_stream(stream_decoder &d)
{
    const uint8_t *in = d.in + d.in_pos;
    const uint32_t avail = d.in_size - d.in_pos;
    // Not XZ if the bytes that are there differ from the magic; cut short
    // if they are all there is.
    for (uint32_t i = 0; i < sizeof kHeaderMagic; ++i) {
        if (i == avail)
            return XZ_DATA_ERROR;
        if (in[i] != kHeaderMagic[i])
            return XZ_FORMAT_ERROR;
    }
    if (avail < kHeaderSize)
        return XZ_DATA_ERROR;
    if (crc32(in + 6, 2) != le32(in + 8))
        return XZ_DATA_ERROR;
    // Flags: a zero byte, then the check type in the low nibble.
    if (in[6] != 0 || (in[7] & 0xf0))
        return XZ_OPTIONS_ERROR;
    d.check = in[7];
    if (d.check != kCheckNone && d.check != kCheckCrc32)
        return XZ_OPTIONS_ERROR;
    d.in_pos += kHeaderSize;

    d.blocks = block_summary{};
    for (;;) {
        if (d.in_pos >= d.in_size)
            return XZ_DATA_ERROR;
        // A block header never starts with zero, so a zero byte here is the index indicator. It
        // may come at once: a stream without blocks is valid and gives no output.
        if (d.in[d.in_pos] == 0)
            break;
        const xz_ret r = decode_block(d);
        if (r != XZ_OK)
            return r;
    }

    uint32_t index_size;
    const xz_ret r = decode_index(d, index_size);
    if (r != XZ_OK)
        return r;

    if (d.in_size - d.in_pos < kFooterSize)
        return XZ_DATA_ERROR;
    const uint8_t *f = d.in + d.in_pos;
    if (f[10] != kFooterMagic[0] || f[11] != kFooterMagic[1])
        return XZ_DATA_ERROR;
    if (crc32(f + 4, 6) != le32(f))
        return XZ_DATA_ERROR;
    // The footer repeats the header's flags and gives the index size.
    if (f[8] != in[6] || f[9] != in[7])
        return XZ_DATA_ERROR;
    // The footer stores the index size in units of four, less one: 7 stands for 32 bytes. The
    // 64-bit sum keeps large stored values from wrapping round to a match.
    if ((static_cast<uint64_t>(le32(f + 4)) + 1) * 4 != index_size)
        return XZ_DATA_ERROR;
    d.in_pos += kFooterSize;
    return XZ_STREAM_END;
}

} // namespace
} // namespace xz

// The handle is the lzma_probs block itself under an opaque type, with its contents not yet set.
// It is null for another mode, which xz_dec_run answers with XZ_MEM_ERROR.
extern "C" struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max)
{
    (void)dict_max;  // the output buffer is the dictionary
    if (mode != XZ_SINGLE)
        return nullptr;
    return reinterpret_cast<xz_dec *>(
        boot_heap_alloc(static_cast<int32_t>(sizeof(xz::lzma_probs))));
}

// The CRC table must have been filled by xz_crc32_init before this call. Each run starts afresh,
// so one handle can serve several streams in turn. in_pos and out_pos are updated on decoding
// errors too, but not when the arguments are refused before decoding starts.
extern "C" enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b)
{
    if (!s)
        return XZ_MEM_ERROR;
    if (b->in_pos > b->in_size)
        return XZ_BUF_ERROR;
    xz::stream_decoder d;
    d.probs = reinterpret_cast<xz::lzma_probs *>(s);
    d.in = b->in;
    d.in_pos = b->in_pos;
    d.in_size = b->in_size;
    d.out = b->out;
    d.out_pos = b->out_pos;
    // "No limit" still ends at the top of the address space: positions are
    // offsets from out, and out + limit must not wrap.
    const uintptr_t to_top = ~reinterpret_cast<uintptr_t>(b->out);
    // With 32-bit pointers and out at 0xfffff000, to_top is 0xfff, and that becomes the limit even
    // if out_size says more.
    d.out_limit = b->out_size < to_top ? b->out_size : static_cast<uint32_t>(to_top);
    if (d.out_pos > d.out_limit)
        return XZ_BUF_ERROR;
    const xz_ret r = xz::decode_stream(d);
    b->in_pos = d.in_pos;
    b->out_pos = d.out_pos;
    return r;
}

extern "C" void xz_dec_end(struct xz_dec *s)
{
    if (s)
        boot_heap_free(s);
}
