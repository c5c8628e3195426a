/*
 * The formatter's argument list: a cursor over consecutive 32-bit slots,
 * laid out as the ARM procedure-call standard lays out variadic arguments.
 * An int, an unsigned, a pointer and every narrower value take one slot; a
 * 64-bit value takes two, low word first, starting at the next 8-byte
 * boundary, so one slot is skipped when the cursor stands at an odd word.
 *
 * The boundary is that of the slot's address, not a count from the start
 * of the list. On ARM the two agree only when the list starts 8-byte
 * aligned, and it need not: va_start in a function with one named argument
 * (stub_log) or three (stub_format_to) makes a list whose first slot is the
 * saved r1 or r3, at an address 4 past an 8-byte boundary, and a 64-bit
 * argument that follows one int was passed in r2:r3 or on the 8-aligned
 * stack, with no slot skipped. The saved registers sit directly below the
 * stacked arguments with every even register at an 8-aligned address, so
 * aligning the address is exactly what the calling convention did.
 *
 * On ARM the cursor is taken from the va_list itself (a pointer to the next
 * slot). The 32-bit x86 host stacks variadic 64-bit values 4-aligned, so a
 * host va_list follows this layout only for 32-bit arguments: host tests
 * pass 64-bit values to stub_format as slot arrays built in the ARM layout.
 */
#ifndef ZORUN_STUB_FORMAT_ARGS_H
#define ZORUN_STUB_FORMAT_ARGS_H

#include <stdarg.h>
#include <stdint.h>

struct stub_fmt_args {
  const uint32_t *slot; /* the next slot to read */
};

inline uint32_t stub_fmt_next_u32(stub_fmt_args *args) { return *args->slot++; }

inline uint64_t stub_fmt_next_u64(stub_fmt_args *args) {
  if (reinterpret_cast<uintptr_t>(args->slot) & 4) {
    args->slot++;
  }
  uint64_t low = args->slot[0];
  uint64_t high = args->slot[1];
  args->slot += 2;
  return low | high << 32;
}

#if defined(__arm__) || defined(__i386__)
/* Both targets' va_list is (or, on ARM, wraps) a pointer to the next
 * argument's slot. */
inline stub_fmt_args stub_fmt_args_from(va_list list) {
  static_assert(sizeof(list) == sizeof(const uint32_t *), "va_list is one pointer");
  const uint32_t *slot;
  __builtin_memcpy(&slot, &list, sizeof slot);
  return stub_fmt_args{slot};
}
#else
#error "the argument-slot cursor is defined for 32-bit ARM and 32-bit x86 only"
#endif

#endif
