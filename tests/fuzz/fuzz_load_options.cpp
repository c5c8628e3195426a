// Raw load options through the file-name scanner of the load-option files,
// against the fake firmware's volumes and device-path text, with a fault
// injected where the input says and files whose reported sizes the input
// chooses (true, shorter or longer than their contents, 0, near or above
// 4 GiB).
//
// An independent model of the scanner says which names the options hold,
// in order, and on which volume and under which name each must be opened
// (the device-path text's file node, or the name itself with its slashes
// made backslashes on the image's own volume). Checked on every input: no
// access out of bounds (the sanitizers), every name handed to the firmware
// NUL-terminated within 255 units, the files opened one per name in the
// model's order (through either route when a fault may have turned one
// aside), nothing left open, nothing left allocated on a failure, results
// written only on success or "not ready". Without a fault the outcome is
// the model's: the status where the walk must stop (an unexpected node, a
// volume without a file system, a file missing or ending before its
// reported size, sizes that pass 4 GiB or the memory), and on success
// exactly the reported bytes of each file in turn.
//
// Input: byte 0 chooses the firmware (bit 0: device-path text offered; bit
// 1: the image's device has no file system; bit 2: reads of at most 7
// bytes; bit 3: a soft limit below the hard one; bits 4-7: the service to
// fail), byte 1 the number of the call to fail (1 to 256), byte 2 bit 0 a
// null LoadOptions (whatever its size), bytes 3-9 the size each of the
// seven files reports (see reported_size); the rest are the load options,
// as raw bytes.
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

constexpr uint64_t four_gib = uint64_t{1} << 32;

/* The FileSize a file's GetInfo reports, by the input's choice. */
uint64_t reported_size(uint8_t choice, uint64_t true_size) {
  switch (choice % 8) {
    case 1: return true_size > 0 ? true_size - 1 : 0; // shorter than its contents
    case 2: return true_size + 1;                     // ends before its size
    case 3: return 0;
    case 4: return 0xffffffffu;
    case 5: return four_gib + true_size;              // above 4 GiB
    case 6: return four_gib - 100;                    // a 32-bit sum with it wraps
    default: return true_size;
  }
}

/* --- The model ---------------------------------------------------------- */

/* The names in the options: after each "initrd=" (compared at every unit,
 * and followed by at least one more unit), leading slashes and backslashes
 * skipped, the units up to a NUL, blank or line feed (which is consumed),
 * 255 units examined at most; the search goes on behind the name. */
std::vector<std::u16string> expected_names(const uint8_t *bytes, uint32_t byte_count) {
  static const char16_t prefix[] = u"initrd=";
  constexpr uint32_t prefix_units = 7;
  const uint32_t units = byte_count / 2;
  const auto unit = [&](uint32_t i) {
    return static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  };
  std::vector<std::u16string> names;
  uint32_t base = 0;
  for (;;) {
    const uint32_t left = units - base;
    const auto prefix_at = [&](uint32_t k) {
      for (uint32_t p = 0; p < prefix_units; p++) {
        if (unit(base + k + p) != prefix[p]) {
          return false;
        }
      }
      return true;
    };
    uint32_t k = 0;
    while (k + prefix_units < left && !prefix_at(k)) {
      k++;
    }
    if (k + prefix_units >= left) {
      break;
    }
    uint32_t i = k + prefix_units;
    while (i < left && (unit(base + i) == u'\\' || unit(base + i) == u'/')) {
      i++;
    }
    std::u16string name;
    for (uint32_t examined = 0; examined < 255 && i < left; examined++) {
      const char16_t u = unit(base + i++);
      if (u == 0 || u == u' ' || u == u'\n') {
        break;
      }
      name += u;
    }
    names.push_back(name);
    base += i;
  }
  return names;
}

std::u16string with_backslashes(std::u16string name) {
  std::replace(name.begin(), name.end(), u'/', u'\\');
  return name;
}

/* How a name is opened: through its device-path text on the other volume
 * (route A) or on the image's own volume under the name itself (route B);
 * or the call fails on it before any file is opened. */
struct Route {
  bool text_route;        // route A applies (the text names a file-system device)
  bool text_route_fails;  // ... and its node is not a file path: the call fails
  std::u16string text_name;  // the name opened on route A
  std::u16string own_name;   // the name opened on route B
};

/* The device-path texts the fake maps, and what each leads to. */
const std::map<std::u16string, Route> &text_routes() {
  static const std::map<std::u16string, Route> routes = {
      {u"v:c", {true, false, u"\\dir\\c", u""}},
      {u"v:bad", {true, true, u"", u""}},
      {u"v:long", {true, false, std::u16string(255, u'n'), u""}},
      {u"v:bare", {true, false, u"ab", u""}},
      {u"v:short", {true, false, u"", u""}},
      {u"v", {true, true, u"", u""}},
  };
  return routes;
}

Route route_of(const std::u16string &name, bool text_offered) {
  Route r = {false, false, u"", with_backslashes(name)};
  const auto found = text_routes().find(name);
  if (text_offered && found != text_routes().end()) {
    r.text_route = true;
    r.text_route_fails = found->second.text_route_fails;
    r.text_name = found->second.text_name;
  }
  return r;
}

/* A file as the volume matches names: leading backslashes dropped, ASCII
 * case ignored; no name left is the root directory (size 0). */
std::u16string key_of(const std::u16string &name) {
  size_t start = 0;
  while (start < name.size() && name[start] == u'\\') {
    start++;
  }
  std::u16string key;
  for (size_t i = start; i < name.size(); i++) {
    const char16_t c = name[i];
    key += c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
  }
  return key;
}

struct Opened {
  unsigned call;
  bool other_volume;
  std::u16string name;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t control_bytes = 10;
  if (size < control_bytes) {
    return 0;
  }
  const uint8_t flags = data[0];
  const Service failing = failing_services[(flags >> 4) % failing_count];
  const unsigned nth = 1u + data[1];
  const bool null_options = data[2] & 1;
  const bool text_offered = flags & 1;
  const bool image_has_volume = !(flags & 2);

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
  std::map<std::u16string, uint64_t> reported;
  fakefw::FileSystem image_volume(fw);
  fakefw::FileSystem other_volume(fw);
  size_t file_index = 0;
  for (const auto &file : contents) {
    reported[file.first] = reported_size(data[3 + file_index++], file.second.size());
    for (fakefw::FileSystem *volume : {&image_volume, &other_volume}) {
      volume->add_file(file.first, file.second);
      volume->report_size(file.first, reported[file.first]);
    }
  }
  if (image_has_volume) {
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
  if (text_offered) {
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

  // The options in a block of exactly their size (none for 0 bytes).
  const uint8_t *raw = data + control_bytes;
  const size_t option_bytes = size - control_bytes;
  std::vector<uint8_t> load_options(raw, raw + option_bytes);
  fw.loaded_image()->LoadOptions =
      null_options || option_bytes == 0 ? nullptr : load_options.data();
  fw.loaded_image()->LoadOptionsSize = static_cast<UINT32>(option_bytes);
  const std::vector<std::u16string> names =
      null_options ? std::vector<std::u16string>{}
                   : expected_names(raw, static_cast<uint32_t>(option_bytes));

  const fakefw::Holdings before = fw.holdings();
  const char16_t prefix[] = u"initrd=";
  const uint32_t base = fw.arena_base();
  const uint32_t soft = (flags & 8) ? base + (1u << 20) - 1 : 0xffffffff;
  const uint32_t hard = base + (6u << 20) - 1;
  uint32_t address = 0x5a5a5a5a, loaded = 0x5a5a5a5a;
  const EFI_STATUS status = stub_load_option_files(
      fw.loaded_image(), reinterpret_cast<const CHAR16 *>(prefix), 14, soft, hard, &address,
      &loaded);

  // Housekeeping, whatever happened.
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

  // The files opened, one per name in the model's order, each through one
  // of its routes.
  std::vector<Opened> opens;
  for (const auto &c : image_volume.open_calls()) {
    opens.push_back({c.call, false, c.name});
  }
  for (const auto &c : other_volume.open_calls()) {
    opens.push_back({c.call, true, c.name});
  }
  std::sort(opens.begin(), opens.end(),
            [](const Opened &x, const Opened &y) { return x.call < y.call; });
  if (opens.size() > names.size()) {
    fault("more files opened than the options name");
  }
  for (size_t k = 0; k < opens.size(); k++) {
    const Route r = route_of(names[k], text_offered);
    const bool by_text = opens[k].other_volume && r.text_route && !r.text_route_fails &&
                         opens[k].name == r.text_name;
    const bool by_own = !opens[k].other_volume && opens[k].name == r.own_name;
    if (!by_text && !by_own) {
      fault("a file opened under a name the options do not give");
    }
    // Without a fault, route A is taken wherever the text leads to a file.
    if (failing == Service::Count && r.text_route && !by_text) {
      fault("a device-path text that names a file was not followed");
    }
  }
  if (text && failing == Service::Count) {
    const std::vector<std::u16string> &converted = text->converted();
    if (converted.size() > names.size() ||
        !std::equal(converted.begin(), converted.end(), names.begin())) {
      fault("the device-path texts converted are not the names, in order");
    }
  }

  // The bytes each file opened brings: its reported size.
  std::vector<uint8_t> expected;
  uint64_t total = 0;
  bool sizes_fit = true;  // every file within its contents, the sum below 4 GiB
  for (const Opened &o : opens) {
    const std::u16string key = key_of(o.name);
    const auto file = contents.find(key);
    if (file == contents.end()) {
      continue;  // the root directory (size 0), or no such file
    }
    const uint64_t r = reported.at(key);
    total += r;
    if (r > file->second.size() || total > 0xffffffffu) {
      sizes_fit = false;
    } else {
      expected.insert(expected.end(), file->second.begin(), file->second.begin() + r);
    }
  }

  if (status == EFI_SUCCESS) {
    if (opens.size() != names.size()) {
      fault("success before every name was opened");
    }
    if (!sizes_fit) {
      fault("a file ending before its size, or sizes past 4 GiB, loaded");
    }
    if (loaded == 0 || loaded != expected.size() ||
        !std::equal(expected.begin(), expected.end(),
                    reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)))) {
      fault("the block does not hold the files' reported bytes, in order");
    }
    if (address + loaded - 1 > hard || address % 4096 != 0) {
      fault("the block lies beyond its limit");
    }
    stub_free_pages(loaded, address);
  } else if (status == EFI_NOT_READY) {
    if (address != 0 || loaded != 0) {
      fault("no bytes loaded, but a block reported");
    }
    if (opens.size() != names.size() || !expected.empty() || !sizes_fit) {
      fault("not ready, but a name was left or bytes were due");
    }
  } else if (address != 0x5a5a5a5a || loaded != 0x5a5a5a5a) {
    fault("results written on a failure");
  }
  if (!frees_fail && fw.holdings() != before) {
    fault("something left allocated");
  }

  // Without a fault, the walk ends where the model says.
  if (failing == Service::Count) {
    EFI_STATUS want = total > 0 ? EFI_SUCCESS : EFI_NOT_READY;
    size_t want_opens = names.size();
    bool allocation_may_fail = false;
    uint64_t sum = 0;
    for (size_t j = 0; j < names.size(); j++) {
      const Route r = route_of(names[j], text_offered);
      if (r.text_route && r.text_route_fails) {
        want = EFI_LOAD_ERROR;
        want_opens = j;
        break;
      }
      if (!r.text_route && !image_has_volume) {
        want = EFI_UNSUPPORTED;  // the device has no file system
        want_opens = j;
        break;
      }
      const std::u16string key = key_of(r.text_route ? r.text_name : r.own_name);
      if (key.empty()) {
        continue;
      }
      const auto file = contents.find(key);
      if (file == contents.end()) {
        want = EFI_NOT_FOUND;
        want_opens = j + 1;
        break;
      }
      const uint64_t reported_bytes = reported.at(key);
      sum += reported_bytes;
      if (sum > 0xffffffffu || sum > (6u << 20)) {
        want = EFI_OUT_OF_RESOURCES;
        want_opens = j + 1;
        break;
      }
      // The block and its copy while it grows: first fit in 8 MiB below a
      // 6 MiB limit need not always find room above 3 MiB.
      allocation_may_fail = allocation_may_fail || sum > (3u << 20);
      if (reported_bytes > file->second.size()) {
        want = EFI_LOAD_ERROR;  // the read ends before the reported size
        want_opens = j + 1;
        break;
      }
    }
    const bool allocation_failed = allocation_may_fail && status == EFI_OUT_OF_RESOURCES;
    if (!allocation_failed && (status != want || opens.size() != want_opens)) {
      fault("the walk ended elsewhere than the model says");
    }
  }

  stub_system_table = nullptr;
  stub_devpath_from_text = nullptr;
  return 0;
}
