/* The padded variant: the filler after the image, checked word by word. */
#include "checks.h"
#include "filler.h"
#include "report.h"

// Compares the words that follow the image with a freshly generated filler sequence, reports the
// result on one line, and fails the probe on a mismatch or a length that is not whole words.
extern "C" const uint32_t probe_pad_bytes;

void check_padding(const probe_entry_state &st) {
  const uint32_t pad_bytes = probe_pad_bytes;
  if (pad_bytes == 0) return;
  const uint32_t image_size = *reinterpret_cast<const uint32_t *>(st.pc + PROBE_HDR_IMAGE_SIZE);
  const uint32_t *word = reinterpret_cast<const uint32_t *>(st.pc + image_size);
  filler::generator gen;
  uint32_t bad = 0, first_bad = 0;
  for (uint32_t i = 0; i < pad_bytes / 4; ++i) {
    if (word[i] != gen.next()) {
      // An offset in bytes from the filler's start, not an address: a first mismatch at word 3
      // gives 0xc.
      if (bad == 0) first_bad = i * 4;
      ++bad;
    }
  }
  line_begin();
  put_dec("pad_bytes", pad_bytes);
  put_dec("pad_ok", bad == 0 && pad_bytes % 4 == 0);
  if (bad) {
    put_dec("pad_bad_words", bad);
    put_hex("pad_first_bad", first_bad);
  }
  line_end();
  if (bad) fail("filler damaged");
  if (pad_bytes % 4) fail("filler length not a multiple of 4");
}
