// The stub's processor-state step on a real core: stub_check_cpu_state and
// stub_record_exit_cpu_state, compiled as the image compiles them and with
// the image's register reads, run bare-metal under QEMU by a minimal
// firmware of this program's own (a system table whose boot services give
// pool blocks and keep configuration tables, and a console that goes to
// semihosting).
//
// It reports `probe:` lines: the core's own registers (read here, apart
// from the stub's reads), the status, the console text, what the firmware
// holds afterwards, the table's words. Its verdict checks that they agree
// with one another; the scenarios check the values each core must give.
#include <stdint.h>

#include "report.h"
#include "stub/cpu_state.h"
#include "stub/system_table.h"

extern "C" uint32_t cpu_arm_main();

namespace {

constexpr uint32_t psr_mode_mask = 0x1f;
constexpr uint32_t psr_mode_hyp = 0x1a;
// The condition flags change between two reads of the CPSR; the rest not.
constexpr uint32_t psr_flags = 0xf8000000;
constexpr uint32_t pool_block_bytes = 64;
constexpr unsigned pool_blocks = 4;
constexpr unsigned table_slots = 4;
constexpr uint8_t freed_fill = 0xdd;
constexpr uint8_t fresh_fill = 0xcc;

uint32_t read_midr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(v));
  return v;
}
uint32_t read_cpsr() {
  uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}
uint32_t read_sctlr() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
  return v;
}
uint32_t read_hsctlr() {
  uint32_t v;
  asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(v));
  return v;
}
uint32_t read_id_mmfr0() {
  uint32_t v;
  asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(v));
  return v;
}

// The firmware: its tables, the pool and an event record, all zero at the
// start (the program is loaded whole, its data included).
struct Firmware {
  EFI_SYSTEM_TABLE system;
  EFI_BOOT_SERVICES boot;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console;
  EFI_CONFIGURATION_TABLE tables[table_slots];
  uint8_t pool[pool_blocks][pool_block_bytes];
  bool pool_used[pool_blocks];
  unsigned pool_in_use;
  // Sequence numbers of the last removal of a table and the last free.
  unsigned events, last_removal, last_free;
  char console_text[256];
  unsigned console_length;
};
Firmware fw;

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer) {
  if (size > pool_block_bytes) return EFI_OUT_OF_RESOURCES;
  for (unsigned i = 0; i < pool_blocks; i++) {
    if (!fw.pool_used[i]) {
      fw.pool_used[i] = true;
      fw.pool_in_use++;
      for (unsigned b = 0; b < pool_block_bytes; b++) fw.pool[i][b] = fresh_fill;
      *buffer = fw.pool[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS free_pool(VOID *buffer) {
  for (unsigned i = 0; i < pool_blocks; i++) {
    if (buffer == fw.pool[i] && fw.pool_used[i]) {
      fw.pool_used[i] = false;
      fw.pool_in_use--;
      for (unsigned b = 0; b < pool_block_bytes; b++) fw.pool[i][b] = freed_fill;
      fw.last_free = ++fw.events;
      return EFI_SUCCESS;
    }
  }
  fail("FreePool of a block that is not allocated");
  return EFI_INVALID_PARAMETER;
}

// As UEFI: a new GUID is added, a known one replaced, null removes it.
EFI_STATUS install_configuration_table(const EFI_GUID *guid, VOID *table) {
  EFI_SYSTEM_TABLE &st = fw.system;
  for (unsigned i = 0; i < st.NumberOfTableEntries; i++) {
    if (efi_guid_equal(fw.tables[i].VendorGuid, *guid)) {
      if (table != nullptr) {
        fw.tables[i].VendorTable = table;
      } else {
        for (unsigned j = i + 1; j < st.NumberOfTableEntries; j++) fw.tables[j - 1] = fw.tables[j];
        st.NumberOfTableEntries--;
        fw.last_removal = ++fw.events;
      }
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  if (st.NumberOfTableEntries == table_slots) return EFI_OUT_OF_RESOURCES;
  fw.tables[st.NumberOfTableEntries].VendorGuid = *guid;
  fw.tables[st.NumberOfTableEntries].VendorTable = table;
  st.NumberOfTableEntries++;
  return EFI_SUCCESS;
}

// The console's text goes to semihosting as it comes, and is kept.
EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  char piece[130];
  unsigned n = 0;
  for (; *text && n + 1 < sizeof piece; text++) {
    const char c = *text < 0x80 ? static_cast<char>(*text) : '?';
    piece[n++] = c;
    if (fw.console_length + 1 < sizeof fw.console_text) fw.console_text[fw.console_length++] = c;
  }
  piece[n] = 0;
  semihosting_write0(piece);
  return EFI_SUCCESS;
}

void unused_service() { fail("a boot service the firmware does not offer was called"); }

void firmware_start() {
  EFI_BOOT_SERVICES &bs = fw.boot;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.HeaderSize = sizeof bs;
  // Every slot first points somewhere that complains.
  EFI_UNUSED_SERVICE *slot = reinterpret_cast<EFI_UNUSED_SERVICE *>(&bs.RaiseTPL);
  EFI_UNUSED_SERVICE *end = reinterpret_cast<EFI_UNUSED_SERVICE *>(&bs + 1);
  for (; slot < end; slot++) *slot = &unused_service;
  bs.AllocatePool = &allocate_pool;
  bs.FreePool = &free_pool;
  bs.InstallConfigurationTable = &install_configuration_table;
  fw.console.OutputString = &output_string;

  EFI_SYSTEM_TABLE &st = fw.system;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.HeaderSize = sizeof st;
  st.ConOut = &fw.console;
  st.BootServices = &bs;
  st.ConfigurationTable = fw.tables;
  st.NumberOfTableEntries = 0;
}

const EFI_GUID &cpu_state_guid() { return stub_cpu_state_table_guid; }

bool same_state(uint32_t a, uint32_t b) { return ((a ^ b) & ~psr_flags) == 0; }

bool console_has(const char *text) {
  for (unsigned start = 0; start < fw.console_length; start++) {
    unsigned i = 0;
    while (text[i] && start + i < fw.console_length && fw.console_text[start + i] == text[i]) i++;
    if (!text[i]) return true;
  }
  return false;
}

}  // namespace

uint32_t cpu_arm_main() {
  firmware_start();
  stub_system_table = &fw.system;

  // The core as this program sees it.
  const uint32_t cpsr = read_cpsr();
  const bool hyp = (cpsr & psr_mode_mask) == psr_mode_hyp;
  const uint32_t control = hyp ? read_hsctlr() : read_sctlr();
  const uint32_t id_mmfr0 = read_id_mmfr0();
  line_begin();
  put_hex("midr", read_midr());
  put_hex("cpsr", cpsr);
  put_text("mode", hyp ? "hyp" : "svc");
  put_hex("control", control);
  put_dec("mmu", control & 1);
  put_hex("id_mmfr0", id_mmfr0);
  put_dec("vmsa", id_mmfr0 & 0xf);
  line_end();

  // The stub's reads agree.
  if (!same_state(stub_read_cpsr(), cpsr)) fail("stub_read_cpsr");
  if ((hyp ? stub_read_hsctlr() : stub_read_sctlr()) != control) fail("control register read");
  if (stub_read_id_mmfr0() != id_mmfr0) fail("stub_read_id_mmfr0");

  const EFI_STATUS status = stub_check_cpu_state();
  const int32_t vmsa = static_cast<int32_t>(id_mmfr0 << 28) >> 28;
  const bool lpae = vmsa >= 5;
  const bool refused_text = console_has("EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
  const bool entering_text =
      console_has(hyp ? "EFI stub: Entering in HYP mode with MMU " : "EFI stub: Entering in SVC mode with MMU ") &&
      console_has((control & 1) ? "MMU enabled\r\n" : "MMU disabled\r\n");

  line_begin();
  put_hex("status", status);
  put_dec("tables", fw.system.NumberOfTableEntries);
  put_dec("pool_in_use", fw.pool_in_use);
  put_dec("entering_message", entering_text);
  put_dec("refused_message", refused_text);
  put_dec("removed_before_freed", fw.last_removal != 0 && fw.last_removal < fw.last_free);
  line_end();

  if (!entering_text) fail("no processor-state message");
  if (lpae) {
    if (status != EFI_SUCCESS) fail("an LPAE core was refused");
    if (refused_text) fail("refusal message on an LPAE core");
    const bool installed = fw.system.NumberOfTableEntries == 1 &&
                           efi_guid_equal(fw.tables[0].VendorGuid, cpu_state_guid()) &&
                           fw.tables[0].VendorTable == stub_cpu_state;
    if (!installed || fw.pool_in_use != 1) fail("table not installed");
    if (!same_state(stub_cpu_state->entry_cpsr, cpsr)) fail("entry CPSR");
    if (stub_cpu_state->entry_control != control) fail("entry control register");

    stub_record_exit_cpu_state();
    line_begin();
    put_hex("entry_cpsr", stub_cpu_state->entry_cpsr);
    put_hex("entry_control", stub_cpu_state->entry_control);
    put_hex("exit_cpsr", stub_cpu_state->exit_cpsr);
    put_hex("exit_control", stub_cpu_state->exit_control);
    line_end();
    if (!same_state(stub_cpu_state->exit_cpsr, read_cpsr())) fail("exit CPSR");
    if (stub_cpu_state->exit_control != control) fail("exit control register");
  } else {
    if (status != EFI_UNSUPPORTED) fail("a core without LPAE was not refused");
    if (!refused_text) fail("no refusal message");
    if (fw.system.NumberOfTableEntries != 0 || fw.pool_in_use != 0) fail("table left behind");
    if (!(fw.last_removal != 0 && fw.last_removal < fw.last_free))
      fail("table not removed before it was freed");
  }
  return report_verdict();
}
