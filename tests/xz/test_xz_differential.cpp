// Streams made by the real xz-utils, decoded by our decoder and by liblzma:
// both must succeed and give the same bytes (which are the original data).
#include <gtest/gtest.h>

#include <string>

#include "xz_test_util.h"

namespace {

enum class input { empty, one_byte, incompressible, repetitive, text, a32, own_objects, mixed };

// One row of the table. xz_args goes into a shell command line as it stands, so spaces separate
// the options.
struct diff_case {
    const char *name;
    input data;
    const char *xz_args;
};

// Builds the input afresh for each case from fixed seeds and files, so a failing case can be
// repeated with the same bytes.
bytes make_input(input kind)
{
    switch (kind) {
    case input::empty: return {};
    case input::one_byte: return {0x42};
    // 307200 bytes that do not compress. A stored LZMA2 chunk holds at most 64 KiB, so at least
    // five chunks are needed.
    case input::incompressible: return random_bytes(300 * 1024, 7);
    case input::repetitive: {
        bytes b;
        // 1048576 bytes with a period of 5. The index runs from 0 to 4 and so never picks the
        // string's terminator.
        for (int i = 0; i < 1 << 20; ++i)
            b.push_back(static_cast<uint8_t>("zorun"[i % 5]));
        return b;
    }
    case input::text: return text_like(256 * 1024, 3);
    case input::a32: return a32_code();
    case input::own_objects: return own_objects();
    case input::mixed: return mixed_corpus();
    }
    // Each enumerator returns inside the switch; this covers a value outside the enumeration.
    return {};
}

// Each row names its check because xz's default is CRC64, which the decoder refuses. The mixed
// input is 376832 bytes, so blocks of 65536 give six, the last one short. Blocks of 12345 bytes
// are 3086 words and one byte, so the ARM filter meets an incomplete word at the block's end. In
// the block list the final 0 means the rest of the input.
const diff_case kCases[] = {
    {"preset0", input::mixed, "--check=crc32 -0"},
    {"preset1", input::mixed, "--check=crc32 -1"},
    {"preset2", input::mixed, "--check=crc32 -2"},
    {"preset3", input::mixed, "--check=crc32 -3"},
    {"preset4", input::mixed, "--check=crc32 -4"},
    {"preset5", input::mixed, "--check=crc32 -5"},
    {"preset6", input::mixed, "--check=crc32 -6"},
    {"preset7", input::mixed, "--check=crc32 -7"},
    {"preset8", input::mixed, "--check=crc32 -8"},
    {"preset9", input::mixed, "--check=crc32 -9"},
    {"preset9e", input::mixed, "--check=crc32 -9e"},
    {"payload_settings", input::a32, "--check=crc32 --arm --lzma2=preset=9e,pb=2"},
    {"own_objects", input::own_objects, "--check=crc32 --arm --lzma2=preset=9e,pb=2"},
    {"dict4k", input::mixed, "--check=crc32 --lzma2=preset=6,dict=4KiB"},
    {"dict4k_fast", input::mixed, "--check=crc32 --lzma2=mode=fast,dict=4KiB"},
    {"dict6k", input::mixed, "--check=crc32 --lzma2=dict=6KiB"},
    {"dict64k", input::mixed, "--check=crc32 --lzma2=dict=64KiB"},
    {"dict1m", input::mixed, "--check=crc32 --lzma2=dict=1MiB"},
    {"dict64m", input::mixed, "--check=crc32 --lzma2=dict=64MiB"},
    {"lc0_lp0_pb0", input::mixed, "--check=crc32 --lzma2=lc=0,lp=0,pb=0"},
    {"lc4_lp0_pb4", input::mixed, "--check=crc32 --lzma2=lc=4,lp=0,pb=4"},
    {"lc0_lp4_pb2", input::mixed, "--check=crc32 --lzma2=lc=0,lp=4,pb=2"},
    {"lc1_lp3_pb1", input::a32, "--check=crc32 --lzma2=lc=1,lp=3,pb=1"},
    {"lc2_lp2_pb3", input::a32, "--check=crc32 --arm --lzma2=lc=2,lp=2,pb=3"},
    {"arm_preset0", input::a32, "--check=crc32 --arm --lzma2=preset=0"},
    {"arm_check_none", input::a32, "--check=none --arm --lzma2=preset=6"},
    {"arm_start_offset", input::a32, "--check=crc32 --arm=start=65536 --lzma2=preset=1"},
    {"arm_on_text", input::text, "--check=crc32 --arm --lzma2=preset=6"},
    {"check_none", input::mixed, "--check=none -6"},
    {"blocks", input::mixed, "--check=crc32 --block-size=65536 -6"},
    {"blocks_odd_size", input::mixed, "--check=crc32 --block-size=12345 --arm --lzma2=preset=2"},
    {"blocks_with_sizes", input::mixed, "--check=crc32 -T2 --block-size=100000 -6"},
    {"block_list", input::mixed, "--check=none --block-list=1,1000,70000,0 -3"},
    {"empty", input::empty, "--check=crc32"},
    {"empty_none", input::empty, "--check=none"},
    {"one_byte", input::one_byte, "--check=crc32"},
    {"one_byte_arm", input::one_byte, "--check=crc32 --arm --lzma2=preset=6"},
    {"incompressible", input::incompressible, "--check=crc32 -6"},
    {"incompressible_arm", input::incompressible, "--check=crc32 --arm --lzma2=preset=9e"},
    {"repetitive", input::repetitive, "--check=crc32 -9e"},
    {"repetitive_dict4k", input::repetitive, "--check=none --lzma2=dict=4KiB"},
    {"text", input::text, "--check=crc32 -6e"},
};

class Differential : public ::testing::TestWithParam<diff_case> {};

TEST_P(Differential, MatchesLiblzma)
{
    const diff_case &c = GetParam();
    const bytes data = make_input(c.data);
    const bytes stream = xz_compress(data, c.xz_args);
    // Even empty input packs to a header, an index and a footer, so an empty result means that xz
    // or the file reading failed.
    ASSERT_FALSE(stream.empty());

    // The reference is settled first: once liblzma has given back the original data, a later
    // mismatch points to our decoder and not to the stream.
    bytes ref;
    ASSERT_TRUE(liblzma_decode(stream, ref));
    ASSERT_EQ(ref, data);

    // No size is given here, so this run has the default output limit; the second run below sets
    // an exact one.
    const our_result ours = our_decode(stream);
    ASSERT_EQ(ours.ret, XZ_STREAM_END);
    EXPECT_EQ(ours.in_pos, stream.size());
    EXPECT_EQ(ours.out_pos, data.size());
    EXPECT_TRUE(ours.out == ref) << "output differs from liblzma's";

    // The heap: within the image's budget, all given back.
    EXPECT_LE(ours.heap_peak, 29720u);
    // At most three heap blocks, and below none may be left once the decoder has been ended.
    EXPECT_LE(ours.heap_blocks, 3u);
    EXPECT_EQ(ours.live_blocks, 0);

    // An output buffer of exactly the right size is enough.
    const our_result exact = our_decode(stream, static_cast<uint32_t>(data.size()));
    // The buffer ends at an inaccessible page, so a write past the last byte would fault. For the
    // empty inputs the size is 0, and the decoder must reach the stream's end with no output room
    // at all.
    EXPECT_EQ(exact.ret, XZ_STREAM_END);
    EXPECT_TRUE(exact.out == ref);
}

INSTANTIATE_TEST_SUITE_P(XzStreams, Differential, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<diff_case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
