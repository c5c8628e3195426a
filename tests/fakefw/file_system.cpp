/* The fake volume and its files. */
#include "file_system.h"

#include <cstdlib>
#include <cstring>

namespace fakefw {

namespace {

// Serves a volume held in memory through the UEFI simple file system and file protocols. The
// constructor publishes the volume on a handle, OpenVolume hands out a root, and Open on a root
// hands out files from files_. Each callback casts the protocol pointer back to the object around
// it, records itself with enter and reports its result through leave; when enter injects a
// failure, the status is already logged and is returned as it is. Opened objects stay in
// open_files_ after Close, so late calls on them can still be recognised.
void unused_slot() {
  Firmware::current().note_misuse("a file protocol slot the fake does not provide was called");
}

EFI_UNUSED_SERVICE unused() { return &unused_slot; }

}  // namespace

// The firmware gets the address of volume_.protocol, so this object must stay where it is for as
// long as the protocol may be looked up.
FileSystem::FileSystem(Firmware &fw, EFI_HANDLE device)
    : fw_(fw), handle_(device != nullptr ? device : fw.new_handle()) {
  volume_.protocol.Revision = 0x10000;
  volume_.protocol.OpenVolume = &FileSystem::OpenVolume;
  volume_.owner = this;
  fw_.install_protocol(handle_, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume_.protocol);
}

// Turns \EFI\Boot.CFG into efi\boot.cfg. Only leading backslashes are dropped: doubled ones
// further in stay, and letters outside A to Z keep their case.
std::u16string FileSystem::key_of(const std::u16string &path) {
  size_t start = 0;
  while (start < path.size() && path[start] == u'\\') {
    start++;
  }
  std::u16string key;
  for (size_t i = start; i < path.size(); i++) {
    char16_t c = path[i];
    key.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
  }
  return key;
}

// Adding a path again replaces its contents and undoes an earlier report_size.
void FileSystem::add_file(const std::u16string &path, const std::vector<uint8_t> &data) {
  files_[key_of(path)] = {data, data.size()};
}

void FileSystem::report_size(const std::u16string &path, uint64_t size) {
  // The file must have been added first, since at() throws for an unknown key.
  files_.at(key_of(path)).reported_size = size;
}

unsigned FileSystem::open_handles() const {
  unsigned n = 0;
  for (const auto &f : open_files_) {
    n += f->closed ? 0 : 1;
  }
  return n;
}

// The returned pointer outlives later opens: when the vector grows it moves the unique_ptrs, not
// the blocks they own.
FileSystem::OpenFile *FileSystem::new_open_file(bool root, const std::u16string &key,
                                                const std::u16string &leaf) {
  auto file = std::make_unique<OpenFile>();
  EFI_FILE_PROTOCOL &p = file->protocol;
  p.Revision = 0x10000;
  p.Open = &FileSystem::Open;
  p.Close = &FileSystem::Close;
  p.Delete = unused();
  p.Read = &FileSystem::Read;
  p.Write = unused();
  p.GetPosition = unused();
  p.SetPosition = unused();
  p.GetInfo = &FileSystem::GetInfo;
  p.SetInfo = unused();
  p.Flush = unused();
  p.OpenEx = unused();
  p.ReadEx = unused();
  p.WriteEx = unused();
  p.FlushEx = unused();
  file->owner = this;
  file->root = root;
  file->closed = false;
  file->key = key;
  file->leaf = leaf;
  file->position = 0;
  open_files_.push_back(std::move(file));
  return open_files_.back().get();
}

EFI_STATUS FileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self,
                                  EFI_FILE_PROTOCOL **root) {
  // The cast holds because protocol is the first member of Volume and so shares its address;
  // OpenFile relies on the same layout.
  FileSystem *fs = reinterpret_cast<Volume *>(self)->owner;
  const Firmware::Entry call = fs->fw_.enter(Service::OpenVolume);
  if (call.fail) {
    return call.status;
  }
  if (root == nullptr) {
    return fs->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  *root = &fs->new_open_file(true, u"", u"")->protocol;
  return fs->fw_.leave(call, EFI_SUCCESS);
}

EFI_STATUS FileSystem::Open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file,
                            const CHAR16 *name, UINT64 mode, UINT64 attributes) {
  OpenFile *dir = reinterpret_cast<OpenFile *>(self);
  FileSystem *fs = dir->owner;
  // units_of turns a null name into an empty string, so the name can be recorded before the null
  // check below.
  const std::u16string units = units_of(name);
  const Firmware::Entry call = fs->fw_.enter(Service::FileOpen, {mode, attributes});
  // Recorded before the fault check, so names of failed opens are listed too.
  fs->opened_.push_back(units);
  fs->open_calls_.push_back({fs->fw_.calls(Service::FileOpen), units});
  if (call.fail) {
    return call.status;
  }
  // Only a root can open files, so paths always start at the top of the volume.
  if (dir->closed || !dir->root) {
    fs->fw_.note_misuse("Open on a closed handle or on a file");
    return fs->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  if (file == nullptr || name == nullptr || mode != EFI_FILE_MODE_READ) {
    return fs->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  const std::u16string key = key_of(units);
  if (key.empty()) { /* the root itself, as a directory opened again */
    *file = &fs->new_open_file(true, u"", u"")->protocol;
    return fs->fw_.leave(call, EFI_SUCCESS);
  }
  // Directories have no entries of their own: with only efi\boot.cfg added, opening efi gives
  // EFI_NOT_FOUND.
  if (fs->files_.count(key) == 0) {
    return fs->fw_.leave(call, EFI_NOT_FOUND);
  }
  fs->files_opened_.push_back({fs->fw_.calls(Service::FileOpen), key});
  // For efi\boot.cfg the last backslash is at 3, so the leaf is boot.cfg from 4 on. It is cut from
  // the key and is therefore lower case.
  const size_t cut = key.rfind(u'\\');
  *file = &fs->new_open_file(false, key, cut == std::u16string::npos ? key : key.substr(cut + 1))
               ->protocol;
  return fs->fw_.leave(call, EFI_SUCCESS);
}

EFI_STATUS FileSystem::Close(EFI_FILE_PROTOCOL *self) {
  OpenFile *f = reinterpret_cast<OpenFile *>(self);
  const Firmware::Entry call = f->owner->fw_.enter(Service::FileClose);
  // An injected failure leaves the handle open, and open_handles still counts it.
  if (call.fail) {
    return call.status;
  }
  if (f->closed) {
    f->owner->fw_.note_misuse("Close of a file handle already closed");
    return f->owner->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  f->closed = true;
  return f->owner->fw_.leave(call, EFI_SUCCESS);
}

EFI_STATUS FileSystem::Read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
  OpenFile *f = reinterpret_cast<OpenFile *>(self);
  FileSystem *fs = f->owner;
  const Firmware::Entry call = fs->fw_.enter(Service::FileRead, {size ? *size : 0});
  fs->read_requests_.push_back(size ? *size : 0);
  if (call.fail) {
    return call.status;
  }
  if (f->closed || f->root || size == nullptr || (buffer == nullptr && *size != 0)) {
    fs->fw_.note_misuse("Read on a closed handle, on a directory or without a buffer");
    return fs->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  const std::vector<uint8_t> &data = fs->files_.at(f->key).data;
  uint64_t count = *size;
  // The position can lie past the end if add_file has put shorter contents in place since the last
  // read; the test keeps the subtraction from wrapping.
  const uint64_t left = f->position < data.size() ? data.size() - f->position : 0;
  // With 10 bytes of data, position 8 and 4 bytes asked, 2 are left and 2 are given. At the end
  // the read succeeds with 0 bytes.
  count = count < left ? count : left;
  if (fs->read_limit_ != 0 && count > fs->read_limit_) {
    count = fs->read_limit_;
  }
  // enter has already counted this call, so calls() gives its own number. The smaller of this cut
  // and read_limit_ wins.
  auto cut = fs->short_reads_.find(fs->fw_.calls(Service::FileRead));
  if (cut != fs->short_reads_.end() && count > cut->second) {
    count = cut->second;
  }
  // A read of 0 bytes may come with a null buffer, which memcpy must not be given.
  if (count != 0) {
    std::memcpy(buffer, data.data() + f->position, count);
  }
  // Moves on by what was given, not by what was asked, so the read after a short one continues
  // without a gap.
  f->position += count;
  *size = static_cast<UINTN>(count);
  return fs->fw_.leave(call, EFI_SUCCESS);
}

EFI_STATUS FileSystem::GetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size,
                               VOID *buffer) {
  OpenFile *f = reinterpret_cast<OpenFile *>(self);
  FileSystem *fs = f->owner;
  const Firmware::Entry call = fs->fw_.enter(Service::FileGetInfo, {size ? *size : 0});
  if (call.fail) {
    return call.status;
  }
  if (f->closed || type == nullptr || size == nullptr) {
    return fs->fw_.leave(call, EFI_INVALID_PARAMETER);
  }
  if (!efi_guid_equal(*type, EFI_FILE_INFO_ID)) {
    return fs->fw_.leave(call, EFI_UNSUPPORTED);
  }
  // The name follows with its terminator: boot.cfg takes 9 CHAR16 on top of the structure.
  const UINTN needed =
      static_cast<UINTN>(sizeof(EFI_FILE_INFO) + (f->leaf.size() + 1) * sizeof(CHAR16));
  // A caller can ask with size 0 first, learn the needed size and call again with a large enough
  // buffer.
  if (*size < needed || buffer == nullptr) {
    *size = needed;
    return fs->fw_.leave(call, EFI_BUFFER_TOO_SMALL);
  }
  EFI_FILE_INFO *info = static_cast<EFI_FILE_INFO *>(buffer);
  std::memset(info, 0, sizeof *info);
  info->Size = needed;
  if (f->root) {
    info->Attribute = EFI_FILE_DIRECTORY;
  } else {
    const File &file = fs->files_.at(f->key);
    // May differ from the contents after report_size; Read still goes by the real data.
    info->FileSize = file.reported_size;
    // Rounds up to whole 512-byte blocks: 513 bytes give 1024, and 0 stays 0.
    info->PhysicalSize = (file.data.size() + 511) & ~uint64_t{511};
  }
  for (size_t i = 0; i < f->leaf.size(); i++) {
    info->FileName[i] = f->leaf[i];
  }
  info->FileName[f->leaf.size()] = 0;
  *size = needed;
  return fs->fw_.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
