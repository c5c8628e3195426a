// libFuzzer target over the graphics-mode request parser: the text after
// "efifb:" in a "video" option, against an independent model of its
// grammar (a comma list of "mode=N", "WxH[-rgb|-bgr|-D]", "auto" and
// "list" items; the last good item wins and writes only its own fields;
// bad and empty items change nothing).
//
// Input: 17 bytes of the request as it stands before the parse (kind,
// mode or width, height, format, depth), so that the fields an item must
// leave alone hold a pattern of the input's; then the text. The text lies
// in a heap block of exactly its size with its NUL (the address sanitizer
// reports a read past it); a NUL inside the input ends the text early.
// Checked: every field of the request against the model, the text left as
// it was, and no firmware service used (there is no system table: a
// service call or a message would crash).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stub/graphics.h"
#include "stub/system_table.h"

namespace {

[[noreturn]] void fault(const char *what) {
  std::fprintf(stderr, "fuzz_video_request: %s\n", what);
  std::abort();
}

/* --- An independent model of the grammar -------------------------------- */

struct Request {
  uint32_t kind;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t format;
  uint8_t depth;
};

bool is_decimal(char c) { return c >= '0' && c <= '9'; }
/* A digit by the class table's hexadecimal-digit test, with its value. */
int digit_value(char c) {
  if (is_decimal(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

/* The number parser: base 0 picks 16 after "0x" or "0X" with a hexadecimal
 * digit after it, 8 after a leading "0", else 10; no sign, no blanks, no
 * overflow test (the value wraps modulo 2^64). */
uint64_t parse_number(const char *text, const char **end, unsigned base) {
  if (base == 0) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && digit_value(text[2]) >= 0) {
      text += 2;
      base = 16;
    } else if (text[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  }
  uint64_t value = 0;
  for (int d; (d = digit_value(*text)) >= 0 && static_cast<unsigned>(d) < base; text++) {
    value = value * base + static_cast<unsigned>(d);
  }
  *end = text;
  return value;
}

bool ends_item(char c) { return c == 0 || c == ','; }

/* The item at p: true when it is good, with the request updated and *next
 * just after its ',' (or at the NUL). */
bool parse_item(const char *p, Request *r, const char **next) {
  const char *end = nullptr;
  if (std::strncmp(p, "mode=", 5) == 0) {
    const uint64_t n = parse_number(p + 5, &end, 0);
    if (!ends_item(*end)) {
      return false;
    }
    r->kind = STUB_VIDEO_MODE;
    r->mode_or_width = static_cast<uint32_t>(n);
  } else if (is_decimal(*p)) {
    const uint64_t width = parse_number(p, &end, 10);
    if (end[0] != 'x' || !is_decimal(end[1])) {
      return false;
    }
    const uint64_t height = parse_number(end + 1, &end, 10);
    int32_t format = -1;
    uint64_t depth = 0;
    if (*end == '-') {
      end++;
      if (std::strncmp(end, "rgb", 3) == 0) {
        format = 0;
        end += 3;
      } else if (std::strncmp(end, "bgr", 3) == 0) {
        format = 1;
        end += 3;
      } else if (is_decimal(*end)) {
        depth = parse_number(end, &end, 10);
      } else {
        return false;
      }
    }
    if (!ends_item(*end)) {
      return false;
    }
    *r = {STUB_VIDEO_RESOLUTION, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
          format, static_cast<uint8_t>(depth)};
  } else if (std::strncmp(p, "auto", 4) == 0 && ends_item(p[4])) {
    end = p + 4;
    r->kind = STUB_VIDEO_BEST;
  } else if (std::strncmp(p, "list", 4) == 0 && ends_item(p[4])) {
    end = p + 4;
    r->kind = STUB_VIDEO_LIST;
  } else {
    return false;
  }
  *next = *end == ',' ? end + 1 : end;
  return true;
}

Request model(const char *text, Request r) {
  const char *p = text;
  while (*p != 0) {
    const char *next = nullptr;
    if (!parse_item(p, &r, &next)) {
      const char *comma = std::strchr(p, ',');
      next = comma != nullptr ? comma + 1 : p + std::strlen(p);
    }
    p = next;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t pattern_bytes = 17;
  if (size < pattern_bytes) {
    return 0;
  }
  Request before;
  std::memcpy(&before.kind, data, 4);
  std::memcpy(&before.mode_or_width, data + 4, 4);
  std::memcpy(&before.height, data + 8, 4);
  std::memcpy(&before.format, data + 12, 4);
  before.depth = data[16];

  const size_t length = size - pattern_bytes;
  char *text = new char[length + 1];
  std::memcpy(text, data + pattern_bytes, length);
  text[length] = 0;
  char *const copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);

  stub_system_table = nullptr;
  stub_video_request = {before.kind, before.mode_or_width, before.height, before.format,
                        before.depth};
  stub_parse_video_request(text);
  const Request expected = model(copy, before);

  const stub_video_mode_request &got = stub_video_request;
  if (got.kind != expected.kind) {
    fault("the kind differs");
  }
  if (got.mode_or_width != expected.mode_or_width) {
    fault("the mode number or width differs");
  }
  if (got.height != expected.height) {
    fault("the height differs");
  }
  if (got.format != expected.format) {
    fault("the pixel format differs");
  }
  if (got.depth != expected.depth) {
    fault("the depth differs");
  }
  if (std::memcmp(text, copy, length + 1) != 0) {
    fault("the text was changed");
  }
  delete[] copy;
  delete[] text;
  return 0;
}
