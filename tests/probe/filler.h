/*
 * The padded probe's filler: a deterministic stream of words that look and
 * compress roughly like A32 code. Blocks of instruction-like words, drawn
 * from a fixed library, recur in a pseudo-random order and are separated
 * by a call and a few one-off words; that gives the long and short matches
 * of real code. make_padded.py generates the same stream; both must stay
 * in step.
 *
 *   mix(x)          x *= 0x9e3779b1; x ^= x >> 15; x *= 0x85ebca77; x ^= x >> 13
 *   block b         4 + (mix(b ^ 0x5555) & 31) words; word j = shape(mix(b << 8 | j))
 *   shape(r)        SHAPES[r & 7] | (r >> 3 & 15) << 12 | (r >> 7 & 15) << 16 | (r >> 11 & 0xff)
 *   stream          s = SEED; repeat: s = lcg(s); r = s >> 8;
 *                   block (r & 4095); 0xeb000000 | (r >> 12 & 0xfff);
 *                   4 times: s = lcg(s); SHAPES[s >> 29] | (s >> 12 & 0xfff)
 *   lcg(s)          s * 1664525 + 1013904223
 */
#ifndef ZORUN_PROBE_FILLER_H
#define ZORUN_PROBE_FILLER_H
#include <stdint.h>

namespace filler {

constexpr uint32_t SEED = 0x2545f491;
constexpr uint32_t BLOCKS = 4096;
constexpr unsigned ONE_OFF_WORDS = 4;
constexpr uint32_t CALL = 0xeb000000;
// ldr, str, mov, add, cmp, bne, push, add (register)
constexpr uint32_t SHAPES[8] = {0xe5900000, 0xe5800000, 0xe1a00000, 0xe2800000,
                                0xe3500000, 0x1a000000, 0xe92d4000, 0xe0800000};

constexpr uint32_t mix(uint32_t x) {
  x *= 0x9e3779b1u;
  x ^= x >> 15;
  x *= 0x85ebca77u;
  x ^= x >> 13;
  return x;
}
constexpr uint32_t lcg(uint32_t s) { return s * 1664525u + 1013904223u; }
constexpr uint32_t shape(uint32_t r) {
  return SHAPES[r & 7] | ((r >> 3) & 15) << 12 | ((r >> 7) & 15) << 16 | ((r >> 11) & 0xff);
}
constexpr uint32_t block_length(uint32_t b) { return 4 + (mix(b ^ 0x5555) & 31); }
constexpr uint32_t block_word(uint32_t b, uint32_t j) { return shape(mix(b << 8 | j)); }

/* Yields the stream one word at a time. */
struct generator {
  uint32_t s = SEED;
  uint32_t block = 0, pos = 0, length = 0;  // current library block
  unsigned one_offs = 0;                    // one-off words still due
  bool call_due = false;

  uint32_t next() {
    if (pos < length) return block_word(block, pos++);
    if (call_due) {
      call_due = false;
      one_offs = ONE_OFF_WORDS;
      return CALL | ((r_ >> 12) & 0xfff);
    }
    if (one_offs) {
      --one_offs;
      s = lcg(s);
      return SHAPES[s >> 29] | ((s >> 12) & 0xfff);
    }
    s = lcg(s);
    r_ = s >> 8;
    block = r_ & (BLOCKS - 1);
    pos = 0;
    length = block_length(block);
    call_due = true;
    return block_word(block, pos++);
  }

 private:
  uint32_t r_ = 0;
};

}  // namespace filler

#endif
