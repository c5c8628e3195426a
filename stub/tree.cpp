/*
 * The kernel's device tree and the hand-over.
 *
 * The tree comes from a "dtb=" file (only while Secure Boot is off), from
 * the firmware's EFI_DTB_TABLE, or is generated; it is copied into a fresh
 * 2 MiB block, loses its memory reservations (the kernel learns of
 * reserved memory from the UEFI memory map instead) and gets /chosen
 * properties that describe the boot. Then boot services end, the runtime
 * services get their virtual map and the decompressor takes over for good.
 */
#include "stub/tree.h"

#include <libfdt.h>
#include <string.h>

#include "boot_fdt_structure.h"
#include "boot_handover.h"
#include "stub/cpu_state.h"
#include "stub/exit.h"
#include "stub/files.h"
#include "stub/log.h"
#include "stub/memory.h"
#include "stub/options.h"
#include "stub/secure_boot.h"
#include "stub/system_table.h"

namespace {

constexpr CHAR16 dtb_prefix[] = {'d', 't', 'b', '='};
constexpr uint32_t no_limit = 0xffffffff;
constexpr uint32_t placeholder32 = 0xffffffff;
constexpr uint64_t placeholder64 = 0xffffffffffffffffull;
constexpr uint32_t generated_cells = 2;

enum class tree_origin { none, files, firmware };

/* Whether libfdt may work on the tree at all: its header, and a structure
 * block that a walk leaves at its end (a wrapping property length would
 * send every walk round for ever). For a tree loaded from a file the
 * caller has made sure first that the bytes loaded hold it. */
bool tree_header_valid(const void *tree) { return fdt_check_header(tree) == 0; }
bool tree_walkable(const void *tree) { return boot_fdt_structure_ok(tree); }

int setprop_u32(void *tree, int node, const char *name, uint32_t value) {
  const fdt32_t be = cpu_to_fdt32(value);
  return fdt_setprop(tree, node, name, &be, sizeof be);
}

int setprop_u64(void *tree, int node, const char *name, uint64_t value) {
  const fdt64_t be = cpu_to_fdt64(value);
  return fdt_setprop(tree, node, name, &be, sizeof be);
}

/* Fills the 2 MiB block: the loaded tree (or an empty one) without its
 * memory reservations, with /chosen describing the boot. False after the
 * messages of a failure. */
bool fill_tree(void *tree, const void *loaded, uint32_t loaded_size, const char *command_line) {
  if (loaded != nullptr) {
    if (!tree_header_valid(loaded)) {
      stub_log(STUB_LOG_ERROR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    /* A size of 0 means the size is not known: the header is trusted. */
    if (loaded_size != 0 && loaded_size < fdt_totalsize(loaded)) {
      stub_log(STUB_LOG_ERROR "ERROR: Truncated device tree! foo!\n");
      return false;
    }
    if (!tree_walkable(loaded)) {
      stub_log(STUB_LOG_ERROR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    if (fdt_open_into(loaded, tree, STUB_TREE_BLOCK_SIZE) != 0) {
      return false;
    }
  } else {
    if (fdt_create_empty_tree(tree, STUB_TREE_BLOCK_SIZE) != 0) {
      return false;
    }
    const int root = fdt_path_offset(tree, "/");
    setprop_u32(tree, root, "#address-cells", generated_cells);
    setprop_u32(tree, root, "#size-cells", generated_cells);
  }

  /* From the last entry down, so no deletion moves one still to come. */
  for (int n = fdt_num_mem_rsv(tree) - 1; n >= 0; n--) {
    fdt_del_mem_rsv(tree, n);
  }

  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0) {
    chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0) {
      return false;
    }
  }
  if (command_line != nullptr) {
    const size_t length = strlen(command_line);
    if (length != 0 && fdt_setprop(tree, chosen, STUB_CHOSEN_BOOTARGS, command_line,
                                   static_cast<int>(length + 1)) != 0) {
      return false;
    }
  }

  /* "bootargs" may have moved the node. */
  chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (setprop_u64(tree, chosen, STUB_CHOSEN_SYSTEM_TABLE,
                  reinterpret_cast<uintptr_t>(stub_system_table)) != 0 ||
      setprop_u64(tree, chosen, STUB_CHOSEN_MMAP_START, placeholder64) != 0 ||
      setprop_u32(tree, chosen, STUB_CHOSEN_MMAP_SIZE, placeholder32) != 0 ||
      setprop_u32(tree, chosen, STUB_CHOSEN_MMAP_DESC_SIZE, placeholder32) != 0 ||
      setprop_u32(tree, chosen, STUB_CHOSEN_MMAP_DESC_VER, placeholder32) != 0) {
    return false;
  }
  fdt_pack(tree);
  return true;
}

}  // namespace

extern "C" void *stub_tree_from_config_table(uint32_t *size) {
  void *tree = stub_find_config_table(EFI_DTB_TABLE_GUID);
  if (tree == nullptr) {
    return nullptr;
  }
  if (!tree_header_valid(tree) || !tree_walkable(tree)) {
    stub_log(STUB_LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(tree);
  return tree;
}

extern "C" EFI_STATUS stub_tree_build_and_exit(EFI_HANDLE image_handle,
                                               EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                               uint32_t image_address, const char *command_line) {
  stub_exit_context context = {};
  uint32_t descriptor_size = 0, descriptor_version = 0;

  if (!stub_opt_novamap) {
    const EFI_STATUS status =
        stub_runtime_regions_alloc(&context.runtime_regions, &descriptor_size,
                                   &descriptor_version, &context.runtime_capacity);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
      stub_log(STUB_LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
      return status;
    }
  }

  uint32_t loaded = 0, loaded_size = 0;
  tree_origin origin = tree_origin::none;
  uint32_t new_tree = 0;
  bool ok = true;

  if (stub_read_secure_boot_state() == stub_sb_disabled) {
    const EFI_STATUS status = stub_load_option_files(loaded_image, dtb_prefix, sizeof dtb_prefix,
                                                     no_limit, no_limit, &loaded, &loaded_size);
    if (status == EFI_SUCCESS) {
      origin = tree_origin::files;
    } else if (status != EFI_NOT_READY) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to load device tree!\n");
      ok = false;
    }
  } else if (command_line != nullptr && strstr(command_line, "dtb=") != nullptr) {
    stub_log(STUB_LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }

  if (ok) {
    if (origin == tree_origin::files) {
      stub_log(STUB_LOG_INFO "Using DTB from command line\n");
    } else {
      void *firmware_tree = stub_tree_from_config_table(&loaded_size);
      if (firmware_tree != nullptr) {
        origin = tree_origin::firmware;
        loaded = reinterpret_cast<uintptr_t>(firmware_tree);
        stub_log(STUB_LOG_INFO "Using DTB from configuration table\n");
      } else {
        stub_log(STUB_LOG_INFO "Generating empty DTB\n");
      }
    }
    stub_log(STUB_LOG_INFO "Exiting boot services...\n");

    if (stub_alloc_pages_below(STUB_TREE_BLOCK_SIZE, &new_tree, no_limit) != EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
      ok = false;
    }
  }

  void *tree = reinterpret_cast<void *>(static_cast<uintptr_t>(new_tree));
  if (ok) {
    const void *source = origin == tree_origin::none
                             ? nullptr
                             : reinterpret_cast<const void *>(static_cast<uintptr_t>(loaded));
    if (!fill_tree(tree, source, loaded_size, command_line)) {
      stub_log(STUB_LOG_ERROR "ERROR: Unable to construct new device tree.\n");
      stub_free_pages(STUB_TREE_BLOCK_SIZE, new_tree);
      ok = false;
    }
  }

  if (ok) {
    context.tree = tree;
    if (stub_leave_boot_services(image_handle, &context, stub_exit_callback) != EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Exit boot services failed.\n");
      stub_free_pages(STUB_TREE_BLOCK_SIZE, new_tree);
      ok = false;
    }
  }

  if (!ok) {
    /* A tree from EFI_DTB_TABLE is the firmware's: it stays as it is. */
    if (origin == tree_origin::files) {
      stub_free_pages(loaded_size, loaded);
    }
    if (!stub_opt_novamap) {
      stub_boot_services()->FreePool(context.runtime_regions);
    }
    stub_log(STUB_LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
  }

  /* Boot services are gone: nothing is printed, allocated or freed. */
  if (!stub_opt_novamap && !context.runtime_physical) {
    const EFI_STATUS status = stub_runtime_services()->SetVirtualAddressMap(
        context.runtime_count * descriptor_size, descriptor_size, descriptor_version,
        static_cast<EFI_MEMORY_DESCRIPTOR *>(context.runtime_regions));
    if (status != EFI_SUCCESS) {
      stub_runtime_regions_forget(context.final_map);
    }
  }

  stub_record_exit_cpu_state();
  boot_entry_from_uefi(image_address, new_tree, fdt_totalsize(tree));
}
