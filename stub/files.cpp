/*
 * Files named in the load options ("initrd=", "dtb="): every name after a
 * prefix is opened, on the volume its device-path text names or else on
 * the image's own volume, and read straight into one page block that
 * grows as the files arrive.
 */
#include "stub/files.h"

#include <string.h>

#include "stub/log.h"
#include "stub/memory.h"
#include "stub/options.h"
#include "stub/system_table.h"

namespace {

constexpr uint16_t backslash = 0x5c;
constexpr uint16_t slash = 0x2f;
constexpr uint16_t blank = 0x20;
constexpr uint16_t line_feed = 0x0a;

/* One buffer is both GetInfo's target and, in the information's name
 * field, the name being opened: a name holds at most 255 units and a NUL. */
constexpr uint32_t name_units = 256;
constexpr uint32_t name_max = name_units - 1;
constexpr uint32_t info_buffer_bytes = sizeof(EFI_FILE_INFO) + name_units * sizeof(CHAR16);
static_assert(info_buffer_bytes == 592, "file information buffer");

constexpr uint32_t node_header_bytes = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr uint32_t node_text_max = name_units * sizeof(CHAR16);

union info_buffer {
  EFI_FILE_INFO info;
  uint8_t bytes[info_buffer_bytes];
};

/* Load options are UTF-16 but need not be aligned: read them bytewise. */
uint16_t unit_at(const uint8_t *text, uint32_t index) {
  return static_cast<uint16_t>(text[2 * index] | text[2 * index + 1] << 8);
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume, EFI_FILE_PROTOCOL **root) {
  const EFI_STATUS status = volume->OpenVolume(volume, root);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to open volume\n");
  }
  return status;
}

/* The volume of one name: through its device-path text, or EFI_NOT_FOUND
 * or EFI_UNSUPPORTED when the text names no file-system device. On the
 * way the name may become the path text that the text's file node holds. */
EFI_STATUS open_named_volume(CHAR16 *name, EFI_FILE_PROTOCOL **root) {
  EFI_BOOT_SERVICES *bs = stub_boot_services();
  if (stub_devpath_from_text == nullptr) {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *found = nullptr;
    if (bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                           reinterpret_cast<VOID **>(&found)) != EFI_SUCCESS) {
      return EFI_UNSUPPORTED;
    }
    stub_devpath_from_text = found;
  }

  EFI_DEVICE_PATH_PROTOCOL *path = stub_devpath_from_text->ConvertTextToDevicePath(name);
  if (path == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_DEVICE_PATH_PROTOCOL *remaining = path;
  EFI_HANDLE device = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
  if (bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &remaining, &device) !=
          EFI_SUCCESS ||
      bs->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                         reinterpret_cast<VOID **>(&volume)) != EFI_SUCCESS) {
    bs->FreePool(path);
    return EFI_NOT_FOUND;
  }

  if (remaining->Type != EFI_MEDIA_DEVICE_PATH || remaining->SubType != EFI_MEDIA_FILEPATH_DP) {
    stub_log(STUB_LOG_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n",
             static_cast<unsigned>(remaining->Type), static_cast<unsigned>(remaining->SubType));
    bs->FreePool(path);
    return EFI_LOAD_ERROR;
  }

  /* The node's path text becomes the name. The name ends inside the
   * buffer whatever the node holds: at the end of the text copied, and
   * after 255 units at the latest (a longer text is cut there). */
  const uint32_t node_bytes = remaining->Length[0] | remaining->Length[1] << 8;
  uint32_t text_bytes = node_bytes > node_header_bytes ? node_bytes - node_header_bytes : 0;
  if (text_bytes > node_text_max) {
    text_bytes = node_text_max;
  }
  memcpy(name, reinterpret_cast<const uint8_t *>(remaining) + node_header_bytes, text_bytes);
  const uint32_t units = text_bytes / sizeof(CHAR16);
  name[units < name_max ? units : name_max] = 0;
  bs->FreePool(path);

  return open_volume(volume, root);
}

EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
  EFI_STATUS status = stub_boot_services()->HandleProtocol(loaded_image->DeviceHandle,
                                                           &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                           reinterpret_cast<VOID **>(&volume));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_LOG_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  return open_volume(volume, root);
}

/* The page block that gathers the files: its address and the bytes it was
 * taken for (the bytes loaded may lie below that, in the same pages); no
 * block has 0 bytes, whatever its address. */
struct file_block {
  uint32_t address;
  uint32_t bytes;
};

EFI_STATUS grow_block(file_block *block, uint32_t total, uint32_t new_total, uint32_t soft_limit,
                      uint32_t hard_limit) {
  uint32_t address = 0;
  EFI_STATUS status;
  if (soft_limit < hard_limit) {
    status = stub_alloc_pages_below(new_total, &address, soft_limit);
    if (status == EFI_OUT_OF_RESOURCES) {
      status = stub_alloc_pages_below(new_total, &address, hard_limit);
    }
  } else {
    status = stub_alloc_pages_below(new_total, &address, hard_limit);
  }
  if (status != EFI_SUCCESS) {
    return status;
  }
  if (block->bytes != 0) {
    memcpy(reinterpret_cast<void *>(address), reinterpret_cast<const void *>(block->address),
           total);
    stub_free_pages(block->bytes, block->address);
  }
  block->address = address;
  block->bytes = new_total;
  return EFI_SUCCESS;
}

/* Reads size bytes of the file, with one request for all that remains. A
 * read that brings nothing (or more than was asked) before the end ends
 * the file with a failure instead of asking again. */
EFI_STATUS read_file(EFI_FILE_PROTOCOL *file, uint8_t *place, uint32_t size) {
  while (size != 0) {
    UINTN count = size;
    EFI_STATUS status = file->Read(file, &count, place);
    if (status == EFI_SUCCESS && (count == 0 || count > size)) {
      status = EFI_LOAD_ERROR;
    }
    if (status != EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to read file\n");
      return status;
    }
    place += count;
    size -= count;
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

const uint8_t stub_initrd_device_path[24] = {
    EFI_MEDIA_DEVICE_PATH, EFI_MEDIA_VENDOR_DP, 0x14, 0x00,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    EFI_END_DEVICE_PATH_TYPE, EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE, 0x04, 0x00,
};

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *stub_devpath_from_text = nullptr;

EFI_STATUS stub_load_option_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *prefix,
                                  uint32_t prefix_bytes, uint32_t soft_limit,
                                  uint32_t hard_limit, uint32_t *address, uint32_t *size) {
  if (address == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  const stub_raw_load_options raw = stub_read_raw_load_options(loaded_image);
  const void *options = raw.text;
  uint32_t options_bytes = raw.bytes;
  stub_load_options_hook(&options, &options_bytes);
  const uint8_t *text = static_cast<const uint8_t *>(options);
  uint32_t left = options_bytes / 2;
  const uint32_t prefix_units = prefix_bytes / 2;

  file_block block = {0, 0};
  uint32_t total = 0;
  info_buffer buffer;
  CHAR16 *name = buffer.info.FileName;
  EFI_STATUS status = EFI_SUCCESS;

  for (;;) {
    /* The prefix anywhere, with at least one unit after it. */
    uint32_t k = 0;
    while (k + prefix_units < left && memcmp(text + 2 * k, prefix, prefix_bytes) != 0) {
      k++;
    }
    if (k + prefix_units >= left) {
      break;
    }

    uint32_t i = k + prefix_units;
    while (i < left && (unit_at(text, i) == backslash || unit_at(text, i) == slash)) {
      i++;
    }
    uint32_t length = 0;
    for (uint32_t examined = 0; examined < name_max && i < left; examined++) {
      const uint16_t unit = unit_at(text, i++);
      if (unit == 0 || unit == blank || unit == line_feed) {
        break;
      }
      name[length++] = unit;
    }
    name[length] = 0;
    text += 2 * i;
    left -= i;

    EFI_FILE_PROTOCOL *root = nullptr;
    status = open_named_volume(name, &root);
    if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) {
      status = open_image_volume(loaded_image, &root);
    }
    if (status != EFI_SUCCESS) {
      break;
    }

    for (CHAR16 *c = name; *c != 0; c++) {
      if (*c == slash) {
        *c = backslash;
      }
    }
    EFI_FILE_PROTOCOL *file = nullptr;
    status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
      root->Close(root);
      break;
    }

    UINTN info_bytes = sizeof buffer;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_bytes, &buffer);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_LOG_ERROR "ERROR: Failed to get file info\n");
    } else {
      /* Files that together pass 4 GiB have no place below it. */
      const uint64_t file_size = buffer.info.FileSize;
      const uint64_t sum = uint64_t{total} + file_size;
      const uint32_t new_total = static_cast<uint32_t>(sum);
      if (sum > 0xffffffffu) {
        status = EFI_OUT_OF_RESOURCES;
      } else if (stub_pages_for(new_total) > stub_pages_for(total)) {
        status = grow_block(&block, total, new_total, soft_limit, hard_limit);
      }
      if (status != EFI_SUCCESS) {
        stub_log(STUB_LOG_ERROR "ERROR: Failed to allocate memory for files\n");
      } else {
        status = read_file(file, reinterpret_cast<uint8_t *>(block.address) + total,
                           new_total - total);
        total = new_total;
      }
    }
    file->Close(file);
    root->Close(root);
    if (status != EFI_SUCCESS) {
      break;
    }
  }

  if (status != EFI_SUCCESS) {
    stub_free_pages(block.bytes, block.address);
    return status;
  }
  *address = block.address;
  *size = total;
  return total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}
}
