// xzdec: decodes one .xz file with the image's decoder in single-call mode,
// writes the output and prints the decoder's result.
//
//   xzdec [--out-size N] INPUT [OUTPUT]
//
// The output buffer is N bytes (default: 1 GiB of lazily mapped memory, far
// beyond any payload). Exit status 0 for XZ_STREAM_END, 1 otherwise.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "arena_heap.h"
#include "read_file.h"
#include "lib/xz/xz.h"
#include "xz_ret_name.h"

int main(int argc, char **argv)
{
    uint32_t out_size = 1u << 30;
    int arg = 1;
    if (argc > arg + 1 && strcmp(argv[arg], "--out-size") == 0) {
        out_size = static_cast<uint32_t>(strtoul(argv[arg + 1], nullptr, 0));
        arg += 2;
    }
    if (argc - arg < 1 || argc - arg > 2) {
        fprintf(stderr, "usage: %s [--out-size N] INPUT [OUTPUT]\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> in;
    if (!read_file(argv[arg], in))
        return 2;

    void *out = out_size ? mmap(nullptr, out_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                         : nullptr;
    if (out == MAP_FAILED) {
        perror("mmap");
        return 2;
    }

    arena_heap_reset();
    xz_crc32_init();
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    xz_ret r = XZ_MEM_ERROR;
    xz_buf b = {in.data(), 0, static_cast<uint32_t>(in.size()), static_cast<uint8_t *>(out), 0,
                out_size};
    if (s) {
        r = xz_dec_run(s, &b);
        xz_dec_end(s);
    }
    const arena_heap_stats st = arena_heap_stats_now();
    printf("%s in_pos=%u out_pos=%u heap_peak=%u heap_blocks=%u\n", xz_ret_name(r), b.in_pos,
           b.out_pos, st.peak_bytes, st.blocks_taken);

    if (r == XZ_STREAM_END && argc - arg == 2) {
        FILE *o = fopen(argv[arg + 1], "wb");
        if (!o || fwrite(out, 1, b.out_pos, o) != b.out_pos || fclose(o) != 0) {
            perror(argv[arg + 1]);
            return 2;
        }
    }
    return r == XZ_STREAM_END ? 0 : 1;
}
