/* The fake device-path-from-text protocol. */
#include "device_path_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fakefw {

namespace {

// Converts text to device paths from tables the test fills in, and records each text asked for.
// The constructor publishes the object here and installs its protocol; the static conversion
// function finds its way back through this pointer, which the destructor clears.
DevicePathFromText *current_instance = nullptr;

void unused_slot() {
  Firmware::current().note_misuse("ConvertTextToDeviceNode is not modelled by the fake");
}

}  // namespace

DevicePathFromText::DevicePathFromText(Firmware &fw) : fw_(fw), handle_(fw.new_handle()) {
  if (current_instance != nullptr) {
    std::fprintf(stderr, "fakefw: only one device-path-from-text protocol at a time\n");
    std::abort();
  }
  current_instance = this;
  protocol_.ConvertTextToDeviceNode = &unused_slot;
  protocol_.ConvertTextToDevicePath = &DevicePathFromText::ConvertTextToDevicePath;
  fw_.install_protocol(handle_, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol_);
}

DevicePathFromText::~DevicePathFromText() { current_instance = nullptr; }

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromText::ConvertTextToDevicePath(const CHAR16 *text) {
  DevicePathFromText *self = current_instance;
  Firmware &fw = self->fw_;
  const std::u16string units = units_of(text);
  const Firmware::Entry call = fw.enter(Service::ConvertTextToDevicePath);
  // Recorded before the failure checks, so refused conversions appear too.
  self->converted_.push_back(units);
  // A text mapped to nothing wins over a path mapped for the same text, since paths_ is searched
  // only afterwards.
  if (call.fail || text == nullptr ||
      std::find(self->nothing_.begin(), self->nothing_.end(), units) != self->nothing_.end()) {
    // The caller sees only a null pointer; the status goes to the firmware's bookkeeping.
    fw.leave(call, call.fail ? call.status : EFI_NOT_FOUND);
    return nullptr;
  }
  auto mapped = self->paths_.find(units);
  const DevicePath path =
      mapped != self->paths_.end() ? mapped->second : device_path({file_path_node(units)});
  void *copy = fw.pool_allocate(EfiBootServicesData, static_cast<uint32_t>(path.size()));
  std::memcpy(copy, path.data(), path.size());
  fw.leave(call, EFI_SUCCESS);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy);
}

}  // namespace fakefw
