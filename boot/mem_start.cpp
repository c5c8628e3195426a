/*
 * RAM start from the boot loader's device tree.
 *
 * This runs on the raw road before the address table is adjusted, so it
 * must not touch a global variable or anything else reached through that
 * table: it works from its arguments, its stack and read-only data (string
 * literals are reached relative to the program counter), and calls only
 * the structure check, libfdt, which keeps no state of its own, and strcmp.
 *
 * Every cell is read a byte at a time: the tree lies wherever the boot
 * loader put it, and older processors rotate unaligned word loads instead
 * of faulting.
 */
#include "boot/mem_start.h"

#include <libfdt.h>
#include <string.h>

#include "boot_fdt_structure.h"

namespace {

constexpr uint32_t no_candidate = 0xffffffff;
// Root cell counts this reader handles. Counts of 0 give entries without an
// address or a size (and of no width), so they are refused like counts
// above 2.
constexpr uint32_t min_cells = 1;
constexpr uint32_t max_cells = 2;
constexpr uint32_t cell_bytes = 4;
constexpr uint32_t kernel_ram_alignment_mask = 0x1fffff;  // 2 MiB - 1
// The highest start that still has a 2 MiB multiple at or above it within
// 32 bits.
constexpr uint32_t highest_raisable_start = 0xffe00000;

uint32_t read_be32(const uint8_t *cell)
{
    return (uint32_t(cell[0]) << 24) | (uint32_t(cell[1]) << 16) |
           (uint32_t(cell[2]) << 8) | uint32_t(cell[3]);
}

// A range or bank of an entry: ac address cells (of which only the last is
// the address; with two, the first must be 0), then sc size cells.
struct Extent {
    uint32_t start;
    uint64_t end;
};

// False when the entry has size 0 or starts at or above 4 GiB.
bool read_extent(const uint8_t *entry, uint32_t ac, uint32_t sc, Extent *out)
{
    uint64_t size = boot_read_cells(entry + ac * cell_bytes, sc);
    if (size == 0)
        return false;
    if (ac == 2 && read_be32(entry) != 0)
        return false;
    out->start = read_be32(entry + (ac - 1) * cell_bytes);
    out->end = uint64_t(out->start) + size;
    return true;
}

// A property's value, or null when the library reports an error. A length
// field just below 2^32 would come back as a negative length with a value
// (the property's end wraps around to lie inside the tree): the structure
// check refuses such trees, and this keeps the walk over the entries from
// running through the whole address space without relying on it.
const uint8_t *get_property(const void *tree, int node, const char *name, int *length)
{
    const void *value = fdt_getprop(tree, node, name, length);
    if (value == nullptr || *length < 0)
        return nullptr;
    return static_cast<const uint8_t *>(value);
}

}  // namespace

extern "C" uint64_t boot_read_cells(const void *cells, uint32_t count)
{
    const uint8_t *cell = static_cast<const uint8_t *>(cells);
    if (count == 2)
        return (uint64_t(read_be32(cell)) << 32) | read_be32(cell + cell_bytes);
    return read_be32(cell);
}

extern "C" uint32_t boot_root_cells(const void *tree, const char *name)
{
    int root = fdt_path_offset(tree, "/");
    if (root < 0)
        return 1;
    int length;
    const uint8_t *value = get_property(tree, root, name, &length);
    if (value == nullptr || length < int(cell_bytes))
        return 1;
    return read_be32(value);
}

extern "C" uint32_t boot_mem_start_from_dtb(uint32_t default_start, const void *tree)
{
    // No tree (no magic), or one whose structure block the library cannot
    // walk to its end (it may go round it for ever): the default.
    if (!boot_fdt_structure_ok(tree))
        return default_start;

    uint32_t ac = boot_root_cells(tree, "#address-cells");
    uint32_t sc = boot_root_cells(tree, "#size-cells");
    if (ac < min_cells || ac > max_cells || sc < min_cells || sc > max_cells)
        return default_start;
    uint32_t entry_bytes = (ac + sc) * cell_bytes;

    // A usable range in /chosen confines the search to its first entry.
    bool have_range = false;
    Extent range = {0, 0};
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int length;
        const uint8_t *value = get_property(tree, chosen, "zorun,usable-memory-range", &length);
        if (value != nullptr && length >= int(entry_bytes)) {
            if (!read_extent(value, ac, sc, &range))
                return default_start;
            have_range = true;
        }
    }

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0)
        return default_start;
    uint32_t best = no_candidate;
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        int length;
        const char *type = reinterpret_cast<const char *>(
            get_property(tree, node, "device_type", &length));
        if (type == nullptr || strcmp(type, "memory") != 0)
            continue;
        // "zorun,usable-memory", when present, replaces "reg" entirely,
        // even when it is too short to hold a bank.
        const uint8_t *entry = get_property(tree, node, "zorun,usable-memory", &length);
        if (entry == nullptr)
            entry = get_property(tree, node, "reg", &length);
        if (entry == nullptr || uint32_t(length) / cell_bytes < ac + sc)
            continue;

        for (uint32_t left = uint32_t(length) & ~(cell_bytes - 1); left >= entry_bytes;
             left -= entry_bytes, entry += entry_bytes) {
            Extent bank;
            if (!read_extent(entry, ac, sc, &bank))
                continue;
            uint32_t candidate;
            if (!have_range) {
                if (bank.start <= default_start && default_start < bank.end)
                    return default_start;
                candidate = bank.start;
            } else {
                uint32_t low = bank.start > range.start ? bank.start : range.start;
                uint64_t high = bank.end < range.end ? bank.end : range.end;
                if (low >= high)
                    continue;
                candidate = low;
            }
            if (candidate <= best)
                best = candidate;
        }
    }

    // A start above the highest raisable one has no 2 MiB multiple in 32
    // bits (raising would wrap to 0, where there may be no RAM at all): the
    // tree then offers nothing usable. This also covers "nothing found".
    if (best > highest_raisable_start)
        return default_start;
    return ((best - 1) | kernel_ram_alignment_mask) + 1;
}
