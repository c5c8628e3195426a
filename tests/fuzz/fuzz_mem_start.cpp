// The RAM-start search over arbitrary trees, with the host's libfdt.
//
// The input is the tree. It is copied to an 8-aligned buffer and to one 4
// bytes past a multiple of 8, and searched with two default starts. What
// must hold for every input: no crash or hang, the tree is left as it was,
// and the result is the default or a multiple of 2 MiB; from the unaligned
// copy (which libfdt refuses) always the default.
#include "boot/mem_start.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kDefaults[] = {0x48000000, 0x00000000};
constexpr uint32_t kTwoMiBMask = 0x1fffff;
// libfdt reads the 40-byte header of whatever it is given, and the search
// compares "device_type" with strcmp, which may read a few bytes past a
// value that lacks its terminator: the buffer has room for both beyond
// the input, as memory after a real tree has.
constexpr size_t kHeaderRoom = 64;
constexpr size_t kSlack = 16;
constexpr size_t kMaxInput = 1 << 16;

void Check(const uint8_t *data, size_t size, size_t mod8)
{
    size_t room = (size > kHeaderRoom ? size : kHeaderRoom) + kSlack;
    std::vector<uint64_t> storage(room / 8 + 2, 0);
    uint8_t *tree = reinterpret_cast<uint8_t *>(storage.data()) + mod8;
    std::memcpy(tree, data, size);
    // The tree's own size field bounds every libfdt access: keep it within
    // the buffer.
    if (size >= 8) {
        uint32_t total = (uint32_t(tree[4]) << 24) | (uint32_t(tree[5]) << 16) |
                         (uint32_t(tree[6]) << 8) | tree[7];
        if (total > size) {
            tree[4] = uint8_t(size >> 24);
            tree[5] = uint8_t(size >> 16);
            tree[6] = uint8_t(size >> 8);
            tree[7] = uint8_t(size);
        }
    }
    std::vector<uint8_t> before(tree, tree + room - mod8);
    for (uint32_t def : kDefaults) {
        uint32_t start = boot_mem_start_from_dtb(def, tree);
        if (start != def && (start & kTwoMiBMask) != 0)
            std::abort();
        if (mod8 != 0 && start != def)
            std::abort();
    }
    if (std::memcmp(before.data(), tree, before.size()) != 0)
        std::abort();
}

// libfdt 1.6.1 loops forever on a property whose length field is
// 0xfffffff1 to 0xfffffff4: the property's end, wrapped around, is its own
// start, so the next tag is the same property again. That is the library's
// defect, out of reach of the search (its own validation loops the same
// way), so such inputs are left out.
bool HangsTheLibrary(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i + 4 <= size; i++) {
        uint32_t word = (uint32_t(data[i]) << 24) | (uint32_t(data[i + 1]) << 16) |
                        (uint32_t(data[i + 2]) << 8) | data[i + 3];
        if (word >= 0xfffffff1 && word <= 0xfffffff4)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput || HangsTheLibrary(data, size))
        return 0;
    Check(data, size, 0);
    Check(data, size, 4);
    return 0;
}
