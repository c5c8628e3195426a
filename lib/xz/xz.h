/*
 * XZ decoder for the boot image: single-call mode only.
 *
 * The whole stream is in memory and the output buffer serves as the
 * dictionary, so the decoder needs no dictionary of its own: its only
 * memory is one block of probability state taken from boot_heap_alloc.
 * Supported: check none or CRC32; the filter chains LZMA2 alone and ARM
 * branch-call then LZMA2.
 */
#ifndef ZORUN_LIB_XZ_XZ_H
#define ZORUN_LIB_XZ_XZ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum xz_ret {
    XZ_OK = 0,
    XZ_STREAM_END = 1,
    XZ_UNSUPPORTED_CHECK = 2,
    XZ_MEM_ERROR = 3,
    XZ_MEMLIMIT_ERROR = 4,
    XZ_FORMAT_ERROR = 5,
    XZ_OPTIONS_ERROR = 6,
    XZ_DATA_ERROR = 7,
    XZ_BUF_ERROR = 8,
};

enum xz_mode {
    XZ_SINGLE = 0,
};

/*
 * In single-call mode: in[in_pos, in_size) holds the stream (trailing bytes
 * after it are ignored); the output goes to out[out_pos, out_size).
 * out_size may be 0xffffffff for "no limit". On return in_pos and out_pos
 * say how far decoding got.
 */
struct xz_buf {
    const uint8_t *in;
    uint32_t in_pos;
    uint32_t in_size;
    uint8_t *out;
    uint32_t out_pos;
    uint32_t out_size;
};

struct xz_dec;

/* Built by xz_crc32_init; lives in the zero-initialised data. */
extern uint32_t xz_crc32_table[256];

void xz_crc32_init(void);
/* Only XZ_SINGLE is supported; dict_max is ignored in that mode. */
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);
/* Decodes one whole stream: XZ_STREAM_END on success. */
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
void xz_dec_end(struct xz_dec *s);

#ifdef __cplusplus
}
#endif

#endif
