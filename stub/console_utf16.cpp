/* The one place where the stub writes to the firmware console. */
#include "stub/console.h"
#include "stub/system_table.h"
#include "uefi/simple_text.h"

extern "C" EFI_STATUS stub_console_out_utf16(const uint16_t *text) {
  /* A firmware without a console-output protocol gets nothing: the stub
   * has no other output, and messages are never a reason to stop. */
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console = stub_system_table->ConOut;
  if (console == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return console->OutputString(console, text);
}
