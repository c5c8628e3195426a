// The RAM-start search over arbitrary trees, with the host's libfdt, and
// the structure check it shares with the UEFI stub.
//
// The input is the tree. It is copied to an 8-aligned buffer and to one 4
// bytes past a multiple of 8, and searched with two default starts. What
// must hold for every input: no crash or hang, the tree is left as it was,
// and the result is the default or a multiple of 2 MiB; from the unaligned
// copy (which libfdt refuses) always the default. Every input is taken.
//
// When the structure check passes a tree, the library's walk over it ends
// too: every node and property in document order, at increasing offsets.
// And when the library's header test passes it as well, the UEFI stub's
// use of it works: the copy into a larger buffer, the removal of every
// reservation, /chosen and its properties, the packing.
#include "boot/mem_start.h"

#include <libfdt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot_fdt_structure.h"

namespace {

constexpr uint32_t kDefaults[] = {0x48000000, 0x00000000};
constexpr uint32_t kTwoMiBMask = 0x1fffff;
// libfdt reads the 40-byte header of whatever it is given, and the search
// compares "device_type" with strcmp, which may read a few bytes past a
// value that lacks its terminator: the buffer has room for both beyond
// the input, as memory after a real tree has.
constexpr size_t kHeaderRoom = 64;
constexpr size_t kSlack = 16;

// The library's walk over a tree the structure check passed must only ever
// step forward (a tag takes at least 4 bytes, so the steps are bounded by
// the buffer).
void WalkAccepted(const uint8_t *tree, size_t room)
{
    size_t steps = 0;
    int last = -1;
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0;
         node = fdt_next_node(tree, node, nullptr)) {
        if (node <= last || ++steps > room / 4)
            std::abort();
        last = node;
        int last_prop = node;
        for (int prop = fdt_first_property_offset(tree, node); prop >= 0;
             prop = fdt_next_property_offset(tree, prop)) {
            if (prop <= last_prop || ++steps > room / 4)
                std::abort();
            last_prop = prop;
        }
    }
}

// What the stub does with a tree it accepts (a "dtb=" file or the
// firmware's), in a buffer the tree's size and 4 KiB larger. libfdt may
// refuse a step; it must not crash, and its result must still pass the
// check.
void CopyAsTheStubDoes(const uint8_t *tree)
{
    if (fdt_check_header(tree) != 0)
        return;
    const int size = int(fdt_totalsize(tree)) + 4096;
    std::vector<uint64_t> storage(size / 8 + 1, 0);
    void *copy = storage.data();
    if (fdt_open_into(tree, copy, size) != 0)
        return;
    if (!boot_fdt_structure_ok(copy))
        std::abort();
    for (int n = fdt_num_mem_rsv(copy) - 1; n >= 0; n--)
        fdt_del_mem_rsv(copy, n);
    if (fdt_num_mem_rsv(copy) != 0)
        std::abort();
    int chosen = fdt_subnode_offset(copy, 0, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(copy, 0, "chosen");
    if (chosen >= 0) {
        fdt_setprop_string(copy, chosen, "bootargs", "console=ttyAMA0");
        chosen = fdt_subnode_offset(copy, 0, "chosen");
        fdt_setprop_u64(copy, chosen, "zorun,uefi-mmap-start", ~0ull);
        fdt_setprop_u32(copy, chosen, "zorun,uefi-mmap-size", ~0u);
    }
    fdt_pack(copy);
    if (!boot_fdt_structure_ok(copy))
        std::abort();
}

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
    if (boot_fdt_structure_ok(tree)) {
        WalkAccepted(tree, room - mod8);
        if (mod8 == 0)
            CopyAsTheStubDoes(tree);
    }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Check(data, size, 0);
    Check(data, size, 4);
    return 0;
}
