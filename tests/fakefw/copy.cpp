/*
 * The step into a copy of the image, on the host: the copy's code cannot
 * run here, so the continuation runs in place, with the processor's image
 * addresses moved by the copy's offset while it runs (they are what the
 * copy would find relative to its program counter). The call is recorded
 * in the processor (cpu.h).
 *
 * Its own file: it calls back into the stub's flow, so it is linked only
 * into programs that hold that flow.
 */
#include "cpu.h"
#include "fakefw.h"

extern "C" EFI_STATUS stub_boot_in_copy(EFI_HANDLE image_handle);

extern "C" EFI_STATUS stub_call_in_copy(uint32_t offset, EFI_HANDLE image_handle) {
  fakefw::Cpu &cpu = fakefw::cpu();
  cpu.copy_calls++;
  cpu.copy_offset = offset;
  cpu.calls_before_copy = fakefw::Firmware::current().call_log().size();
  const fakefw::Cpu original = cpu;
  cpu.image_start += offset;
  cpu.image_loaded_end += offset;
  cpu.stack_end += offset;
  cpu.heap_limit += offset;
  cpu.in_copy = true;
  const EFI_STATUS status = stub_boot_in_copy(image_handle);
  cpu.in_copy = false;
  cpu.image_start = original.image_start;
  cpu.image_loaded_end = original.image_loaded_end;
  cpu.stack_end = original.stack_end;
  cpu.heap_limit = original.heap_limit;
  return status;
}
