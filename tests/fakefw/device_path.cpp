/*
 * Device paths and LocateDevicePath: the handle with the protocol whose
 * own device path is the longest prefix of the path asked for, node for
 * node; the path pointer is moved past the matched part.
 */
#include "device_path.h"

#include <cstring>

#include "services.h"

namespace fakefw {

// Builds device paths as byte vectors and answers the lookup that matches them against the handle
// database. The builders make single nodes, and device_path joins them and closes the path.
// device_path_prefix_bytes measures a path up to its end node; LocateDevicePath applies it to the
// path asked for and to each candidate's own, then compares the bytes. install_device_path
// supplies candidates' paths.
DevicePath path_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &data) {
  // The length counts the 4-byte header and is stored low byte first: a 16-byte GUID gives 20,
  // stored as 20, 0.
  const size_t length = 4 + data.size();
  DevicePath node = {type, subtype, static_cast<uint8_t>(length),
                     static_cast<uint8_t>(length >> 8)};
  node.insert(node.end(), data.begin(), data.end());
  return node;
}

DevicePath vendor_media_node(const EFI_GUID &guid) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&guid);
  return path_node(EFI_MEDIA_DEVICE_PATH, EFI_MEDIA_VENDOR_DP,
                   std::vector<uint8_t>(bytes, bytes + sizeof guid));
}

DevicePath file_path_node(const std::u16string &text) {
  std::vector<uint8_t> data;
  for (char16_t unit : text) {
    data.push_back(static_cast<uint8_t>(unit));
    data.push_back(static_cast<uint8_t>(unit >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return path_node(EFI_MEDIA_DEVICE_PATH, EFI_MEDIA_FILEPATH_DP, data);
}

DevicePath end_node() {
  return {EFI_END_DEVICE_PATH_TYPE, EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

DevicePath device_path(std::initializer_list<DevicePath> nodes) {
  DevicePath path;
  for (const DevicePath &node : nodes) {
    path.insert(path.end(), node.begin(), node.end());
  }
  const DevicePath end = end_node();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

uint32_t device_path_prefix_bytes(const uint8_t *path, uint32_t limit) {
  uint32_t at = 0;
  while (at + 4 <= limit && path[at] != EFI_END_DEVICE_PATH_TYPE) {
    const uint32_t length = path[at + 2] | path[at + 3] << 8;
    // A node is at least its 4-byte header; a length of 0 would otherwise keep the walk in place
    // forever.
    if (length < 4) {
      break; /* a malformed node ends the walk */
    }
    at += length;
  }
  return at;
}

void Firmware::install_device_path(EFI_HANDLE handle, const std::vector<uint8_t> &path) {
  // The protocol entry holds a raw pointer into the copy, so each copy has its own heap vector
  // whose bytes stay put when device_paths_ grows.
  device_paths_.push_back(std::make_unique<std::vector<uint8_t>>(path));
  install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_paths_.back()->data());
}

EFI_STATUS Services::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                      EFI_HANDLE *device) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call =
      fw.enter(Service::LocateDevicePath, {protocol ? protocol->Data1 : 0});
  if (call.fail) {
    return call.status;
  }
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  const uint8_t *asked = reinterpret_cast<const uint8_t *>(*path);
  const uint32_t asked_bytes = device_path_prefix_bytes(asked);

  Firmware::Handle *best = nullptr;
  uint32_t best_bytes = 0;
  for (auto &h : fw.handles_) {
    const uint8_t *own = nullptr;
    bool has_protocol = false;
    for (const TableEntry &p : h->protocols) {
      if (efi_guid_equal(p.guid, EFI_DEVICE_PATH_PROTOCOL_GUID)) {
        own = static_cast<const uint8_t *>(p.table);
      }
      has_protocol = has_protocol || efi_guid_equal(p.guid, *protocol);
    }
    if (own == nullptr || !has_protocol) {
      continue;
    }
    const uint32_t own_bytes = device_path_prefix_bytes(own);
    /* A prefix ends on a node boundary of the path asked for. */
    uint32_t boundary = 0;
    // With asked nodes of 20 and 30 bytes, an own path of 20 stops here at 20 and can match, while
    // one of 24 runs on to 50 and is rejected.
    while (boundary < own_bytes && boundary < asked_bytes) {
      boundary += asked[boundary + 2] | asked[boundary + 3] << 8;
    }
    // The size test comes first so that memcmp stays within the asked nodes. The strict comparison
    // keeps the earliest handle on a tie, and the null test lets an own path of zero bytes match.
    if (own_bytes <= asked_bytes && boundary == own_bytes &&
        std::memcmp(own, asked, own_bytes) == 0 && (best == nullptr || own_bytes > best_bytes)) {
      best = h.get();
      best_bytes = own_bytes;
    }
  }
  if (best == nullptr) {
    return fw.leave(call, EFI_NOT_FOUND);
  }
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(asked) + best_bytes);
  return fw.leave(call, EFI_SUCCESS);
}

}  // namespace fakefw
