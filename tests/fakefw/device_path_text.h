/*
 * A fake EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL. Texts the test maps convert
 * to the path given (or to none); any other text converts, as firmware
 * converts text it does not parse, to a single media file-path node. Each
 * converted path is a pool block of the firmware's, the caller's to free.
 * Its functions take no interface argument, so one instance at a time.
 */
#ifndef ZORUN_TESTS_FAKEFW_DEVICE_PATH_TEXT_H
#define ZORUN_TESTS_FAKEFW_DEVICE_PATH_TEXT_H

#include <map>
#include <string>
#include <vector>

#include "device_path.h"
#include "fakefw.h"

namespace fakefw {

class DevicePathFromText {
 public:
  /* Installed on a handle of its own. */
  explicit DevicePathFromText(Firmware &fw);
  ~DevicePathFromText();
  DevicePathFromText(const DevicePathFromText &) = delete;
  DevicePathFromText &operator=(const DevicePathFromText &) = delete;

  EFI_HANDLE handle() const { return handle_; }
  void map(const std::u16string &text, const DevicePath &path) { paths_[text] = path; }
  void map_to_nothing(const std::u16string &text) { nothing_.push_back(text); }
  /* The texts asked for, in call order. */
  const std::vector<std::u16string> &converted() const { return converted_; }

 private:
  static EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *text);

  Firmware &fw_;
  EFI_HANDLE handle_;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol_{};
  std::map<std::u16string, DevicePath> paths_;
  std::vector<std::u16string> nothing_;
  std::vector<std::u16string> converted_;
};

}  // namespace fakefw

#endif
