/*
 * Collects text in one static buffer and passes it to semihosting in a single call per line.
 * line_begin resets the buffer, the put functions append and line_end terminates and writes it, so
 * lines cannot be nested. The failure reason is kept apart from the buffer, so fail may be called
 * while a line is open.
 */
#include "report.h"

namespace {

constexpr uint32_t SEMIHOSTING_SYS_WRITE0 = 0x04;
constexpr unsigned LINE_CAPACITY = 512;

char line[LINE_CAPACITY];
unsigned line_len;
const char *first_failure;

// Text past 511 characters is dropped, which keeps line_len a valid index for line_end's zero.
void append_char(char c) {
  // One byte stays free for the terminating zero.
  if (line_len + 1 < LINE_CAPACITY) line[line_len++] = c;
}

void append(const char *s) {
  while (*s) append_char(*s++);
}

const char hex_digits[] = "0123456789abcdef";

void append_hex(uint32_t v) {
  // Digits come out lowest first and are appended in reverse: 0x1f is stored as f, 1. Zero still
  // yields one digit.
  char buf[8];
  unsigned n = 0;
  do {
    buf[n++] = hex_digits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  append("0x");
  while (n) append_char(buf[--n]);
}

void append_key(const char *key) {
  append_char(' ');
  append(key);
  append_char('=');
}

}  // namespace

void semihosting_write0(const char *text) {
  register uint32_t op asm("r0") = SEMIHOSTING_SYS_WRITE0;
  register const char *arg asm("r1") = text;
  // An SVC taken in supervisor mode overwrites that mode's lr, hence the clobber; "memory" makes
  // the compiler finish its stores to the text first.
  asm volatile("svc 0x123456" : "+r"(op) : "r"(arg) : "memory", "lr");
}

void line_begin() {
  line_len = 0;
  append("probe:");
}

void put_hex(const char *key, uint32_t value) {
  append_key(key);
  append_hex(value);
}

void put_hex64(const char *key, uint32_t hi, uint32_t lo) {
  append_key(key);
  put_hex64_raw(hi, lo);
}

void put_hex64_raw(uint32_t hi, uint32_t lo) {
  if (hi == 0) {
    append_hex(lo);
    return;
  }
  append_hex(hi);
  // The low word keeps its leading zeros here: hi 1 and lo 0x20 give 0x100000020.
  for (int shift = 28; shift >= 0; shift -= 4) append_char(hex_digits[(lo >> shift) & 0xf]);
}

void put_dec(const char *key, uint32_t value) {
  append_key(key);
  put_dec_raw(value);
}

void put_dec_raw(uint32_t value) {
  // By subtraction: the probe links no division routine.
  static const uint32_t powers[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                    10000,      1000,      100,      10,      1};
  bool leading = true;
  for (uint32_t p : powers) {
    char d = '0';
    while (value >= p) {
      value -= p;
      ++d;
    }
    // The test for p == 1 makes 0 print as one digit.
    if (d != '0' || !leading || p == 1) {
      append_char(d);
      leading = false;
    }
  }
}

void put_text(const char *key, const char *value) {
  append_key(key);
  append(value);
}

void put_raw(const char *text) { append(text); }

void put_raw_hex(uint32_t value) { append_hex(value); }

void line_end() {
  append_char('\n');
  line[line_len] = 0;
  semihosting_write0(line);
}

void fail(const char *why) {
  if (!first_failure) first_failure = why;
}

bool failed() { return first_failure != nullptr; }

const char *failure_reason() { return first_failure; }

uint32_t report_verdict() {
  line_begin();
  if (failed()) {
    put_raw(" FAIL ");
    put_raw(failure_reason());
  } else {
    put_raw(" PASS");
  }
  line_end();
  return failed() ? ADP_STOPPED_RUN_TIME_ERROR_UNKNOWN : ADP_STOPPED_APPLICATION_EXIT;
}
