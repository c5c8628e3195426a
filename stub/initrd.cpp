/*
 * The initial RAM disk: from the firmware's LoadFile2 device path when it
 * offers one (and then measured), else from the "initrd=" files of the
 * load options; published for the kernel as the RAM-disk table.
 */
#include "stub/files.h"
#include "stub/log.h"
#include "stub/memory.h"
#include "stub/options.h"
#include "stub/system_table.h"
#include "stub/tpm.h"

namespace {

constexpr char16_t initrd_prefix[] = u"initrd=";
constexpr uint32_t initrd_prefix_bytes = sizeof initrd_prefix - sizeof(char16_t);
static_assert(initrd_prefix_bytes == 14, "the prefix without its NUL");

constexpr const char *load_failed = STUB_LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n";

}  // namespace

extern "C" EFI_STATUS stub_find_and_load_initrd(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                                uint32_t soft_limit, uint32_t hard_limit,
                                                stub_initrd_table **out) {
  if (stub_opt_noinitrd) {
    return EFI_SUCCESS;
  }
  EFI_BOOT_SERVICES *bs = stub_boot_services();

  /* The firmware reads the path and moves our pointer along it; it never
   * writes the path itself. */
  EFI_DEVICE_PATH_PROTOCOL *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      const_cast<uint8_t *>(stub_initrd_device_path));
  EFI_HANDLE device = nullptr;
  EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t pages_bytes = 0; /* what the pages were taken for */

  EFI_STATUS status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device);
  if (status == EFI_SUCCESS) {
    status = bs->HandleProtocol(device, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                reinterpret_cast<VOID **>(&load_file));
  }
  if (status == EFI_SUCCESS) {
    UINTN probed = 0;
    if (load_file->LoadFile(load_file, path, 0, &probed, nullptr) != EFI_BUFFER_TOO_SMALL) {
      stub_log(load_failed, EFI_LOAD_ERROR);
      return EFI_LOAD_ERROR;
    }
    status = stub_alloc_pages_below(probed, &base, hard_limit);
    if (status == EFI_SUCCESS) {
      pages_bytes = probed;
      UINTN loaded = probed;
      if (load_file->LoadFile(load_file, path, 0, &loaded, reinterpret_cast<VOID *>(base)) !=
          EFI_SUCCESS) {
        stub_free_pages(pages_bytes, base);
        stub_log(load_failed, EFI_LOAD_ERROR);
        return EFI_LOAD_ERROR;
      }
      size = loaded;
      stub_log(STUB_LOG_INFO "Loaded initrd from ZORUN_EFI_INITRD_MEDIA_GUID device path\n");
      if (size != 0 && stub_measure_to_pcr(base, size, STUB_TAGGED_EVENT_INITRD) == EFI_SUCCESS) {
        stub_log(STUB_LOG_INFO "Measured initrd data into PCR 9\n");
      }
    }
  }

  if (status != EFI_SUCCESS) {
    if (status != EFI_NOT_FOUND) {
      stub_log(load_failed, status);
      return status;
    }
    if (loaded_image == nullptr) {
      return EFI_SUCCESS;
    }
    status = stub_load_option_files(loaded_image, reinterpret_cast<const CHAR16 *>(initrd_prefix),
                                    initrd_prefix_bytes, soft_limit,
                                    hard_limit, &base, &size);
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) {
      return EFI_SUCCESS;
    }
    if (status != EFI_SUCCESS) {
      stub_log(load_failed, status);
      return status;
    }
    pages_bytes = size;
    stub_log(STUB_LOG_INFO "Loaded initrd from command line option\n");
  }

  stub_initrd_table *record = nullptr;
  status = bs->AllocatePool(EfiLoaderData, sizeof *record, reinterpret_cast<VOID **>(&record));
  if (status != EFI_SUCCESS) {
    stub_free_pages(pages_bytes, base);
    stub_log(load_failed, status);
    return status;
  }
  record->base = base;
  record->size = size;
  status = bs->InstallConfigurationTable(&STUB_INITRD_TABLE_GUID, record);
  if (status != EFI_SUCCESS) {
    bs->FreePool(record);
    stub_free_pages(pages_bytes, base);
    stub_log(load_failed, status);
    return status;
  }
  if (out != nullptr) {
    *out = record;
  }
  return EFI_SUCCESS;
}
