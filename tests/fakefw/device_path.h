/*
 * Device paths for the fake: nodes built as bytes, whole paths ending in
 * the end node, and the walk over a path's nodes.
 */
#ifndef ZORUN_TESTS_FAKEFW_DEVICE_PATH_H
#define ZORUN_TESTS_FAKEFW_DEVICE_PATH_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace fakefw {

using DevicePath = std::vector<uint8_t>;

DevicePath path_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &data);
DevicePath vendor_media_node(const EFI_GUID &guid);
/* A media file-path node: the text and its NUL. */
DevicePath file_path_node(const std::u16string &text);
DevicePath end_node();
/* The nodes in order, then the end node. */
DevicePath device_path(std::initializer_list<DevicePath> nodes);

/* Bytes of a path before its end node (walking at most limit bytes). */
uint32_t device_path_prefix_bytes(const uint8_t *path, uint32_t limit = 0x10000);

}  // namespace fakefw

#endif
