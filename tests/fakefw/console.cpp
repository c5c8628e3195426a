/* The fake's console: OutputString calls are recorded unit for unit; keys
 * queued by the test are read in order. */
#include "services.h"

namespace fakefw {

// Joins the writes with nothing between them, so where one call ended and the next began can only
// be seen in console_writes_.
std::u16string Firmware::console_text() const {
  std::u16string text;
  for (const std::u16string &write : console_writes_) {
    text += write;
  }
  return text;
}

// Clears the handles along with the protocol pointers, so the system table shows no output or
// error console by either route.
void Firmware::remove_console() {
  system_table_.ConOut = nullptr;
  system_table_.ConsoleOutHandle = nullptr;
  system_table_.StdErr = nullptr;
  system_table_.StandardErrorHandle = nullptr;
}

void Firmware::remove_console_in() {
  system_table_.ConIn = nullptr;
  system_table_.ConsoleInHandle = nullptr;
}

EFI_STATUS Services::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::OutputString, {});
  if (call.fail) {
    return call.status;
  }
  // A wrong self pointer is noted as misuse, but the call carries on and the text is still
  // recorded. A call failed by a fault never gets this far and records nothing.
  if (self != &fw.console_out_) {
    fw.note_misuse("OutputString with a protocol pointer that is not ConOut");
  }
  fw.console_writes_.push_back(units_of(text));
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::ReadKeyStroke, {});
  if (call.fail) {
    return call.status;
  }
  if (self != &fw.console_in_) {
    fw.note_misuse("ReadKeyStroke with a protocol pointer that is not ConIn");
  }
  // With no key queued the call returns at once instead of waiting, and leaves *key untouched.
  if (fw.keys_.empty()) {
    return fw.leave(call, EFI_NOT_READY);
  }
  *key = fw.keys_.front();
  fw.keys_.erase(fw.keys_.begin());
  return fw.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
