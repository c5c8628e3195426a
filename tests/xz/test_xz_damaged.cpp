// Damaged, truncated and unsupported streams: each gives the expected
// result, never a crash, and never a read or write beyond the buffers
// (they end at inaccessible pages).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "arena_heap.h"
#include "xz_test_util.h"

namespace {

// The base stream: A32 code and text, ARM filter, CRC32, three blocks.
const bytes &base_data()
{
    // Built on the first call and kept for later ones. 64 KiB of code and 24 KiB of text make
    // 90112 bytes, which a block size of 32768 splits into 32768, 32768 and 24576: two blocks of
    // code, one of text.
    static bytes data;
    if (data.empty()) {
        data = a32_code();
        data.resize(64 * 1024);
        const bytes t = text_like(24 * 1024, 5);
        data.insert(data.end(), t.begin(), t.end());
    }
    return data;
}

const bytes &base_stream()
{
    static bytes s =
        xz_compress(base_data(), "--check=crc32 --arm --lzma2=preset=6 --block-size=32768");
    return s;
}

// The same with compressed and uncompressed sizes in the block headers.
const bytes &sized_stream()
{
    static bytes s = xz_compress(base_data(), "--check=crc32 -T2 --block-size=32768 -6");
    return s;
}

void fix_stream_header_crc(bytes &s)
{
    // The CRC at bytes 8 to 11 covers just the two flag bytes at 6 and 7. Repairing it lets the
    // decoder get as far as judging the changed flags.
    put_le32(&s[8], crc32_of(&s[6], 2));
}

void fix_block_header_crc(bytes &s, uint32_t block)
{
    // The first header byte counts four-byte words less one, so 2 means 12 bytes, the last four
    // being the CRC. That byte must still be right here.
    const uint32_t size = (s[block] + 1u) * 4;
    put_le32(&s[block + size - 4], crc32_of(&s[block], size - 4));
}

void fix_index_crc(bytes &s)
{
    // Both offsets used here come from the footer's backward size, so that field must be intact
    // when this runs.
    const stream_layout l = parse_layout(s);
    put_le32(&s[l.footer - 4], crc32_of(&s[l.index], l.footer - 4 - l.index));
}

void fix_footer_crc(bytes &s)
{
    // The footer is a CRC, four bytes of backward size, two flag bytes and two magic bytes; the
    // CRC covers the middle six.
    const uint32_t f = static_cast<uint32_t>(s.size()) - 12;
    put_le32(&s[f], crc32_of(&s[f + 4], 6));
}

// Offset of a block header field: the filter flags follow the flags byte
// when no sizes are present (xz's single-threaded output).
uint32_t first_block_header()
{
    // Measured on the unchanged base stream, so it works after a mutation too, but fits just the
    // rows with sized false.
    return parse_layout(base_stream()).blocks[0];
}

using mutation = std::function<void(bytes &)>;

// For input cut short either result is accepted; the tests do not pin which one the decoder picks.
const std::set<xz_ret> kCorrupt = {XZ_DATA_ERROR, XZ_BUF_ERROR};

struct damage_case {
    const char *name;
    bool sized;  // start from the stream with sizes in its block headers
    mutation mutate;
    std::set<xz_ret> expected;
};

// Many rows repair the CRC over the field they change; without that the decoder could stop at the
// CRC with XZ_DATA_ERROR before it judged the field.
const damage_case kDamage[] = {
    {"not_xz_magic", false, [](bytes &s) { s[0] ^= 1; }, {XZ_FORMAT_ERROR}},
    {"not_xz_magic_last_byte", false, [](bytes &s) { s[5] = 1; }, {XZ_FORMAT_ERROR}},
    {"empty_input", false, [](bytes &s) { s.clear(); }, kCorrupt},
    {"magic_prefix_only", false, [](bytes &s) { s.resize(3); }, kCorrupt},
    {"stream_flags_crc", false, [](bytes &s) { s[8] ^= 0x80; }, {XZ_DATA_ERROR}},
    {"check_crc64", false, [](bytes &s) { s[7] = 4; fix_stream_header_crc(s); },
     {XZ_OPTIONS_ERROR}},
    {"check_sha256", false, [](bytes &s) { s[7] = 10; fix_stream_header_crc(s); },
     {XZ_OPTIONS_ERROR}},
    {"check_type_2", false, [](bytes &s) { s[7] = 2; fix_stream_header_crc(s); },
     {XZ_OPTIONS_ERROR}},
    {"stream_flags_reserved", false, [](bytes &s) { s[6] = 1; fix_stream_header_crc(s); },
     {XZ_OPTIONS_ERROR}},
    {"block_header_crc", false, [](bytes &s) { s[first_block_header() + 11] ^= 1; },
     {XZ_DATA_ERROR}},
    {"block_flags_reserved", false,
     [](bytes &s) {
         s[first_block_header() + 1] |= 0x04;
         fix_block_header_crc(s, first_block_header());
     },
     {XZ_OPTIONS_ERROR}},
    {"filter_x86_not_arm", false,
     [](bytes &s) {
         s[first_block_header() + 2] = 0x04;
         fix_block_header_crc(s, first_block_header());
     },
     {XZ_OPTIONS_ERROR}},
    {"filter_delta_not_lzma2", false,
     [](bytes &s) {
         // The ARM filter takes bytes 2 and 3 (id, then a property size of 0), so the LZMA2 id is
         // at 4.
         s[first_block_header() + 4] = 0x03;
         fix_block_header_crc(s, first_block_header());
     },
     {XZ_OPTIONS_ERROR}},
    {"lzma2_dict_prop_40", false,
     [](bytes &s) {
         // Property p means (2 | (p & 1)) << (p / 2 + 11) bytes: 0 is 4 KiB, 39 is 3 GiB. 40 is
         // the special value for 4 GiB less one byte.
         s[first_block_header() + 6] = 40;
         fix_block_header_crc(s, first_block_header());
     },
     {XZ_OPTIONS_ERROR}},
    {"lzma2_dict_prop_39_accepted", false,
     [](bytes &s) {
         // A larger dictionary size changes no distance in the data, so the output must still be
         // right.
         s[first_block_header() + 6] = 39;
         fix_block_header_crc(s, first_block_header());
     },
     {XZ_STREAM_END}},
    {"dictionary_smaller_than_distances", false,
     [](bytes &s) {
         s[first_block_header() + 6] = 0;  // 4 KiB; the data repeats from farther back
         fix_block_header_crc(s, first_block_header());
     },
     {XZ_DATA_ERROR}},
    {"header_padding_nonzero", false,
     [](bytes &s) {
         // LZMA2 ends at byte 6 and the CRC starts at 8 in this 12-byte header, which leaves 7 as
         // the padding.
         s[first_block_header() + 7] = 1;
         fix_block_header_crc(s, first_block_header());
     },
     {XZ_OPTIONS_ERROR}},
    {"first_chunk_without_dict_reset", false,
     [](bytes &s) {
         // The block starts at 12 and its header takes 12 bytes, so the first chunk's control byte
         // is at 24. The header's CRC does not reach it and needs no repair.
         const uint32_t data = first_block_header() + (s[first_block_header()] + 1u) * 4;
         s[data] &= ~0x20;  // 0xe0 -> 0xc0
     },
     {XZ_DATA_ERROR}},
    {"chunk_lc_plus_lp_above_4", false,
     [](bytes &s) {
         // The property byte follows the control byte and two 2-byte sizes. Its new value is 103;
         // lc 4 plus lp 1 is 5.
         const uint32_t data = first_block_header() + (s[first_block_header()] + 1u) * 4;
         s[data + 5] = (2 * 5 + 1) * 9 + 4;  // pb 2, lp 1, lc 4
     },
     {XZ_DATA_ERROR}},
    {"chunk_control_3", false,
     [](bytes &s) {
         // Below 0x80 the format defines just 0 (end), 1 and 2 (stored chunks).
         const uint32_t data = first_block_header() + (s[first_block_header()] + 1u) * 4;
         s[data] = 0x03;
     },
     {XZ_DATA_ERROR}},
    {"data_bit_flip_early", false, [](bytes &s) { s[first_block_header() + 40] ^= 0x10; },
     {XZ_DATA_ERROR}},
    {"data_bit_flip_middle", false,
     [](bytes &s) {
         const stream_layout l = parse_layout(s);
         s[(l.blocks[0] + l.blocks[1]) / 2] ^= 0x01;
     },
     {XZ_DATA_ERROR}},
    {"wrong_check", false,
     [](bytes &s) { s[parse_layout(s).blocks[1] - 4] ^= 0x01; }, {XZ_DATA_ERROR}},
    {"wrong_check_last_block", false, [](bytes &s) { s[parse_layout(s).index - 1] ^= 0x40; },
     {XZ_DATA_ERROR}},
    {"index_count_plus_one", false,
     [](bytes &s) {
         // Three blocks fit the count in one byte, so 3 becomes 4. With the CRC repaired, the
         // mismatch with the decoded blocks is what must be caught.
         s[parse_layout(s).index + 1] += 1;
         fix_index_crc(s);
     },
     {XZ_DATA_ERROR}},
    {"index_count_minus_one", false,
     [](bytes &s) {
         s[parse_layout(s).index + 1] -= 1;
         fix_index_crc(s);
     },
     {XZ_DATA_ERROR}},
    {"index_record_size", false,
     [](bytes &s) {
         // The first record's unpadded size starts here; the flip moves it by 4.
         s[parse_layout(s).index + 2] ^= 0x04;
         fix_index_crc(s);
     },
     {XZ_DATA_ERROR}},
    {"index_crc", false, [](bytes &s) { s[parse_layout(s).footer - 2] ^= 1; }, {XZ_DATA_ERROR}},
    {"index_indicator_missing", false,
     [](bytes &s) { s[parse_layout(s).index] = 0x01; }, kCorrupt},
    {"footer_crc", false, [](bytes &s) { s[s.size() - 12] ^= 1; }, {XZ_DATA_ERROR}},
    {"footer_backward_size", false,
     [](bytes &s) {
         s[s.size() - 8] += 1;
         fix_footer_crc(s);
     },
     {XZ_DATA_ERROR}},
    {"footer_flags_differ", false,
     [](bytes &s) {
         // This byte holds the check type, 1 for CRC32. Type 0 is legal in itself, so the fault is
         // the difference from the stream header.
         s[s.size() - 3] = 0;
         fix_footer_crc(s);
     },
     {XZ_DATA_ERROR}},
    {"footer_magic", false, [](bytes &s) { s[s.size() - 1] = 'X'; }, {XZ_DATA_ERROR}},
    {"header_uncompressed_size_wrong", true,
     [](bytes &s) {
         // flags 0xc0: compressed size, then uncompressed size (32768 = 3 bytes).
         const uint32_t b = parse_layout(s).blocks[0];
         // The continuation bits tell how many bytes the compressed size takes, 1 to 3.
         const uint32_t unc = b + 2 + (s[b + 2] & 0x80 ? (s[b + 3] & 0x80 ? 3 : 2) : 1);
         // 32768 is stored as 0x80 0x80 0x02; the first byte becomes 0x81, which gives 32769 in
         // the same length.
         s[unc] ^= 0x01;
         fix_block_header_crc(s, b);
     },
     {XZ_DATA_ERROR}},
    {"header_compressed_size_wrong", true,
     [](bytes &s) {
         const uint32_t b = parse_layout(s).blocks[0];
         s[b + 2] ^= 0x01;
         fix_block_header_crc(s, b);
     },
     {XZ_DATA_ERROR}},
    {"trailing_size_word_ignored", false,
     [](bytes &s) { s.insert(s.end(), {0x00, 0x60, 0x01, 0x00}); }, {XZ_STREAM_END}},
    {"trailing_garbage_ignored", false, [](bytes &s) { s.insert(s.end(), 9, 0xff); },
     {XZ_STREAM_END}},
};

class Damaged : public ::testing::TestWithParam<damage_case> {};

TEST_P(Damaged, GivesExpectedResult)
{
    const damage_case &c = GetParam();
    // A copy, so the mutation leaves the cached stream intact for the other cases.
    bytes s = c.sized ? sized_stream() : base_stream();
    // Taken before the mutation: rows that append bytes still expect the decoder to stop at the
    // original end.
    const uint32_t stream_size = static_cast<uint32_t>(s.size());
    // Checked before the mutation, because rows index the second block and some leave too little
    // to parse.
    ASSERT_EQ(parse_layout(s).blocks.size(), 3u);
    c.mutate(s);
    const our_result r = our_decode(s);
    EXPECT_TRUE(c.expected.count(r.ret)) << xz_ret_name(r.ret);
    EXPECT_LE(r.in_pos, s.size());
    EXPECT_EQ(r.live_blocks, 0);
    if (r.ret == XZ_STREAM_END) {
        EXPECT_EQ(r.in_pos, stream_size);  // stops at the stream's end
        EXPECT_TRUE(r.out == base_data());
    }
    // liblzma agrees wherever it supports the stream (it also decodes
    // CRC64 and SHA-256 checks, which the image refuses by design, and
    // cannot allocate the 3 GiB dictionary of property 39 in 32 bits).
    if (c.name == std::string("lzma2_dict_prop_39_accepted"))
        return;
    bytes ref;
    const bool ref_ok = liblzma_decode(s, ref);
    // XZ_OPTIONS_ERROR from our decoder says nothing about liblzma, which supports more, so it is
    // not compared; property 40 is the exception, where both must refuse.
    if (r.ret == XZ_STREAM_END)
        EXPECT_TRUE(ref_ok);
    else if (r.ret != XZ_OPTIONS_ERROR || c.name == std::string("lzma2_dict_prop_40"))
        EXPECT_FALSE(ref_ok);
}

INSTANTIATE_TEST_SUITE_P(XzStreams, Damaged, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<damage_case> &i) {
                             // gtest needs unique names of letters, digits and underscores, so the
                             // table's names must keep to that.
                             return std::string(i.param.name);
                         });

// Cut at every structure boundary and just beside it: always corrupt.
TEST(Truncated, EveryBoundaryIsCorrupt)
{
    const bytes &s = base_stream();
    const stream_layout l = parse_layout(s);
    // A set, since positions can coincide: 12 is both the end of the stream header and the first
    // block's start.
    std::set<uint32_t> cuts = {0, 1, 6, 11, 12, l.index, l.footer, l.end - 1};
    for (uint32_t b : l.blocks) {
        const uint32_t header = (s[b] + 1u) * 4;
        for (uint32_t at : {b, b + 1, b + header - 1, b + header, b + header + 1, b + header + 6,
                            b + header + 100})
            cuts.insert(at);
    }
    // A block ends in its 4-byte CRC-32. These cuts drop the check and the byte before it, the
    // check alone, or just its last byte. Block 0 has no block before it.
    for (uint32_t b = 1; b < l.blocks.size(); ++b)
        for (uint32_t at : {l.blocks[b] - 5, l.blocks[b] - 4, l.blocks[b] - 1})
            cuts.insert(at);
    for (uint32_t at : {l.index + 1, l.index + 2, l.footer - 4, l.footer - 1, l.footer + 4})
        cuts.insert(at);
    for (uint32_t at : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(at));
        const bytes cut(s.begin(), s.begin() + at);
        const our_result r = our_decode(cut);
        EXPECT_TRUE(kCorrupt.count(r.ret)) << xz_ret_name(r.ret);
        EXPECT_LE(r.in_pos, at);
        EXPECT_EQ(r.live_blocks, 0);
    }
}

// Too small an output buffer: XZ_BUF_ERROR, and nothing written beyond it
// (the buffer ends at an inaccessible page).
TEST(OutputBound, TooSmallIsBufError)
{
    const bytes &s = base_stream();
    const uint32_t n = static_cast<uint32_t>(base_data().size());
    // No room, one byte, part of the first block, exactly that block, one byte into the second,
    // and all but the last byte.
    for (uint32_t size : {0u, 1u, 4096u, 32768u, 32769u, n - 1}) {
        SCOPED_TRACE("out_size " + std::to_string(size));
        const our_result r = our_decode(s, size);
        EXPECT_EQ(r.ret, XZ_BUF_ERROR);
        EXPECT_LE(r.out_pos, size);
    }
    // Incompressible data goes in stored chunks: the same bound applies.
    const bytes stored = xz_compress(random_bytes(10000, 9), "--check=crc32 -0");
    EXPECT_EQ(our_decode(stored, 9999).ret, XZ_BUF_ERROR);
    EXPECT_EQ(our_decode(stored, 10000).ret, XZ_STREAM_END);
}

TEST(Refused, MoreThanTwoFilters)
{
    // Two ARM filters and LZMA2 make three, which the format allows (up to four) but this decoder
    // refuses.
    const bytes s = xz_compress(base_data(), "--check=crc32 --arm --arm --lzma2=preset=1");
    EXPECT_EQ(our_decode(s).ret, XZ_OPTIONS_ERROR);
}

TEST(Refused, ArmStartOffsetNotWordAligned)
{
    bytes s = xz_compress(base_data(), "--check=crc32 --arm=start=4 --lzma2=preset=1");
    // The ARM filter's properties: size 4, then the start offset.
    const uint32_t b = parse_layout(s).blocks[0];
    // These checks pin the layout before the edit: the start offset's low byte is at b + 4, and
    // changing 4 to 2 breaks the multiple-of-four rule.
    ASSERT_EQ(s[b + 2], 0x07);
    ASSERT_EQ(s[b + 3], 4);
    s[b + 4] = 2;
    fix_block_header_crc(s, b);
    EXPECT_EQ(our_decode(s).ret, XZ_OPTIONS_ERROR);
}

TEST(Heap, UsesOneBlockAndGivesItBack)
{
    const our_result r = our_decode(base_stream());
    ASSERT_EQ(r.ret, XZ_STREAM_END);
    EXPECT_LE(r.heap_peak, 29720u);
    EXPECT_LE(r.heap_blocks, 3u);
    EXPECT_EQ(r.live_blocks, 0);
}

TEST(Heap, TooSmallHeapGivesNoDecoder)
{
    // 20000 bytes is below the 29720 allowed at peak elsewhere, and xz_dec_init must answer that
    // with null.
    arena_heap_reset(20000);
    EXPECT_EQ(xz_dec_init(XZ_SINGLE, 0), nullptr);
    arena_heap_reset();
}

} // namespace

namespace {

// Data that repeats itself from exactly `distance` bytes back, packed with a
// large dictionary and then labelled as having a 4 KiB one.
bytes repeat_at_distance_labelled_4k(uint32_t distance)
{
    bytes data = random_bytes(distance, 31);
    data.insert(data.end(), data.begin(), data.begin() + 3000);
    // The 64 KiB dictionary lets the encoder reach back the whole distance; random data offers
    // hardly any nearer match.
    bytes s = xz_compress(data, "--check=crc32 --lzma2=dict=64KiB");
    // With no ARM filter the LZMA2 id is at b + 2 and its property at b + 4, not at + 6 as in the
    // base stream.
    const uint32_t b = parse_layout(s).blocks[0];
    s[b + 4] = 0;  // LZMA2 dictionary property: 4 KiB
    fix_block_header_crc(s, b);
    return s;
}

} // namespace

// The dictionary bounds match distances exactly as liblzma bounds them.
TEST(DictionaryLimit, DistanceOfDictionarySizeIsTheLast)
{
    bytes ref;
    const bytes at_limit = repeat_at_distance_labelled_4k(4096);
    EXPECT_EQ(our_decode(at_limit).ret, XZ_STREAM_END);
    EXPECT_TRUE(liblzma_decode(at_limit, ref));
    // By the time of the repeat 4097 bytes have been written, so the distance lies within the
    // output and just the dictionary size rules it out.
    const bytes beyond = repeat_at_distance_labelled_4k(4097);
    EXPECT_EQ(our_decode(beyond).ret, XZ_DATA_ERROR);
    EXPECT_FALSE(liblzma_decode(beyond, ref));
}
