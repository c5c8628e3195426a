// Bare-metal check of the XZ decoder as the image compiles it (A32,
// -fpic, -Os): decodes an embedded payload (stream, then its size word,
// then the CRC-32 of the expected output) to RAM with no output limit,
// as the image does, and reports through semihosting.
#include <stdint.h>

#include "arena_heap.h"
#include "lib/xz/xz.h"
#include "lib/xz/xz_private.h"

extern "C" const uint8_t xz_arm_payload[];
extern "C" const uint8_t xz_arm_payload_end[];

namespace {

// Far above the program, inside QEMU virt's RAM.
uint8_t *const kOutput = reinterpret_cast<uint8_t *>(0x44000000);

void semihost_write0(const char *text)
{
    register uint32_t r0 asm("r0") = 0x04;
    register const char *r1 asm("r1") = text;
    asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
}

void write_hex(const char *label, uint32_t v)
{
    char buf[32];
    int n = 0;
    for (const char *p = label; *p; ++p)
        buf[n++] = *p;
    for (int shift = 28; shift >= 0; shift -= 4)
        buf[n++] = "0123456789abcdef"[(v >> shift) & 15];
    buf[n++] = '\n';
    buf[n] = 0;
    semihost_write0(buf);
}

// The generic timer's virtual count (ARMv7 with the generic timer, as
// QEMU's Cortex-A15): under -icount it measures executed instructions.
uint64_t virtual_count()
{
    uint32_t lo, hi;
    asm volatile("mrrc p15, 1, %0, %1, c14" : "=r"(lo), "=r"(hi));
    return static_cast<uint64_t>(hi) << 32 | lo;
}

uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int xz_arm_main()
{
    const uint32_t total = static_cast<uint32_t>(xz_arm_payload_end - xz_arm_payload);
    const uint32_t expected_size = le32(xz_arm_payload + total - 8);
    const uint32_t expected_crc = le32(xz_arm_payload + total - 4);

    arena_heap_reset();
    xz_crc32_init();
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    if (!s) {
        semihost_write0("xz-arm: FAIL no decoder state\n");
        return 1;
    }
    // Like the image: the input runs on past the stream over its size word.
    xz_buf b = {xz_arm_payload, 0, total - 4, kOutput, 0, 0xffffffffu};
    const uint64_t t0 = virtual_count();
    const xz_ret ret = xz_dec_run(s, &b);
    const uint64_t t1 = virtual_count();
    xz_dec_end(s);
    const arena_heap_stats heap = arena_heap_stats_now();
    write_hex("xz-arm: result ", ret);
    write_hex("xz-arm: out_pos ", b.out_pos);
    write_hex("xz-arm: heap peak ", heap.peak_bytes);
    write_hex("xz-arm: timer ticks ", static_cast<uint32_t>(t1 - t0));
    const uint32_t crc = xz::crc32_update(0, kOutput, b.out_pos);
    if (ret != XZ_STREAM_END || b.out_pos != expected_size || crc != expected_crc ||
        b.in_pos != total - 8 || heap.live_blocks != 0) {
        semihost_write0("xz-arm: FAIL\n");
        return 1;
    }
    semihost_write0("xz-arm: PASS\n");
    return 0;
}

// The few memory functions the decoder may call.
extern "C" void *memcpy(void *dst, const void *src, unsigned n)
{
    uint8_t *d = static_cast<uint8_t *>(dst);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

extern "C" void *memset(void *dst, int c, unsigned n)
{
    uint8_t *d = static_cast<uint8_t *>(dst);
    while (n--)
        *d++ = static_cast<uint8_t>(c);
    return dst;
}
