// Helpers of the XZ decoder's tests: the real xz-utils as encoder and
// liblzma as reference decoder, and our decoder run on buffers fenced by
// inaccessible pages so that any read or write beyond them faults.
#ifndef ZORUN_TESTS_XZ_XZ_TEST_UTIL_H
#define ZORUN_TESTS_XZ_XZ_TEST_UTIL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "lib/xz/xz.h"
#include "xz_ret_name.h"

using bytes = std::vector<uint8_t>;

// Runs `xz ARGS` on data (xz -c: stdout is the stream). Fails the test on error.
bytes xz_compress(const bytes &data, const std::string &args);

// liblzma's single-call decoder; true on success (trailing bytes allowed).
bool liblzma_decode(const bytes &stream, bytes &out, uint32_t out_limit = 8u << 20);

struct our_result {
    xz_ret ret;
    uint32_t in_pos;
    uint32_t out_pos;
    bytes out;
    uint32_t heap_peak;
    uint32_t heap_blocks;
    int32_t live_blocks;
};

// Our decoder in single-call mode. The input ends right at a guard page;
// the output buffer is out_size bytes (ending at a guard page too), or, for
// out_size 0xffffffff, a large buffer passed as "no limit".
our_result our_decode(const bytes &stream, uint32_t out_size = 0xffffffffu);

// Test inputs.
bytes random_bytes(uint32_t n, uint32_t seed);
bytes text_like(uint32_t n, uint32_t seed);
bytes a32_code();  // linked A32 code from the cross toolchain's libraries
bytes own_objects();  // this decoder's objects, compiled for the image
bytes mixed_corpus();  // code, text, incompressible and repetitive parts

// Offsets of a stream's structures (single stream, as xz writes it).
struct stream_layout {
    uint32_t first_block;          // = 12
    std::vector<uint32_t> blocks;  // start of each block header
    uint32_t index;                // index indicator
    uint32_t footer;               // stream footer
    uint32_t end;
};
stream_layout parse_layout(const bytes &stream);

uint32_t crc32_of(const uint8_t *p, size_t n);
void put_le32(uint8_t *p, uint32_t v);

#endif
