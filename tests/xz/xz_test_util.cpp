/*
 * Packs test data with the xz command, decodes streams with liblzma and with the decoder under
 * test, and makes repeatable inputs. Packing goes through two files in a temporary directory that
 * each call overwrites. Our decoder runs between buffers that end at inaccessible pages, on a heap
 * reset just before, so the reported figures belong to that one run. The layout walk, the CRC and
 * the little-endian store let tests find a field, change it and make the stream consistent again.
 * The heap and the two files are shared, so calls must not overlap.
 */
#include "xz_test_util.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "arena_heap.h"

namespace {

bytes read_file(const std::string &path)
{
    bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    // A file that cannot be opened gives the same empty result as an empty file; callers judge by
    // the size.
    if (!f)
        return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// Returns void because gtest's ASSERT macros can be used just in functions that do.
void write_file(const std::string &path, const bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    fclose(f);
}

std::string &temp_dir_name()
{
    static std::string dir;
    return dir;
}

void remove_temp_dir()
{
    const std::string &dir = temp_dir_name();
    // rmdir removes only an empty directory, so both files must go first; a further file made
    // there would need its own unlink.
    unlink((dir + "/in").c_str());
    unlink((dir + "/out.xz").c_str());
    rmdir(dir.c_str());
}

// One directory per test process for xz's input and output, removed at exit.
std::string temp_dir()
{
    std::string &dir = temp_dir_name();
    if (dir.empty()) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zorun-xz-test-XXXXXX";
        dir = mkdtemp(tmpl);
        // Registered after the static string was constructed. Exit work runs in reverse order, so
        // the handler runs before the string is destroyed.
        atexit(remove_temp_dir);
    }
    return dir;
}

// A region of n bytes that ends where an inaccessible page begins.
struct fenced {
    // Stays null when the mapping fails; our_decode tests it before using data.
    uint8_t *map = nullptr;
    size_t map_size = 0;
    uint8_t *data = nullptr;

    explicit fenced(size_t n)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds n up to whole pages. With 4096-byte pages, n = 5000 gives a body of 8192, a map
        // of 12288 and data at map + 3192, so data + 5000 is the first inaccessible byte. For n =
        // 0 data itself points there.
        const size_t body = (n + page - 1) / page * page;
        map_size = body + page;
        map = static_cast<uint8_t *>(mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (map == MAP_FAILED) {
            map = nullptr;
            return;
        }
        mprotect(map + body, page, PROT_NONE);
        data = map + body - n;
    }
    ~fenced()
    {
        if (map)
            munmap(map, map_size);
    }
};

} // namespace

bytes xz_compress(const bytes &data, const std::string &args)
{
    const std::string dir = temp_dir();
    const std::string in = dir + "/in", out = dir + "/out.xz";
    write_file(in, data);
    const std::string cmd = "xz -c " + args + " " + in + " > " + out;
    // The shell's redirection empties out.xz before xz runs, so an earlier call's stream cannot be
    // read back by mistake.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return read_file(out);
}

bool liblzma_decode(const bytes &stream, bytes &out, uint32_t out_limit)
{
    // Sized to the limit for the call, then trimmed to what was written.
    out.assign(out_limit, 0);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    // With flags 0 liblzma stops at the end of the first stream, so bytes after it do not make
    // this fail.
    const lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos,
                                                 stream.size(), out.data(), &out_pos, out.size());
    out.resize(out_pos);
    return r == LZMA_OK;
}

our_result our_decode(const bytes &stream, uint32_t out_size)
{
    our_result res = {};
    fenced in(stream.size());
    const bool unlimited = out_size == 0xffffffffu;
    // 64 MiB stands behind "no limit", but the decoder is still told 0xffffffff, as in the image.
    // Longer output would run into the fence.
    const uint32_t capacity = unlimited ? 64u << 20 : out_size;
    fenced out(capacity);
    if (!in.map || !out.map) {
        ADD_FAILURE() << "mmap";
        return res;
    }
    // An empty vector's data() may be null, which memcpy must not be given.
    if (!stream.empty())
        memcpy(in.data, stream.data(), stream.size());

    // Must come before xz_dec_init, so that the peak and the block counts cover this decode alone.
    arena_heap_reset();
    xz_crc32_init();
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    if (!s) {
        res.ret = XZ_MEM_ERROR;
        return res;
    }
    xz_buf b = {in.data, 0, static_cast<uint32_t>(stream.size()), out.data, 0, out_size};
    res.ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    res.in_pos = b.in_pos;
    res.out_pos = b.out_pos;
    if (b.out_pos <= capacity)
        res.out.assign(out.data, out.data + b.out_pos);
    // Read after xz_dec_end, so live_blocks counts what the decoder failed to give back.
    const arena_heap_stats st = arena_heap_stats_now();
    res.heap_peak = st.peak_bytes;
    res.heap_blocks = st.blocks_taken;
    res.live_blocks = st.live_blocks;
    return res;
}

bytes random_bytes(uint32_t n, uint32_t seed)
{
    // The standard fixes mt19937's output for a seed, and no distribution is used, so the bytes
    // are the same with each library.
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

bytes text_like(uint32_t n, uint32_t seed)
{
    static const char *const words[] = {"boot", "image", "kernel", "the", "a", "of", "cache",
                                        "section", "table", "device", "tree", "memory", "start",
                                        "and", "with", "is", "unpacked", "stream", "\n"};
    std::mt19937 rng(seed);
    bytes b;
    while (b.size() < n) {
        const char *w = words[rng() % (sizeof words / sizeof *words)];
        b.insert(b.end(), w, w + strlen(w));
        b.push_back(' ');
    }
    // The loop can overshoot by part of a word; this cuts to exactly n.
    b.resize(n);
    return b;
}

bytes a32_code()
{
    // The file is read once; callers get a copy that they may resize.
    static bytes code;
    if (code.empty()) {
        code = read_file(ZORUN_XZ_TEST_A32_CODE);
        EXPECT_GT(code.size(), 100000u) << ZORUN_XZ_TEST_A32_CODE;
    }
    return code;
}

bytes own_objects()
{
    const bytes b = read_file(ZORUN_XZ_TEST_OWN_OBJECTS);
    EXPECT_GT(b.size(), 10000u) << ZORUN_XZ_TEST_OWN_OBJECTS;
    return b;
}

bytes mixed_corpus()
{
    bytes b = a32_code();
    b.resize(160 * 1024);
    bytes t = text_like(64 * 1024, 1), r = random_bytes(48 * 1024, 2);
    b.insert(b.end(), t.begin(), t.end());
    b.insert(b.end(), r.begin(), r.end());
    b.insert(b.end(), 32 * 1024, 0x5a);
    bytes c = a32_code();
    // Starts beyond the first 163840 bytes used above, so this is different code and not a long
    // repeat.
    b.insert(b.end(), c.begin() + 200000, c.begin() + 200000 + 64 * 1024);
    return b;
}

uint32_t crc32_of(const uint8_t *p, size_t n)
{
    return lzma_crc32(p, n, 0);
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

stream_layout parse_layout(const bytes &s)
{
    // Walks blocks with the sizes from the index (read back to front).
    stream_layout l = {};
    l.first_block = 12;
    l.end = static_cast<uint32_t>(s.size());
    l.footer = l.end - 12;
    const uint32_t backward = (static_cast<uint32_t>(s[l.footer + 4]) |
                               static_cast<uint32_t>(s[l.footer + 5]) << 8 |
                               static_cast<uint32_t>(s[l.footer + 6]) << 16 |
                               static_cast<uint32_t>(s[l.footer + 7]) << 24);
    // The stored value is the index size in four-byte units less one: 5 means 24 bytes.
    l.index = l.footer - (backward + 1) * 4;
    uint32_t pos = l.index + 1;
    // Reads seven bits per byte, lowest first, until a byte without the top bit: 0x80 0x80 0x02 is
    // 2 << 14, or 32768. It moves pos on, so the order of calls matters.
    auto vli = [&]() {
        uint64_t v = 0;
        for (int i = 0;; ++i) {
            const uint8_t byte = s[pos++];
            v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
            if (!(byte & 0x80))
                return v;
        }
    };
    const uint64_t count = vli();
    uint32_t block = l.first_block;
    for (uint64_t i = 0; i < count; ++i) {
        l.blocks.push_back(block);
        const uint64_t unpadded = vli();
        // The uncompressed size is not needed, but must be read to reach the next record.
        vli();
        // The unpadded size leaves out the padding, and blocks start at multiples of four: 1001
        // moves on by 1004.
        block += static_cast<uint32_t>((unpadded + 3) & ~3ull);
    }
    return l;
}
