/*
 * A fake volume: the simple file system on a handle of its own and the
 * file protocol of its root and its files. Names are matched without
 * regard to ASCII case, with backslashes between directories and leading
 * backslashes ignored, as a FAT volume would. Every call goes through the
 * firmware's bookkeeping (OpenVolume, FileOpen, FileClose, FileRead,
 * FileGetInfo), so faults can be injected per call; reads can also be cut
 * short, and a file can report a size other than its contents'.
 */
#ifndef ZORUN_TESTS_FAKEFW_FILE_SYSTEM_H
#define ZORUN_TESTS_FAKEFW_FILE_SYSTEM_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakefw.h"

namespace fakefw {

class FileSystem {
 public:
  /* On a new handle, or on device (e.g. the loaded image's DeviceHandle). */
  explicit FileSystem(Firmware &fw, EFI_HANDLE device = nullptr);
  FileSystem(const FileSystem &) = delete;
  FileSystem &operator=(const FileSystem &) = delete;

  EFI_HANDLE handle() const { return handle_; }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol() { return &volume_.protocol; }

  void add_file(const std::u16string &path, const std::vector<uint8_t> &data);
  /* GetInfo reports this FileSize instead of the contents' size. */
  void report_size(const std::u16string &path, uint64_t size);
  /* Every Read gives at most this many bytes (0: no limit). */
  void limit_reads(uint32_t bytes) { read_limit_ = bytes; }
  /* The nth FileRead call (counted over the firmware's life) gives at most
   * bytes. */
  void short_read(unsigned nth, uint32_t bytes) { short_reads_[nth] = bytes; }

  /* The names Open was asked for, as passed. */
  const std::vector<std::u16string> &opened() const { return opened_; }
  /* The same with each FileOpen call's number (counted over the firmware's
   * life, so the calls of several volumes can be put in order). */
  struct OpenCall {
    unsigned call;
    std::u16string name;
  };
  const std::vector<OpenCall> &open_calls() const { return open_calls_; }
  /* Roots and files opened and not yet closed. */
  unsigned open_handles() const;
  /* The files opened successfully: the FileOpen call's number (counted
   * over the firmware's life, so volumes can be merged) and the file's
   * name as it matched (lower case, no leading backslash). */
  struct Opened {
    unsigned call;
    std::u16string key;
  };
  const std::vector<Opened> &files_opened() const { return files_opened_; }
  /* The sizes asked of each Read, in call order. */
  const std::vector<uint32_t> &read_requests() const { return read_requests_; }

 private:
  struct Volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    FileSystem *owner;
  };
  struct File {
    std::vector<uint8_t> data;
    uint64_t reported_size;
  };
  struct OpenFile {
    EFI_FILE_PROTOCOL protocol;
    FileSystem *owner;
    bool root;
    bool closed;
    std::u16string key;
    std::u16string leaf;
    uint64_t position;
  };

  static EFI_STATUS OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
  static EFI_STATUS Open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file, const CHAR16 *name,
                         UINT64 mode, UINT64 attributes);
  static EFI_STATUS Close(EFI_FILE_PROTOCOL *self);
  static EFI_STATUS Read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer);
  static EFI_STATUS GetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size,
                            VOID *buffer);

  static std::u16string key_of(const std::u16string &path);
  OpenFile *new_open_file(bool root, const std::u16string &key, const std::u16string &leaf);

  Firmware &fw_;
  EFI_HANDLE handle_;
  Volume volume_;
  std::map<std::u16string, File> files_;
  std::vector<std::unique_ptr<OpenFile>> open_files_;
  std::vector<std::u16string> opened_;
  std::vector<OpenCall> open_calls_;
  std::vector<Opened> files_opened_;
  std::vector<uint32_t> read_requests_;
  uint32_t read_limit_ = 0;
  std::map<unsigned, uint32_t> short_reads_;
};

}  // namespace fakefw

#endif
