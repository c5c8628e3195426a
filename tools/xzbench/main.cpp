// xzbench: decode throughput of the image's XZ decoder against liblzma's
// lzma_stream_buffer_decode on the same stream, in one run.
//
//   xzbench [--runs N] STREAM.xz
//
// Each run decodes the whole stream with both decoders (alternating, so
// both see the same machine state); times are the thread's CPU time, so
// other load on the machine disturbs them less. The report gives the median of
// each, MB/s of output (10^6 bytes) and the ratio ours / liblzma.
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "arena_heap.h"
#include "read_file.h"
#include "lib/xz/xz.h"
#include "xz_ret_name.h"

namespace {

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 9;
    int arg = 1;
    if (argc > arg + 1 && strcmp(argv[arg], "--runs") == 0) {
        runs = atoi(argv[arg + 1]);
        arg += 2;
    }
    if (argc - arg != 1 || runs < 1) {
        fprintf(stderr, "usage: %s [--runs N] STREAM.xz\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> in;
    if (!read_file(argv[arg], in))
        return 2;

    // The size of the output, from the reference decoder.
    lzma_stream_flags flags;
    if (in.size() < LZMA_STREAM_HEADER_SIZE ||
        lzma_stream_footer_decode(&flags, in.data() + in.size() - LZMA_STREAM_HEADER_SIZE) !=
            LZMA_OK) {
        fprintf(stderr, "not a single .xz stream\n");
        return 2;
    }
    uint64_t memlimit = UINT64_MAX;
    lzma_index *index = nullptr;
    size_t index_pos = in.size() - LZMA_STREAM_HEADER_SIZE - flags.backward_size;
    if (lzma_index_buffer_decode(&index, &memlimit, nullptr, in.data(), &index_pos,
                                 in.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
        fprintf(stderr, "cannot read the index\n");
        return 2;
    }
    const size_t out_size = lzma_index_uncompressed_size(index);
    lzma_index_end(index, nullptr);

    std::vector<uint8_t> ours(out_size + 1), ref(out_size + 1);
    std::vector<double> t_ours, t_ref;
    arena_heap_stats heap = {};
    for (int r = 0; r < runs; ++r) {
        double t0 = now_seconds();
        arena_heap_reset();
        xz_crc32_init();
        xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
        xz_buf b = {in.data(), 0, static_cast<uint32_t>(in.size()), ours.data(), 0,
                    static_cast<uint32_t>(out_size)};
        const xz_ret ret = s ? xz_dec_run(s, &b) : XZ_MEM_ERROR;
        xz_dec_end(s);
        double t1 = now_seconds();
        heap = arena_heap_stats_now();
        if (ret != XZ_STREAM_END || b.out_pos != out_size) {
            fprintf(stderr, "our decoder: %s, %u bytes\n", xz_ret_name(ret), b.out_pos);
            return 1;
        }

        memlimit = UINT64_MAX;
        size_t in_pos = 0, out_pos = 0;
        double t2 = now_seconds();
        const lzma_ret lr = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos,
                                                      in.size(), ref.data(), &out_pos, out_size);
        double t3 = now_seconds();
        if (lr != LZMA_OK || out_pos != out_size) {
            fprintf(stderr, "liblzma: error %d\n", lr);
            return 1;
        }
        t_ours.push_back(t1 - t0);
        t_ref.push_back(t3 - t2);
    }
    if (memcmp(ours.data(), ref.data(), out_size) != 0) {
        fprintf(stderr, "outputs differ\n");
        return 1;
    }
    const double mo = median(t_ours), mr = median(t_ref);
    printf("stream: %zu bytes -> %zu bytes, %d runs (median)\n", in.size(), out_size, runs);
    printf("zorun xz:   %8.2f ms  %8.1f MB/s  (heap peak %u bytes in %u blocks)\n", mo * 1e3,
           out_size / mo / 1e6, heap.peak_bytes, heap.blocks_taken);
    printf("liblzma:    %8.2f ms  %8.1f MB/s  (lzma_stream_buffer_decode, %s)\n", mr * 1e3,
           out_size / mr / 1e6, lzma_version_string());
    printf("ratio (zorun / liblzma speed): %.3f\n", mr / mo);
    return 0;
}
