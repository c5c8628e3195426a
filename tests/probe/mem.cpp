/* The memory functions the compiler may call for copies and clears: the
 * probe links no library. */
#include <stddef.h>
#include <stdint.h>

extern "C" void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  auto *s = static_cast<const uint8_t *>(src);
  while (n--) *d++ = *s++;
  return dst;
}

extern "C" void *memset(void *dst, int c, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  while (n--) *d++ = uint8_t(c);
  return dst;
}
