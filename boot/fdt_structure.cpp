/*
 * The structure-block walk of a device tree, bounded, before the library
 * makes it.
 *
 * The walk takes the steps the library takes from tag to tag, so a tree
 * that passes leads every library walk along the same offsets to the same
 * end. Each step is tested before it is taken, in 32-bit arithmetic that
 * cannot wrap: the block is below 2^31 bytes and every test subtracts from
 * the block's end rather than adding to an offset.
 *
 * The reservation block is checked too: the library counts its entries
 * up to the one that ends the list without a bound of its own, and the
 * copy into a new buffer (the stub's) sizes a move by that count.
 *
 * Runs on the raw road before the address table is adjusted: no global
 * data, no calls outside this file, every field read a byte at a time
 * (the tree lies where the boot loader put it).
 */
#include "boot_fdt_structure.h"

#include <stdint.h>

namespace {

constexpr uint32_t fdt_magic = 0xd00dfeed;
constexpr uint32_t fdt_begin_node = 1, fdt_end_node = 2, fdt_prop = 3, fdt_nop = 4,
                   fdt_end = 9;

// Header fields (byte offsets) and the header's size by version, as the
// library reads them.
constexpr uint32_t header_total_size = 0x04, header_struct_offset = 0x08,
                   header_strings_offset = 0x0c, header_reservations_offset = 0x10,
                   header_version = 0x14, header_strings_size = 0x20,
                   header_struct_size = 0x24;
constexpr uint32_t header_bytes_v1 = 28, header_bytes_v2 = 32, header_bytes_v16 = 36,
                   header_bytes_v17 = 40;
// From version 17 the header gives the structure block's size; before, the
// block runs to the end of the tree.
constexpr uint32_t first_version_with_struct_size = 17;
// From version 3 the header gives the strings block's size.
constexpr uint32_t first_version_with_strings_size = 3;
// Before version 16 a property value of 8 bytes or more starts at the next
// multiple of 8 (relative to the block).
constexpr uint32_t first_version_without_value_alignment = 16;
constexpr uint32_t old_value_alignment = 8, old_aligned_min_length = 8;

constexpr uint32_t largest_total_size = 0x7fffffff;
constexpr uint32_t tag_bytes = 4;
// A property's tag is followed by its length and its name offset.
constexpr uint32_t prop_header_bytes = 8;
// A reservation entry: a 64-bit address, then a 64-bit size; the library
// counts entries up to the first whose size is 0.
constexpr uint32_t reservation_entry_bytes = 16, reservation_size_field = 8;

uint32_t read_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
           uint32_t(p[3]);
}

uint32_t header_bytes(uint32_t version)
{
    if (version <= 1)
        return header_bytes_v1;
    if (version == 2)
        return header_bytes_v2;
    if (version < first_version_with_struct_size)
        return header_bytes_v16;
    return header_bytes_v17;
}

uint32_t align_to_tag(uint32_t offset)
{
    return (offset + (tag_bytes - 1)) & ~(tag_bytes - 1);
}

// Whether [a, a + a_bytes) and [b, b + b_bytes) share a byte; no sum is
// formed, so nothing wraps.
bool overlap(uint32_t a, uint32_t a_bytes, uint32_t b, uint32_t b_bytes)
{
    if (a_bytes == 0 || b_bytes == 0)
        return false;
    return a <= b ? b - a < a_bytes : a - b < b_bytes;
}

// The walk from the block's first tag: the offset just past the FDT_END
// tag it reaches, or 0 when a step would leave the block or go back.
uint32_t walk_to_end(const uint8_t *block, uint32_t size, bool old_alignment)
{
    // offset <= size holds at the top of every step.
    for (uint32_t offset = 0;;) {
        if (size - offset < tag_bytes)
            return 0;
        uint32_t tag = read_be32(block + offset);
        uint32_t next = offset + tag_bytes;
        switch (tag) {
        case fdt_begin_node:
            while (next < size && block[next] != 0)
                next++;
            if (next == size)
                return 0;
            next++;  // past the name's NUL
            break;
        case fdt_prop: {
            if (size - next < prop_header_bytes)
                return 0;
            uint32_t length = read_be32(block + next);
            next += prop_header_bytes;
            if (old_alignment && length >= old_aligned_min_length)
                next = (next + (old_value_alignment - 1)) & ~(old_value_alignment - 1);
            if (next > size || length > size - next)
                return 0;
            next += length;
            break;
        }
        case fdt_end_node:
        case fdt_nop:
            break;
        case fdt_end:
            return next;
        default:
            return 0;
        }
        // next <= size < 2^31: aligning cannot wrap, and the next step
        // starts above this one.
        offset = align_to_tag(next);
        if (offset > size)
            return 0;
    }
}

// The reservation block: its entries, up to and with the one that ends
// the list, inside the total size, and no byte of it in the structure
// block or (when the header gives its size) the strings block. The library
// trusts the list to end inside the tree: when it does not, its count is
// an error code, which the copy into a new buffer takes for a size (a
// negative one) and moves memory with.
bool reservations_ok(const uint8_t *tree, uint32_t total, uint32_t version, uint32_t struct_start,
                     uint32_t struct_bytes)
{
    uint32_t start = read_be32(tree + header_reservations_offset);
    if (start < header_bytes(version) || start > total)
        return false;
    uint32_t end = start;
    for (;;) {
        if (total - end < reservation_entry_bytes)
            return false;
        const uint8_t *size = tree + end + reservation_size_field;
        end += reservation_entry_bytes;
        if (read_be32(size) == 0 && read_be32(size + 4) == 0)
            break;
    }
    if (overlap(start, end - start, struct_start, struct_bytes))
        return false;
    if (version >= first_version_with_strings_size &&
        overlap(start, end - start, read_be32(tree + header_strings_offset),
                read_be32(tree + header_strings_size)))
        return false;
    return true;
}

}  // namespace

extern "C" bool boot_fdt_structure_ok(const void *fdt)
{
    const uint8_t *tree = static_cast<const uint8_t *>(fdt);
    if (tree == nullptr || read_be32(tree) != fdt_magic)
        return false;

    uint32_t total = read_be32(tree + header_total_size);
    uint32_t version = read_be32(tree + header_version);
    uint32_t start = read_be32(tree + header_struct_offset);
    if (total > largest_total_size || start < header_bytes(version) || start > total)
        return false;
    uint32_t size = total - start;
    if (version >= first_version_with_struct_size) {
        uint32_t declared = read_be32(tree + header_struct_size);
        if (declared > size)
            return false;
        size = declared;
    }
    // The structure block as the library copies it: its declared size
    // from version 17, up to the end of FDT_END before.
    uint32_t walked = walk_to_end(tree + start, size,
                                  version < first_version_without_value_alignment);
    if (walked == 0)
        return false;
    uint32_t struct_bytes = version >= first_version_with_struct_size ? size : walked;
    return reservations_ok(tree, total, version, start, struct_bytes);
}
