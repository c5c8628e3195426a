// The formatter and printer on the target itself: arguments arrive through
// real variadic calls laid out by the ARM calling convention, from callers
// whose named arguments leave the list starting at either parity, and the
// console is reached through a firmware-style function pointer.
#include <stdarg.h>
#include <stdint.h>

#include "stub/console.h"
#include "stub/format.h"
#include "stub/log.h"
#include "stub/system_table.h"
#include "uefi/simple_text.h"

// Formats known values with the stub's formatter and compares them with fixed strings, then runs
// stub_log against a console that keeps its output. The cases share one buffer, text: a formatting
// call fills it and the next expect reads it, so the two must stay paired. A mismatch is printed
// and counted without ending the run, and arm_test_main returns the count, zero meaning success.
extern "C" void arm_test_write(const char *text);
extern "C" int arm_test_main();

namespace {

int failures = 0;
char text[128];

bool same(const char *a, const char *b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

void check(bool ok, const char *what) {
  if (!ok) {
    failures++;
    arm_test_write("stub-format-arm: FAIL ");
    arm_test_write(what);
    arm_test_write("\n");
  }
}

void expect(const char *what, const char *expected) {
  if (!same(text, expected)) {
    failures++;
    arm_test_write("stub-format-arm: FAIL ");
    arm_test_write(what);
    arm_test_write(": got \"");
    arm_test_write(text);
    arm_test_write("\" expected \"");
    arm_test_write(expected);
    arm_test_write("\"\n");
  }
}

// Variadic callers with one, two and four named arguments: their lists
// start at an odd register, an even register and on the stack.
void format_one_named(const char *format, ...) {
  va_list list;
  va_start(list, format);
  stub_format(text, sizeof text, format, stub_fmt_args_from(list));
  va_end(list);
}

// For the arguments 1, big, 2 the int goes in r2, r3 stays unused because a 64-bit value needs an
// even register pair, and the rest goes on the stack.
void format_two_named(char *buffer, const char *format, ...) {
  va_list list;
  va_start(list, format);
  stub_format(buffer, sizeof text, format, stub_fmt_args_from(list));
  va_end(list);
}

// The named arguments fill r0 to r3. On the stack, an int before big is followed by four bytes of
// padding, since big needs an 8-byte boundary.
void format_four_named(char *buffer, uint32_t size, const char *format, int unused, ...) {
  (void)unused;
  va_list list;
  va_start(list, unused);
  stub_format(buffer, size, format, stub_fmt_args_from(list));
  va_end(list);
}

// A console that keeps what it is given, as ASCII.
uint32_t console_length = 0;
char console_text[256];

// Successive calls append, so the comparison holds however the output is split.
EFI_STATUS keep_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *units) {
  for (; *units && console_length < sizeof console_text - 1; units++) {
    console_text[console_length++] = static_cast<char>(*units);
  }
  console_text[console_length] = 0;
  return EFI_SUCCESS;
}

void check_printer() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console;
  console.OutputString = keep_output;
  EFI_SYSTEM_TABLE system_table;
  system_table.ConOut = &console;
  stub_system_table = &system_table;

  check(stub_log_level == 7, "stub_log_level is 7 in the image");
  // If this message got through, it would precede the expected text and fail the comparison below.
  stub_log(STUB_LOG_DEBUG "DEBUG: hidden\n");
  const int32_t count = stub_log(STUB_LOG_INFO "x=%llx y=%d\n", 0x123456789abcdefull, 7);
  for (uint32_t i = 0; i <= console_length; i++) {
    text[i] = console_text[i];
  }
  expect("stub_log", "EFI stub: x=123456789abcdef y=7\r\n");
  // The count covers the message alone, without the prefix or the added carriage return: 2 for
  // "x=", 15 digits, 3 for " y=", 1 digit and the newline make 22.
  stub_format_to(text, sizeof text, "%d", count);
  expect("stub_log result", "22");
  // The tables are locals, so the global pointer must not outlive this call.
  stub_system_table = nullptr;
}

}  // namespace

extern "C" int arm_test_main() {
  const uint64_t big = 0x1122334455667788ull;

  stub_format_to(text, sizeof text, "%d %llx %d", 1, big, 2);
  expect("three named, int then 64-bit", "1 1122334455667788 2");
  stub_format_to(text, sizeof text, "%llx %d", big, 5);
  expect("three named, 64-bit first", "1122334455667788 5");
  format_one_named("%d %llx %d", 1, big, 2);
  expect("one named", "1 1122334455667788 2");
  format_two_named(text, "%d %llx %d", 1, big, 2);
  expect("two named", "1 1122334455667788 2");
  format_four_named(text, sizeof text, "%d %llx %d", 0, 1, big, 2);
  expect("four named", "1 1122334455667788 2");
  format_four_named(text, sizeof text, "%llx %d", 0, big, 3);
  expect("four named, 64-bit first", "1122334455667788 3");

  stub_format_to(text, sizeof text, "%lld|%llu|%llo", 0x8000000000000000ull, ~0ull, ~0ull);
  expect("64-bit extremes",
         "-9223372036854775808|18446744073709551615|1777777777777777777777");
  // Zero under %#x is expected to keep its 0x, where standard C prints a bare 0.
  stub_format_to(text, sizeof text, "%d|%hhx|%hhd|%hd|%5.3d|%#x|%p|%-3c|", 0x80000000, 0x1ff,
                 0xff, 0xffff, 7, 0, 0x1234, 'z');
  expect("32-bit and narrow", "-2147483648|ff|-1|-1|  007|0x0|00001234|z  |");
  stub_format_to(text, sizeof text, "[%ls|%lc|%c]", u"\x20ac\xd83d\xde00", 0xe9, 0xe9);
  expect("wide and high bytes", "[\xe2\x82\xac\xf0\x9f\x98\x80|\xc3\xa9|\xe9]");
  stub_format_to(text, 6, "ab%ls", u"\x20ac");
  expect("wide cut", "ab\xe2\x82\xac");
  // The two letters, the three-byte character and the final zero need exactly six bytes. With
  // five, the character must be dropped whole, not cut inside its sequence.
  stub_format_to(text, 5, "ab%ls", u"\x20ac");
  expect("wide cut short", "ab");

  check_printer();

  arm_test_write(failures == 0 ? "stub-format-arm: PASS\n" : "stub-format-arm: FAIL\n");
  return failures;
}
