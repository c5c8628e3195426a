/* The fake LoadFile2 protocol. */
#include "load_file2.h"

#include <cstring>

namespace fakefw {

// Serves one byte vector through a LoadFile2 protocol on a new handle, installed with its device
// path. The installed interface points into this object, so the object must outlive its use. Each
// call is logged in requests_, then meets the injected failure, the argument checks, the probe
// override and the size check before any copy.
LoadFile2::LoadFile2(Firmware &fw, const std::vector<uint8_t> &data, const DevicePath &path)
    : fw_(fw), handle_(fw.new_handle()), data_(data) {
  interface_.protocol.LoadFile = &LoadFile2::LoadFile;
  interface_.owner = this;
  fw_.install_device_path(handle_, path);
  fw_.install_protocol(handle_, EFI_LOAD_FILE2_PROTOCOL_GUID, &interface_.protocol);
}

EFI_STATUS LoadFile2::LoadFile(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                               BOOLEAN boot_policy, UINTN *size, VOID *buffer) {
  // Works because protocol is the first member of Interface, so both share one address; it must
  // stay first.
  LoadFile2 *lf = reinterpret_cast<Interface *>(self)->owner;
  Firmware &fw = lf->fw_;
  const Firmware::Entry call = fw.enter(Service::LoadFile,
      {size ? *size : 0, buffer != nullptr ? 1u : 0u});
  Request request{{}, boot_policy != 0, size ? *size : 0, buffer != nullptr};
  if (path != nullptr) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(path);
    request.remaining_path.assign(bytes, bytes + device_path_prefix_bytes(bytes) + 4);
  }
  // Logged before the failure check, so failed calls are in the list too.
  lf->requests_.push_back(request);
  if (call.fail) {
    return call.status;
  }
  if (size == nullptr || path == nullptr || boot_policy) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  if (buffer == nullptr && lf->probe_answered_) {
    return fw.leave(call, lf->probe_answer_);
  }
  const UINTN needed = static_cast<UINTN>(lf->data_.size());
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return fw.leave(call, EFI_BUFFER_TOO_SMALL);
  }
  // An empty file loads with success and copies nothing.
  if (needed != 0) {
    std::memcpy(buffer, lf->data_.data(), needed);
  }
  *size = lf->size_reported_ ? lf->reported_ : needed;
  return fw.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
