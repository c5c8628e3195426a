// LZMA2 chunks and the LZMA decoder, in single-call form: the output
// buffer is the dictionary, so a match copies straight from earlier output.
#include <string.h>

#include "xz_private.h"

namespace xz {
namespace {

// Decodes the LZMA2 data of one block straight into the output buffer. lzma2_decode walks the
// chunks by their control bytes, copies stored chunks itself and passes compressed ones to
// lzma_chunk, a range decoder driven by adaptive probabilities. Probabilities, literal settings,
// state and the last four distances live in lzma2_state and carry over from chunk to chunk unless
// the control byte asks for a reset. Because matches read earlier output, decoded bytes must stay
// as written until the whole block is done.
constexpr uint32_t kRangeTop = 1u << 24;
constexpr uint32_t kProbBits = 11;
constexpr uint32_t kProbOne = 1u << kProbBits;
// An update moves a probability by 1/32 of the way to its limit: from 1024, a zero bit gives 1056
// and a one bit 992. The shift rounds the step down to nothing near the ends, so values stay
// within 31 to 2017 and neither outcome ever gets an empty share of the range.
constexpr uint32_t kProbMove = 5;
constexpr uint32_t kProbInit = kProbOne / 2;

constexpr uint32_t kLitStates = 7;     // states below this follow a literal
constexpr uint32_t kEndPosModel = 14;  // distance slots below this use kDistSpecial
constexpr uint32_t kAlignBits = 4;
constexpr uint32_t kMatchLenMin = 2;
constexpr uint32_t kRcInitBytes = 5;

// LZMA2 control byte.
constexpr uint32_t kCtlEnd = 0x00;
constexpr uint32_t kCtlCopyReset = 0x01;
constexpr uint32_t kCtlCopy = 0x02;
// The LZMA thresholds are cumulative and compared with >=: 0x80 keeps everything, 0xa0 resets the
// state, 0xc0 also brings new properties, and 0xe0 also resets the dictionary. The low five bits
// belong to the output size.
constexpr uint32_t kCtlLzma = 0x80;
constexpr uint32_t kCtlStateReset = 0xa0;
constexpr uint32_t kCtlNewProps = 0xc0;
constexpr uint32_t kCtlDictReset = 0xe0;
// A property byte is pb * 45 + lp * 9 + lc; the largest legal one has pb = 4, lp = 4 and lc = 8,
// which makes 224.
constexpr uint32_t kPropsMax = (4 * 5 + 4) * 9 + 8;

inline uint32_t be16(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// s.lc and s.lp must be set first, since they decide how many literal coders exist: lc = 3 and lp
// = 0 give 8. The literal coders come last in the array, so one loop covers the part in use and
// leaves the rest alone.
void reset_state(lzma2_state &s)
{
    const uint32_t n = kLiteral + (kLiteralCoderSize << (s.lc + s.lp));
    for (uint32_t i = 0; i < n; ++i)
        s.probs[i] = kProbInit;
    s.state = 0;
    s.rep0 = s.rep1 = s.rep2 = s.rep3 = 0;
}

// Range-decoder steps. They keep range, code and ip in locals of the
// caller. An exhausted chunk jumps to input_end.
#define RC_NORMALIZE()                                                                          \
    if (range < kRangeTop) {                                                                    \
        if (ip == ip_end)                                                                       \
            goto input_end;                                                                     \
        range <<= 8;                                                                            \
        code = (code << 8) | *ip++;                                                             \
    }

// Splits range in proportion to the probability of a zero bit: with range 0xffffffff and
// probability 1024 the bound is 0x7ffffc00, and a code below it means zero. As range is at least
// 2^24 here and the probability at least 31 from either end, the range left is above 2^16, so a
// single byte in RC_NORMALIZE is enough to restore it. The body is a bare block, not a do-while,
// so that a continue in an argument reaches the caller's loop.
#define RC_BIT(prob, on_zero, on_one)                                                           \
    {                                                                                           \
        uint16_t *const p_ = (prob);                                                            \
        RC_NORMALIZE();                                                                         \
        const uint32_t pv_ = *p_;                                                               \
        const uint32_t bound_ = (range >> kProbBits) * pv_;                                     \
        if (code < bound_) {                                                                    \
            range = bound_;                                                                     \
            *p_ = static_cast<uint16_t>(pv_ + ((kProbOne - pv_) >> kProbMove));                 \
            on_zero;                                                                            \
        } else {                                                                                \
            range -= bound_;                                                                    \
            code -= bound_;                                                                     \
            *p_ = static_cast<uint16_t>(pv_ - (pv_ >> kProbMove));                              \
            on_one;                                                                             \
        }                                                                                       \
    }

// One step of a bit tree: sym = 2 * sym + bit.
#define RC_TREE_BIT(base, sym) RC_BIT((base) + (sym), (sym) <<= 1, (sym) = ((sym) << 1) | 1)

// Yields lengths 2 to 273 from three trees: low gives 2 to 9, mid 10 to 17, high 18 to 273. The
// mid tree subtracts nothing because its leading one bit is already worth the 8 that must be
// added; the high tree ends at 0x100 or more, and taking off 0xf0 makes its first value 16, so
// length 18. Low and mid have one set of probabilities per pos_state, high is shared.
#define RC_LEN(coder, len)                                                                      \
    {                                                                                           \
        uint16_t *lc_ = probs + (coder);                                                        \
        RC_BIT(lc_ + kLenChoice,                                                                \
               {                                                                                \
                   lc_ += kLenLow + (pos_state << 3);                                           \
                   len = 1;                                                                     \
                   RC_TREE_BIT(lc_, len);                                                       \
                   RC_TREE_BIT(lc_, len);                                                       \
                   RC_TREE_BIT(lc_, len);                                                       \
                   len -= 8;                                                                    \
               },                                                                               \
               {                                                                                \
                   RC_BIT(lc_ + kLenChoice2,                                                    \
                          {                                                                     \
                              lc_ += kLenMid + (pos_state << 3);                                \
                              len = 1;                                                          \
                              RC_TREE_BIT(lc_, len);                                            \
                              RC_TREE_BIT(lc_, len);                                            \
                              RC_TREE_BIT(lc_, len);                                            \
                          },                                                                    \
                          {                                                                     \
                              lc_ += kLenHigh;                                                  \
                              len = 1;                                                          \
                              do {                                                              \
                                  RC_TREE_BIT(lc_, len);                                        \
                              } while (len < 0x100);                                            \
                              len -= 0x100 - 16;                                                \
                          });                                                                   \
               });                                                                              \
        len += kMatchLenMin;                                                                    \
    }

// Decodes one LZMA chunk: exactly ip_end - ip bytes of range-coded input
// that must produce exactly op_end - op bytes. dict_base is where the
// dictionary starts (the last dictionary reset).
xz_ret lzma_chunk(lzma2_state &s, const uint8_t *ip, const uint8_t *const ip_end,
                  uint8_t *const dict_base, uint8_t *op, uint8_t *const op_end)
{
    // The range coder starts with five bytes, of which the first must be zero and the other four
    // fill code.
    if (ip_end - ip < static_cast<int32_t>(kRcInitBytes) || ip[0] != 0)
        return XZ_DATA_ERROR;
    uint32_t code = static_cast<uint32_t>(ip[1]) << 24 | static_cast<uint32_t>(ip[2]) << 16 |
                    static_cast<uint32_t>(ip[3]) << 8 | ip[4];
    uint32_t range = 0xffffffffu;
    ip += kRcInitBytes;

    // The macros use probs, range, code, ip and ip_end by name, so these locals must keep their
    // names. Probabilities change in place; state and distances are copies that have to be stored
    // again at done.
    uint16_t *const probs = s.probs;
    uint32_t state = s.state;
    uint32_t rep0 = s.rep0, rep1 = s.rep1, rep2 = s.rep2, rep3 = s.rep3;
    const uint32_t lc = s.lc, lp_mask = s.lp_mask, pb_mask = s.pb_mask;
    const uint32_t dict_limit = s.dict_limit;
    // Failure is the default: a plain goto done reports bad data, and only the check after the
    // loop turns this into success.
    xz_ret ret = XZ_DATA_ERROR;

    while (op != op_end) {
        // Counted from the dictionary start and not from the chunk, so the position contexts run
        // on across chunks and pos is also the number of bytes a match may reach back.
        const uint32_t pos = static_cast<uint32_t>(op - dict_base);
        const uint32_t pos_state = pos & pb_mask;
        uint32_t len;
        // A zero bit means a literal, and that branch ends in continue, so the code below it
        // handles matches only. The literal coder is picked by the low lp bits of the position and
        // the high lc bits of the previous byte: with lc = 3 and lp = 0, a previous 0x61 selects
        // coder 3. At position 0 the previous byte counts as 0, as nothing before the dictionary
        // may be read.
        RC_BIT(probs + kIsMatch + (state << 4) + pos_state,
               {
                   const uint32_t prev = pos ? op[-1] : 0;
                   uint16_t *const lit =
                       probs + kLiteral +
                       kLiteralCoderSize * (((pos & lp_mask) << lc) + (prev >> (8 - lc)));
                   uint32_t sym = 1;
                   if (state < kLitStates) {
                       state = state < 4 ? 0 : state - 3;
                       // sym starts at 1 as a marker bit; after eight bits the marker reaches
                       // 0x100 and ends the loop, and the cast to uint8_t drops it.
                       do {
                           RC_TREE_BIT(lit, sym);
                       } while (sym < 0x100);
                   } else {
                       // The byte at the last match distance steers the
                       // probabilities until the first bit that differs.
                       state = state < 10 ? state - 3 : state - 6;
                       // A state of 7 or more means the last symbol was a match, so rep0 lies
                       // within the dictionary and this read is in bounds.
                       uint32_t match_byte = *(op - rep0 - 1);
                       uint32_t offs = 0x100;
                       // offs stays 0x100 while the decoded bits agree with match_byte and becomes
                       // 0 at the first difference. While they agree, the index is 0x200 + sym if
                       // the next match bit is 1 and 0x100 + sym if it is 0; after that it is
                       // plain sym, as in an ordinary literal.
                       do {
                           match_byte <<= 1;
                           const uint32_t bit = offs;
                           offs &= match_byte;
                           RC_BIT(lit + offs + bit + sym,
                                  {
                                      sym <<= 1;
                                      offs ^= bit;
                                  },
                                  { sym = (sym << 1) | 1; });
                       } while (sym < 0x100);
                   }
                   *op++ = static_cast<uint8_t>(sym);
                   continue;
               },
               {});

        // Both kinds of match decode a length (with their own coder); a new
        // match then decodes its distance.
        uint32_t len_coder;
        // A new match pushes the old distances down before rep0 is replaced below. A repeated one
        // moves the chosen distance to the front: picking rep2 from 10, 20, 30, 40 leaves 30, 10,
        // 20, 40. The one-byte repeat changes no distance, has no length and goes straight to the
        // next symbol.
        RC_BIT(probs + kIsRep + state,
               {
                   rep3 = rep2;
                   rep2 = rep1;
                   rep1 = rep0;
                   len_coder = kMatchLen;
               },
               {
                   // A repeated distance; none exists before the first byte.
                   if (pos == 0)
                       goto done;
                   RC_BIT(probs + kIsRep0 + state,
                          {
                              RC_BIT(probs + kIsRep0Long + (state << 4) + pos_state,
                                     {
                                         // One byte from rep0.
                                         state = state < kLitStates ? 9 : 11;
                                         *op = *(op - rep0 - 1);
                                         ++op;
                                         continue;
                                     },
                                     {});
                          },
                          {
                              uint32_t dist;
                              RC_BIT(probs + kIsRep1 + state, dist = rep1, {
                                  RC_BIT(probs + kIsRep2 + state, dist = rep2, {
                                      dist = rep3;
                                      rep3 = rep2;
                                  });
                                  rep2 = rep1;
                              });
                              rep1 = rep0;
                              rep0 = dist;
                          });
                   len_coder = kRepLen;
               });
        RC_LEN(len_coder, len);
        if (len_coder == kRepLen) {
            state = state < kLitStates ? 8 : 11;
        } else {
            state = state < kLitStates ? 7 : 10;
            // Short matches tend to have short distances, so lengths 2, 3 and 4 each have their
            // own slot tree, and all from 5 up share the fourth.
            const uint32_t len_state = len < kMatchLenMin + 4 ? len - kMatchLenMin : 3;
            uint16_t *const slots = probs + kDistSlot + (len_state << 6);
            uint32_t slot = 1;
            do {
                RC_TREE_BIT(slots, slot);
            } while (slot < 64);
            slot -= 64;
            // Slots 0 to 3 are the distance itself. Higher slots give its top two bits and the
            // count of bits to follow: slot 10 means binary 10 and four more bits, so 32 to 47.
            if (slot < 4) {
                rep0 = slot;
            } else {
                uint32_t nbits = (slot >> 1) - 1;
                uint32_t dist = 2 | (slot & 1);
                if (slot < kEndPosModel) {
                    dist <<= nbits;
                    // The trees of these slots are packed without gaps: slot 4 uses entry 0, slot
                    // 5 entry 1 and slot 6 entries 2 to 4. Since i starts at 1, the base may point
                    // one entry before the table, as it does for slot 4.
                    uint16_t *const special = probs + kDistSpecial + dist - slot - 1;
                    uint32_t i = 1;
                    uint32_t mask = 1;
                    do {
                        // These bits arrive lowest first, so mask places each one in dist while i
                        // follows the tree.
                        RC_BIT(special + i, i <<= 1, {
                            i = (i << 1) | 1;
                            dist |= mask;
                        });
                        mask <<= 1;
                    } while (--nbits);
                } else {
                    // The slot is at least 14 here, so nbits was at least 6 and two or more direct
                    // bits remain; the do-while relies on that. Slot 14 covers 128 to 191.
                    nbits -= kAlignBits;
                    do {
                        RC_NORMALIZE();
                        // Direct bits have no probability: the range is halved and the upper half
                        // means one. The mask 0u - one is all ones or zero, which subtracts range
                        // only for a one bit without a branch.
                        range >>= 1;
                        const uint32_t one = code >= range;
                        code -= range & (0u - one);
                        dist = (dist << 1) | one;
                    } while (--nbits);
                    dist <<= kAlignBits;
                    // The lowest four bits share a single tree for all large distances and also
                    // come lowest first.
                    uint16_t *const align = probs + kDistAlign;
                    uint32_t i = 1;
                    RC_BIT(align + i, i <<= 1, { i = (i << 1) | 1; dist |= 1; });
                    RC_BIT(align + i, i <<= 1, { i = (i << 1) | 1; dist |= 2; });
                    RC_BIT(align + i, i <<= 1, { i = (i << 1) | 1; dist |= 4; });
                    RC_BIT(align + i, i <<= 1, { i = (i << 1) | 1; dist |= 8; });
                }
                // Distances are stored less one: 0 is the byte just written. That is why a valid
                // rep0 is below pos, and why no new match can be valid at position 0.
                rep0 = dist;
            }
            // Also rejects the end-of-payload marker, which LZMA2
            // does not allow.
            if (rep0 >= pos || rep0 >= dict_limit)
                goto done;
        }

        // A match may not run past the chunk.
        if (len > static_cast<uint32_t>(op_end - op))
            goto done;
        {
            const uint8_t *src = op - rep0 - 1;
            uint8_t *const end = op + len;
            // Eight bytes at a time where source and destination are that
            // far apart; the rest (and close repeats) byte by byte. Builds
            // for size (the image: ARMv5TE has no unaligned access, and the
            // copy would become calls) copy byte by byte throughout.
#ifndef __OPTIMIZE_SIZE__
            if (rep0 >= 7) {
                // The loop stops while fewer than eight bytes are left, so it never writes past
                // the end of the match, and so never past the chunk.
                while (end - op >= 8) {
                    uint8_t word[8];
                    __builtin_memcpy(word, src, 8);
                    __builtin_memcpy(op, word, 8);
                    op += 8;
                    src += 8;
                }
            }
#endif
            // Ascending single bytes are what makes an overlapping match repeat: with rep0 = 1
            // after "ab", a length of 5 appends "ababa". memcpy or memmove would not do this.
            while (op != end)
                *op++ = *src++;
        }
    }

    // The chunk ends with a flushed range coder: after one more
    // normalisation its code is 0 and every input byte is used.
    RC_NORMALIZE();
    if (code == 0 && ip == ip_end)
        ret = XZ_OK;
    goto done;

input_end:
    ret = XZ_DATA_ERROR;
done:
    // The next chunk may continue without a state reset and then picks up exactly here.
    s.state = state;
    s.rep0 = rep0;
    s.rep1 = rep1;
    s.rep2 = rep2;
    s.rep3 = rep3;
    return ret;
}

} // namespace

// The caller sets s.probs and s.dict_limit and ensures out_pos <= out_limit, as the space left is
// an unsigned difference. XZ_STREAM_END means the end byte was read. On an error out_pos counts
// finished chunks only, though bytes beyond it may already have been written.
xz_ret lzma2_decode(lzma2_state &s, const uint8_t *in, uint32_t &in_pos, uint32_t in_size,
                    uint8_t *out, uint32_t &out_pos, uint32_t out_limit)
{
    // Both flags start set, so the first chunk must reset the dictionary and the first LZMA chunk
    // must carry properties. No block can then depend on output or probabilities from the block
    // before it.
    bool need_dict_reset = true;
    bool need_props = true;
    uint32_t dict_start = out_pos;

    for (;;) {
        if (in_pos >= in_size)
            return XZ_DATA_ERROR;
        const uint32_t control = in[in_pos++];
        if (control == kCtlEnd)
            return XZ_STREAM_END;

        if (control >= kCtlDictReset || control == kCtlCopyReset) {
            // A new dictionary also needs new properties before LZMA data.
            need_props = true;
            need_dict_reset = false;
            // Moving the start forward puts all earlier output out of reach, since lzma_chunk
            // measures positions from here.
            dict_start = out_pos;
        } else if (need_dict_reset) {
            return XZ_DATA_ERROR;
        }

        if (control < kCtlLzma) {
            if (control > kCtlCopy)
                return XZ_DATA_ERROR;
            if (in_size - in_pos < 2)
                return XZ_DATA_ERROR;
            // Sizes are stored less one, so 0x00 0xff means 256 bytes and an empty chunk cannot be
            // expressed.
            const uint32_t size = be16(in + in_pos) + 1;
            in_pos += 2;
            // Comparing with what is left, instead of adding size to the position, cannot
            // overflow.
            if (size > in_size - in_pos)
                return XZ_DATA_ERROR;
            if (size > out_limit - out_pos)
                return XZ_BUF_ERROR;
            memcpy(out + out_pos, in + in_pos, size);
            in_pos += size;
            out_pos += size;
            continue;
        }

        if (in_size - in_pos < 4)
            return XZ_DATA_ERROR;
        // The low five control bits are bits 16 to 20 of the size less one: control 0xe1 with two
        // zero bytes means 65537. The maximum is 2 MiB, against 64 KiB for the packed size, which
        // leaves out the property byte.
        const uint32_t out_size = ((control & 0x1f) << 16) + be16(in + in_pos) + 1;
        const uint32_t packed = be16(in + in_pos + 2) + 1;
        in_pos += 4;
        if (control >= kCtlNewProps) {
            if (in_pos >= in_size)
                return XZ_DATA_ERROR;
            uint32_t props = in[in_pos++];
            if (props > kPropsMax)
                return XZ_DATA_ERROR;
            uint32_t pb = 0, lp = 0;
            // Takes the byte apart by repeated subtraction: 93 gives pb = 2, lp = 0 and leaves lc
            // = 3.
            while (props >= 45) {
                props -= 45;
                ++pb;
            }
            while (props >= 9) {
                props -= 9;
                ++lp;
            }
            // lc + lp sets how many literal coders reset_state fills, so this limit must be
            // checked before that call.
            if (props + lp > kLcLpMax)
                return XZ_DATA_ERROR;
            s.lc = props;
            s.lp = lp;
            s.lp_mask = (1u << lp) - 1;
            s.pb_mask = (1u << pb) - 1;
            need_props = false;
            reset_state(s);
        } else if (need_props) {
            return XZ_DATA_ERROR;
        } else if (control >= kCtlStateReset) {
            reset_state(s);
        }

        if (packed > in_size - in_pos)
            return XZ_DATA_ERROR;
        // Checked before decoding because lzma_chunk has op_end as its only bound on output.
        if (out_size > out_limit - out_pos)
            return XZ_BUF_ERROR;
        const xz_ret r = lzma_chunk(s, in + in_pos, in + in_pos + packed, out + dict_start,
                                    out + out_pos, out + out_pos + out_size);
        if (r != XZ_OK)
            return r;
        // Adding the declared sizes is exact: lzma_chunk succeeds only when it used all its input
        // and filled all its output.
        in_pos += packed;
        out_pos += out_size;
    }
}

} // namespace xz
