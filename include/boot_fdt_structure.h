/*
 * Whether a device tree's structure block can be walked to its end, and
 * its reservation list counted.
 *
 * The device-tree library trusts the length field of each property when it
 * steps to the next tag: a length just below 2^32 wraps the step back to
 * the property itself (or before it), and every walk over that node then
 * goes round for ever. It also trusts the reservation list to end inside
 * the tree (see below). Both roads call this check before the library walks
 * a tree they were handed; a tree that fails it is treated as unusable,
 * like one with a bad header.
 *
 * Shared by the boot decompressor and the UEFI boot stub. It runs on the
 * raw road before the address table is adjusted: it uses no global data,
 * calls nothing outside its own file, reads the tree a byte at a time (at
 * any alignment) and never writes it.
 */
#ifndef ZORUN_BOOT_FDT_STRUCTURE_H
#define ZORUN_BOOT_FDT_STRUCTURE_H

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* True when `fdt` is a flattened device tree whose structure block the
 * library can walk from its first tag to an FDT_END tag without leaving
 * the block and without ever stepping back, and whose reservation list
 * ends inside the tree (the library's own header test still decides
 * whether it reads the tree at all):
 *  - `fdt` is not null and starts with the magic 0xd00dfeed;
 *  - the header's total size is below 2^31 (the library's offsets are
 *    ints), and the structure block (from its offset to the total size,
 *    or, from version 17 on, to its offset plus its size) lies after the
 *    header and inside the total size;
 *  - every tag lies inside the block and is one of FDT_BEGIN_NODE,
 *    FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END; every node name ends (NUL)
 *    inside the block; every property's length and name-offset fields,
 *    and its data (8-aligned when 8 bytes or more in versions before 16),
 *    lie inside the block; so each tag's offset is above the one before;
 *  - the walk reaches an FDT_END tag;
 *  - the reservation block (from its offset, which lies after the header,
 *    16-byte entries up to and with the first whose size is 0) lies inside
 *    the total size and shares no byte with the structure block (up to the
 *    end of FDT_END before version 17) or, from version 3, with the
 *    strings block (its offset and size as the header gives them): the
 *    library counts the entries with no bound of its own, and its copy
 *    into a new buffer moves memory by that count, an error code when the
 *    list does not end inside the tree.
 * Nothing else is judged (the strings block's place and the header's
 * version fields are left to the library's own tests).
 *
 * It reads the header's first 24 bytes, and then may read any byte up to
 * the header's total size: a caller that knows how many bytes it holds (a
 * tree loaded from a file) must first make sure that they cover the
 * header and its total size. */
bool boot_fdt_structure_ok(const void *fdt);

#ifdef __cplusplus
}
#endif

#endif
