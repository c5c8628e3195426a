/*
 * The stub's main flow: the PE/COFF entry point that UEFI firmware calls,
 * the decompressor's heap kept clear (in place, or by going on in a copy
 * of the image that holds it), the command line, the kernel's
 * place, the preparations in their fixed order and the memory-reservation
 * table, then the device tree and the exit from boot services, which do
 * not come back when the boot succeeds. Whatever comes back is a failure,
 * returned to the firmware after the kernel's reservation, the heap's
 * pages or the copy's block (and a screen-info table) have been given
 * back.
 */
#include "stub/entry.h"

#include "stub/cpu_state.h"
#include "stub/files.h"
#include "stub/graphics.h"
#include "stub/log.h"
#include "stub/memory.h"
#include "stub/options.h"
#include "stub/random_seed.h"
#include "stub/system_table.h"
#include "stub/tpm.h"
#include "stub/tree.h"

extern "C" void rt_fdt_stack_guard_set(void);

namespace {

/* The RAM disk may lie anywhere up to 512 MiB above the start of the
 * 4 MiB block that holds the kernel. */
constexpr uint32_t initrd_soft_limit = 0xffffffff;
constexpr uint32_t initrd_block_mask = ~uint32_t{0x3fffff};
constexpr uint32_t initrd_hard_limit_span = 0x20000000;

/* For a kernel in the top 512 MiB of the address space the limit stops at
 * its top: a wrapped sum would be 0, which the page service takes for no
 * limit at all, or a limit far below the kernel. */
uint32_t initrd_hard_limit(uint32_t image_address) {
  const uint64_t limit = uint64_t{image_address & initrd_block_mask} + initrd_hard_limit_span;
  return limit > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(limit);
}

/* A screen-info record set up for the mode in force, or null. */
stub_display_info *describe_screen() {
  const EFI_GUID *gop_guid = &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  UINTN size = 0;
  /* Only the size a handle buffer needs: the framebuffer set-up fetches
   * the handles itself. */
  if (stub_boot_services()->LocateHandle(ByProtocol, gop_guid, nullptr, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  stub_display_info *info = stub_display_info_create_hook();
  if (info != nullptr && stub_setup_framebuffer(info, gop_guid, size) != EFI_SUCCESS) {
    stub_display_info_remove(info);
    info = nullptr;
  }
  return info;
}

/* Runtime services that the firmware says it does not support after
 * ExitBootServices; no table means all of them are. */
void honour_runtime_properties() {
  const EFI_RT_PROPERTIES_TABLE *properties = static_cast<const EFI_RT_PROPERTIES_TABLE *>(
      stub_find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
  const uint32_t supported = properties != nullptr
                                 ? properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL
                                 : EFI_RT_SUPPORTED_ALL;
  /* Only ever set: a "novamap" of the command line stays. */
  if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) {
    stub_opt_novamap = 1;
  }
}

/* The empty memory-reservation table; the boot goes on without it. */
void publish_memreserve() {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  stub_memreserve_head *head = nullptr;
  if (bs->AllocatePool(EfiLoaderData, sizeof(stub_memreserve_head),
                       reinterpret_cast<VOID **>(&head)) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  head->size = 0;
  head->count = 0;
  head->next = 0;
  if (bs->InstallConfigurationTable(&STUB_MEMRESERVE_TABLE_GUID, head) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
  }
}

/* The flow from the loaded image on, with the decompressor's heap kept
 * clear (in place, or in a copy of the image that holds it); returns only
 * when the boot fails, after giving back the kernel's reservation. */
EFI_STATUS boot_with_heap(EFI_HANDLE image_handle) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  EFI_STATUS status = stub_boot_services()->HandleProtocol(
      image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID **>(&loaded_image));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }

  char *command_line = nullptr;
  status = stub_read_load_options(loaded_image, &command_line);
  if (status != EFI_SUCCESS) {
    return status;
  }

  /* After the options: "quiet" hides it. */
  stub_log(STUB_LOG_INFO "Booting Zorun Kernel...\n");

  uint32_t image_address;
  uint32_t image_size = 0;
  uint32_t reserve_address = 0;
  uint32_t reserve_size = 0;
  status = stub_place_kernel_image(stub_read_kernel_extent(), &image_address, &image_size,
                                   &reserve_address, &reserve_size);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to relocate kernel\n");
    return status;
  }

  status = stub_prepare_and_boot(image_handle, loaded_image, image_address, command_line);

  /* Only a failed boot comes back. The image size is 0: only the
   * reservation is really given back. */
  stub_free_pages(image_size, image_address);
  stub_free_pages(reserve_size, reserve_address);
  return status;
}

}  // namespace

extern "C" {

const char stub_builtin_cmdline[] = "";

stub_display_info *stub_display_info_create_hook(void) { return stub_display_info_create(); }

EFI_STATUS stub_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  /* Kept before anything else, so that it holds the firmware's pointer
   * even when the signature test fails. */
  stub_system_table = system_table;
  /* The device-tree library reads its stack canary through a word that
   * must hold the guard's running address before the library first runs;
   * the whole stub runs before anything adjusts the image's addresses. */
  rt_fdt_stack_guard_set();

  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }

  /* Before anything is allocated: the decompressor's heap lies beyond the
   * image's own pages and is written after boot services end, so no pool
   * record, table or reservation handed to the kernel may land there. */
  uint32_t heap_address = 0;
  uint32_t heap_size = 0;
  EFI_STATUS status = stub_reserve_heap(&heap_address, &heap_size);
  if (status == EFI_SUCCESS) {
    status = boot_with_heap(image_handle);
    /* Only a failed boot comes back. */
    stub_free_pages(heap_size, heap_address);
    return status;
  }

  /* Someone else's memory lies behind the image: the boot goes on, with
   * nothing said, in a copy whose own block holds the heap too. This
   * image's pages stay the firmware's. */
  uint32_t copy_address = 0;
  uint32_t copy_size = 0;
  if (stub_copy_image_with_heap(&copy_address, &copy_size) != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to reserve the decompressor heap behind the image\n");
    return EFI_OUT_OF_RESOURCES;
  }
  status = stub_call_in_copy(copy_address - stub_image_start(), image_handle);
  /* Only a failed boot comes back, here in the original. */
  stub_free_pages(copy_size, copy_address);
  return status;
}

EFI_STATUS stub_boot_in_copy(EFI_HANDLE image_handle) {
  /* The copy's canary reference still names the original's guard. */
  rt_fdt_stack_guard_set();
  return boot_with_heap(image_handle);
}

EFI_STATUS stub_read_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line) {
  int length = 0;
  char *text = stub_load_options_to_cmdline(loaded_image, &length);
  if (text == nullptr) {
    stub_log(STUB_LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }

  /* An empty command line stands for the built-in one, and is parsed
   * after it. */
  EFI_STATUS status = EFI_SUCCESS;
  if (text[0] == '\0') {
    status = stub_parse_cmdline_options(stub_builtin_cmdline);
  }
  if (status == EFI_SUCCESS) {
    status = stub_parse_cmdline_options(text);
  }
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to parse options\n");
    stub_boot_services()->FreePool(text);
    return status;
  }
  *command_line = text;
  return EFI_SUCCESS;
}

EFI_STATUS stub_prepare_and_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                 uint32_t image_address, const char *command_line) {
  /* The one preparation whose failure ends the boot. */
  EFI_STATUS status = stub_check_cpu_state();
  if (status != EFI_SUCCESS) {
    return status;
  }

  /* These report their own failures; the boot goes on without what they
   * would have provided. */
  stub_display_info *screen = describe_screen();
  stub_save_tpm_event_log();
  stub_find_and_load_initrd(loaded_image, initrd_soft_limit, initrd_hard_limit(image_address),
                            nullptr);
  stub_build_random_seed_table();
  honour_runtime_properties();
  publish_memreserve();

  status = stub_tree_build_and_exit(image_handle, loaded_image, image_address, command_line);

  /* Only a failed boot comes back: the screen description goes, every
   * other table stays. */
  stub_display_info_remove(screen);
  return status;
}
}
