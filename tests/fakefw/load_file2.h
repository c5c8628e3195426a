/*
 * A fake EFI_LOAD_FILE2_PROTOCOL serving one file's bytes, on a handle
 * whose device path is given (the RAM disk's vendor media path unless the
 * test says otherwise). A call without a buffer or with one too small
 * gives the size and EFI_BUFFER_TOO_SMALL; the test can make the size
 * probe answer otherwise, or the load report another size.
 */
#ifndef ZORUN_TESTS_FAKEFW_LOAD_FILE2_H
#define ZORUN_TESTS_FAKEFW_LOAD_FILE2_H

#include <cstdint>
#include <vector>

#include "device_path.h"
#include "fakefw.h"

namespace fakefw {

class LoadFile2 {
 public:
  LoadFile2(Firmware &fw, const std::vector<uint8_t> &data, const DevicePath &path);
  LoadFile2(const LoadFile2 &) = delete;
  LoadFile2 &operator=(const LoadFile2 &) = delete;

  EFI_HANDLE handle() const { return handle_; }
  /* A call without a buffer returns this instead. */
  void answer_probe(EFI_STATUS status) { probe_answer_ = status; probe_answered_ = true; }
  /* A successful load reports this many bytes (it still copies them all). */
  void report_size(uint32_t bytes) { reported_ = bytes; size_reported_ = true; }

  struct Request {
    std::vector<uint8_t> remaining_path; /* the path passed, up to its end node */
    bool boot_policy;
    uint32_t size;
    bool with_buffer;
  };
  const std::vector<Request> &requests() const { return requests_; }

 private:
  struct Interface {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    LoadFile2 *owner;
  };
  static EFI_STATUS LoadFile(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                             BOOLEAN boot_policy, UINTN *size, VOID *buffer);

  Firmware &fw_;
  EFI_HANDLE handle_;
  Interface interface_;
  std::vector<uint8_t> data_;
  EFI_STATUS probe_answer_ = EFI_BUFFER_TOO_SMALL;
  bool probe_answered_ = false;
  uint32_t reported_ = 0;
  bool size_reported_ = false;
  std::vector<Request> requests_;
};

}  // namespace fakefw

#endif
