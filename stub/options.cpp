/*
 * The command line and the stub's options. Not built yet: the load
 * options give an empty command line and no option is parsed.
 */
#include "stub/options.h"

#include "stub/system_table.h"

extern "C" {

uint8_t stub_opt_nokaslr = 1;
uint8_t stub_opt_noinitrd = 0;
uint8_t stub_opt_nochunk = 0;
uint8_t stub_opt_novamap = 0;
uint8_t stub_opt_disable_pci_dma = 0;
uint8_t stub_opt_flag0 = 0;

char *stub_load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL *, int *length) {
  char *text = nullptr;
  if (stub_system_table->BootServices->AllocatePool(EfiLoaderData, 1,
                                                    reinterpret_cast<VOID **>(&text)) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  text[0] = 0;
  *length = 1;
  return text;
}

EFI_STATUS stub_parse_cmdline_options(const char *) { return EFI_SUCCESS; }

void stub_load_options_hook(const void **, uint32_t *) {}
}
