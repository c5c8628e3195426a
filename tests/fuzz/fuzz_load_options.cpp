// Raw load options through the file-name scanner of the load-option files,
// against the fake firmware's volumes and device-path text, with a fault
// injected where the input says. Checked on every input: no access out of
// bounds (the sanitizers), every name handed to the firmware NUL-terminated
// within 255 units, nothing left open, nothing left allocated on a failure,
// and on success exactly the named files' bytes in the order opened.
//
// Input: byte 0 chooses the firmware (bit 0: device-path text offered; bit
// 1: the image's device has no file system; bit 2: reads of at most 7
// bytes; bit 3: a soft limit below the hard one; bits 4-7: the service to
// fail), byte 1 the number of the call to fail; the rest are the load
// options, as raw bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "device_path.h"
#include "device_path_text.h"
#include "fakefw.h"
#include "file_system.h"
#include "stub/files.h"
#include "stub/log.h"
#include "stub/memory.h"
#include "stub/system_table.h"

namespace {

using fakefw::DevicePath;
using fakefw::device_path;
using fakefw::Service;

[[noreturn]] void fault(const char *what) {
  std::fprintf(stderr, "fuzz_load_options: %s\n", what);
  std::abort();
}

std::vector<uint8_t> pattern(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; i++) {
    data[i] = static_cast<uint8_t>(seed + i * 13);
  }
  return data;
}

const Service failing_services[] = {
    Service::Count, /* none */
    Service::FileOpen,         Service::FileRead,          Service::FileGetInfo,
    Service::FileClose,        Service::OpenVolume,        Service::AllocatePages,
    Service::LocateDevicePath, Service::HandleProtocol,    Service::LocateProtocol,
    Service::ConvertTextToDevicePath, Service::FreePages,  Service::FreePool,
};
constexpr size_t failing_count = sizeof failing_services / sizeof failing_services[0];

DevicePath disk(uint8_t id) { return fakefw::path_node(1, 4, {id, 0, 0, 0}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 4096) {
    return 0;
  }
  const uint8_t flags = data[0];
  const Service failing = failing_services[(flags >> 4) % failing_count];
  const unsigned nth = 1 + data[1] % 8;

  fakefw::Options options;
  options.arena_bytes = 8u << 20;
  fakefw::Firmware fw(options);
  stub_system_table = fw.system_table();
  stub_devpath_from_text = nullptr;
  stub_log_level = STUB_LOG_LEVEL_DEFAULT;

  std::map<std::u16string, std::vector<uint8_t>> contents = {
      {u"a", pattern(100, 1)},         {u"b", pattern(5000, 2)},
      {u"dir\\c", pattern(1, 3)},      {u"e", {}},
      {u"big", pattern(3 * 4096 + 1, 4)}, {std::u16string(255, u'n'), pattern(9, 5)},
      {u"ab", pattern(17, 6)},
  };
  fakefw::FileSystem image_volume(fw);
  fakefw::FileSystem other_volume(fw);
  for (const auto &file : contents) {
    image_volume.add_file(file.first, file.second);
    other_volume.add_file(file.first, file.second);
  }
  if (!(flags & 2)) {
    fw.loaded_image()->DeviceHandle = image_volume.handle();
  } else {
    fw.loaded_image()->DeviceHandle = fw.new_handle();
  }
  fw.install_device_path(other_volume.handle(), device_path({disk(2)}));
  if (flags & 4) {
    image_volume.limit_reads(7);
    other_volume.limit_reads(7);
  }

  std::unique_ptr<fakefw::DevicePathFromText> text;
  if (flags & 1) {
    text = std::make_unique<fakefw::DevicePathFromText>(fw);
    text->map(u"v:c", device_path({disk(2), fakefw::file_path_node(u"\\dir/c")}));
    text->map(u"v:bad",
              device_path({disk(2), fakefw::vendor_media_node(EFI_GLOBAL_VARIABLE_GUID)}));
    text->map(u"v:long",
              device_path({disk(2), fakefw::file_path_node(std::u16string(300, u'n'))}));
    text->map(u"v:bare", device_path({disk(2), fakefw::path_node(4, 4, {'a', 0, 'b', 0})}));
    text->map(u"v:short", device_path({disk(2), DevicePath{4, 4, 2, 0}}));
    text->map(u"v", device_path({disk(2)}));
    text->map_to_nothing(u"none");
  }
  if (failing != Service::Count) {
    fw.fail(failing, nth, EFI_DEVICE_ERROR);
  }

  std::vector<uint16_t> load_options((size - 2 + 1) / 2 + 1, 0);
  std::copy(data + 2, data + size, reinterpret_cast<uint8_t *>(load_options.data()));
  fw.loaded_image()->LoadOptions = size > 2 ? load_options.data() : nullptr;
  fw.loaded_image()->LoadOptionsSize = static_cast<UINT32>(size - 2);

  const fakefw::Holdings before = fw.holdings();
  const char16_t prefix[] = u"initrd=";
  const uint32_t base = fw.arena_base();
  const uint32_t soft = (flags & 8) ? base + (1u << 20) - 1 : 0xffffffff;
  const uint32_t hard = base + (6u << 20) - 1;
  uint32_t address = 0x5a5a5a5a, loaded = 0x5a5a5a5a;
  const EFI_STATUS status = stub_load_option_files(
      fw.loaded_image(), reinterpret_cast<const CHAR16 *>(prefix), 14, soft, hard, &address,
      &loaded);

  for (const fakefw::FileSystem *volume : {&image_volume, &other_volume}) {
    if (volume->open_handles() != 0 && failing != Service::FileClose) {
      fault("a file or volume left open");
    }
    for (const std::u16string &name : volume->opened()) {
      if (name.size() > 255) {
        fault("a name longer than 255 units");
      }
    }
  }
  if (text) {
    for (const std::u16string &name : text->converted()) {
      if (name.size() > 255) {
        fault("a device-path text longer than 255 units");
      }
    }
  }
  const bool frees_fail = failing == Service::FreePages || failing == Service::FreePool;
  if (!fw.misuse().empty() && !frees_fail) {
    fault(fw.misuse().front().c_str());
  }

  if (status == EFI_SUCCESS) {
    std::vector<fakefw::FileSystem::Opened> opened = image_volume.files_opened();
    opened.insert(opened.end(), other_volume.files_opened().begin(),
                  other_volume.files_opened().end());
    std::sort(opened.begin(), opened.end(),
              [](const fakefw::FileSystem::Opened &x, const fakefw::FileSystem::Opened &y) {
                return x.call < y.call;
              });
    std::vector<uint8_t> expected;
    for (const auto &o : opened) {
      const std::vector<uint8_t> &bytes = contents.at(o.key);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    if (loaded == 0 || loaded != expected.size() ||
        !std::equal(expected.begin(), expected.end(),
                    reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)))) {
      fault("the block does not hold the files opened, in order");
    }
    if (address + loaded - 1 > hard || address % 4096 != 0) {
      fault("the block lies beyond its limit");
    }
    stub_free_pages(loaded, address);
  } else if (status == EFI_NOT_READY) {
    if (address != 0 || loaded != 0) {
      fault("no bytes loaded, but a block reported");
    }
  } else if (address != 0x5a5a5a5a || loaded != 0x5a5a5a5a) {
    fault("results written on a failure");
  }
  if (!frees_fail && fw.holdings() != before) {
    fault("something left allocated");
  }

  stub_system_table = nullptr;
  stub_devpath_from_text = nullptr;
  return 0;
}
