#!/usr/bin/env python3
"""Checks the built image files against the boot-image layout: boot header,
PE/COFF header (our own reading and python3-pefile's), extension table,
payload with its size word, address table, zero-initialised data, stack and
heap. Given two images built around payloads of different size, it also
checks that only the payload-dependent values differ.

Where a symbol would only confirm that a header points at it, the expected
value comes from elsewhere: the extension table and the payload are placed
from the link map (directly after the code, directly after the read-only
data), the payload's stream is read from the file by its own headers, and
the cache-delay limit from the instructions that compute it.

Usage: check_layout.py KERNEL_A IMAGE_A.elf [KERNEL_B IMAGE_B.elf]
(each .img is found next to its .elf)
"""
import lzma
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import pefile

NM = "arm-none-eabi-nm"
ARGS = sys.argv[1:]


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def u16(data, off):
    return struct.unpack_from("<H", data, off)[0]


def align(x, a):
    return (x + a - 1) // a * a


# ------------------------------------------------------------ the link map

_MAP_INPUT = re.compile(r"^ (\.[^\s*]+)(?:\n\s+|\s+)0x([0-9a-f]+)\s+0x([0-9a-f]+)[^\n]*"
                        r"(?:\n\s+0x([0-9a-f]+) \(size before relaxing\))?", re.M)


def text_pieces(map_path):
    """(kind, name, address, size) of every input section the linker put in
    the image's .text output section, in address order, from its map."""
    with open(map_path) as f:
        text = f.read().split("Linker script and memory map", 1)[1]
    start = re.search(r"^\.text\s", text, re.M).start()
    end = re.search(r"^\.data\s", text, re.M).start()
    pieces = []
    for m in _MAP_INPUT.finditer(text[start:end]):
        name, addr, size = m.group(1), int(m.group(2), 16), int(m.group(3), 16)
        if m.group(4) and int(m.group(4), 16) < size:
            # Merging only shrinks a string section: one listed larger than
            # it was went wholly into an earlier one of the same name, whose
            # size the map repeats; it adds no byte of its own.
            size = 0
        if name.startswith(".image.header"):
            kind = "header"
        elif name.startswith((".text", ".glue_7", ".vfp11_veneer", ".v4_bx")):
            kind = "code"
        elif name.startswith(".image.extension_table"):
            kind = "extension table"
        elif name.startswith(".rodata"):
            kind = "read-only data"
        elif name.startswith(".image.payload"):
            kind = "payload"
        else:
            kind = name
        pieces.append((kind, name, addr, size))
    return sorted(pieces, key=lambda p: (p[2], p[3]))


def placement_checks(img):
    """The extension table directly after the code, the read-only data
    directly after the table, the payload directly after the read-only data,
    and nothing else in between (alignment fill only). Returns where the
    map places the extension table and the payload."""
    pieces = [p for p in text_pieces(img.elf[: -len(".elf")] + ".map") if p[3]]
    kinds = [p[0] for p in pieces]
    yield "pieces of .text in order", sorted(set(kinds), key=kinds.index), [
        "header", "code", "extension table", "read-only data", "payload"]
    code_end = max(a + n for k, _, a, n in pieces if k == "code")
    ext = [a for k, _, a, _ in pieces if k == "extension table"]
    yield "extension table directly after the code", ext, [align(code_end, 4)]
    rodata = [(a, n) for k, _, a, n in pieces if k == "read-only data"]
    rodata_end = max(a + n for a, n in rodata)
    yield "read-only data directly after the extension table", min(a for a, _ in rodata) - (
        ext[0] + 28) < 8, True
    payload = [a for k, _, a, _ in pieces if k == "payload"]
    yield "payload directly after the read-only data", payload, [align(rodata_end, 4)]
    tail = pieces[max(i for i, k in enumerate(kinds) if k == "code"):]
    gaps = [b[2] - (a[2] + a[3]) for a, b in zip(tail, tail[1:])]
    yield "only alignment fill from the last code to the payload", max(gaps) < 8, True
    return ext[0], payload[0]


# ------------------------------------------------------------ the payload

XZ_HEADER_MAGIC = b"\xfd7zXZ\0"
XZ_FOOTER_MAGIC = b"YZ"
XZ_CHECK_CRC32 = 1
XZ_FILTER_ARM = 0x07
XZ_FILTER_LZMA2 = 0x21
# The decoder's largest LZMA2 dictionary property.
LZMA2_DICT_PROP_MAX = 39


def read_vli(data, pos):
    value = 0
    for i in range(9):
        byte = data[pos + i]
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value, pos + i + 1
    raise ValueError("variable-length integer longer than 9 bytes")


def xz_stream_ending_at(data, end):
    """Reads the XZ stream that ends at `end` (where the size word begins)
    by its own headers: footer, index, stream header, block headers.
    Returns what they say; raises ValueError where the structure is broken."""
    footer = data[end - 12 : end]
    if footer[10:12] != XZ_FOOTER_MAGIC:
        raise ValueError(f"no stream footer before the size word at {end:#x}")
    if zlib.crc32(footer[4:10]) != u32(footer, 0):
        raise ValueError("stream footer CRC32 wrong")
    index_size = (u32(footer, 4) + 1) * 4
    index = data[end - 12 - index_size : end - 12]
    if index[0] != 0 or zlib.crc32(index[:-4]) != u32(index, index_size - 4):
        raise ValueError("index indicator or CRC32 wrong")
    count, pos = read_vli(index, 1)
    records = []
    for _ in range(count):
        unpadded, pos = read_vli(index, pos)
        uncompressed, pos = read_vli(index, pos)
        records.append((unpadded, uncompressed))
    if any(index[pos : index_size - 4]) or align(pos, 4) != index_size - 4:
        raise ValueError("index padding wrong")
    blocks_size = sum(align(u, 4) for u, _ in records)
    start = end - 12 - index_size - blocks_size - 12
    header = data[start : start + 12]
    if start < 0 or header[:6] != XZ_HEADER_MAGIC:
        raise ValueError(f"no stream header where the index puts it ({start:#x})")
    if zlib.crc32(header[6:8]) != u32(header, 8) or header[6:8] != footer[8:10]:
        raise ValueError("stream flags: CRC32 wrong or header and footer differ")
    if header[6] != 0 or header[7] & 0xF0:
        raise ValueError("stream flags: reserved bits set")
    stream = {"start": start, "end": end, "check": header[7] & 0x0F, "records": records,
              "blocks": []}
    pos = start + 12
    for unpadded, uncompressed in records:
        size = (data[pos] + 1) * 4
        block = data[pos : pos + size]
        if data[pos] == 0 or zlib.crc32(block[:-4]) != u32(block, size - 4):
            raise ValueError(f"block header at {pos:#x}: size or CRC32 wrong")
        flags = block[1]
        if flags & 0x3C:
            raise ValueError(f"block header at {pos:#x}: reserved flags set")
        p = 2
        fields = []
        for bit, what in ((0x40, "compressed size"), (0x80, "uncompressed size")):
            if flags & bit:
                value, p = read_vli(block, p)
                fields.append((what, value))
        filters = []
        for _ in range((flags & 3) + 1):
            fid, p = read_vli(block, p)
            psize, p = read_vli(block, p)
            filters.append((fid, bytes(block[p : p + psize])))
            p += psize
        if any(block[p : size - 4]):
            raise ValueError(f"block header at {pos:#x}: padding not zero")
        check_at = pos + align(unpadded - 4, 4) if stream["check"] == XZ_CHECK_CRC32 else None
        stream["blocks"].append({"at": pos, "header_size": size, "filters": filters,
                                 "size_fields": fields, "uncompressed": uncompressed,
                                 "stored_crc32": u32(data, check_at) if check_at else None})
        pos += align(unpadded, 4)
    return stream


def xz_list(stream):
    """xz-utils' own reading of a stream (--robot --list -vv): the stream's
    check, and (filter chain, uncompressed size) of each block."""
    with tempfile.NamedTemporaryFile(suffix=".xz") as f:
        f.write(stream)
        f.flush()
        out = subprocess.run(["xz", "--robot", "--list", "-vv", f.name], check=True,
                             capture_output=True, text=True).stdout
    checks, blocks = [], []
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "stream":
            checks.append(fields[8])
        elif fields[0] == "block":
            blocks.append((fields[15], int(fields[7])))
    return checks, blocks


def payload_problems(data, size_word, kernel):
    """What is wrong with the payload whose size word is at `size_word`:
    one XZ stream with a CRC32 check and a single block whose filters are
    the ARM branch-call filter then LZMA2, holding the kernel, followed by
    its size as a little-endian word. Returns (stream start or None,
    problems)."""
    try:
        st = xz_stream_ending_at(data, size_word)
    except (ValueError, IndexError) as e:
        return None, [f"XZ structure: {e}"]
    problems = []
    if st["check"] != XZ_CHECK_CRC32:
        problems.append(f"check type {st['check']}, expected 1 (CRC32)")
    if len(st["blocks"]) != 1:
        problems.append(f"{len(st['blocks'])} blocks, expected one")
    block = st["blocks"][0]
    ids = [fid for fid, _ in block["filters"]]
    if ids != [XZ_FILTER_ARM, XZ_FILTER_LZMA2]:
        problems.append(f"filters {[hex(i) for i in ids]}, expected ARM (0x7) then LZMA2 (0x21)")
    else:
        arm, lzma2 = (props for _, props in block["filters"])
        if arm:
            problems.append(f"ARM filter properties {arm.hex()}, expected none")
        if len(lzma2) != 1 or lzma2[0] > LZMA2_DICT_PROP_MAX:
            problems.append(f"LZMA2 properties {lzma2.hex()}: one dictionary byte <= 39 expected")
    if st["check"] == XZ_CHECK_CRC32 and block["stored_crc32"] != zlib.crc32(kernel):
        problems.append("the block's CRC32 is not the kernel's")
    sizes = {u for _, u in st["records"]}
    if sizes != {len(kernel)} or u32(data, size_word) != len(kernel):
        problems.append(f"sizes: index {sorted(sizes)}, size word {u32(data, size_word)}, "
                        f"kernel {len(kernel)}")
    if st["start"] % 4:
        problems.append(f"stream at {st['start']:#x}, not 4-byte aligned")
    stream = bytes(data[st["start"] : size_word])
    checks, blocks = xz_list(stream)
    chains = [[opt.split("=")[0] for opt in chain.split()] for chain, _ in blocks]
    if checks != ["CRC32"] or chains != [["--arm", "--lzma2"]] or \
            [size for _, size in blocks] != [len(kernel)]:
        problems.append(f"xz --list reads check {checks}, blocks {blocks}")
    if not problems and lzma.decompress(stream) != kernel:
        problems.append("the stream does not decode to the kernel")
    return st["start"], problems


# ------------------------------------------------- the cache-delay limit

def ldr_literal_target(word, addr):
    """The address an A32 `ldr rd, [pc, #+-imm]` at addr reads, or None."""
    if word & 0x0F7F0000 != 0x051F0000:
        return None
    imm = word & 0xFFF
    return addr + 8 + (imm if word & (1 << 23) else -imm), (word >> 12) & 0xF


def cache_delay_limits(data, start, end, constant):
    """(instruction address, limit) for each place in [start, end) that
    loads `constant`, adds the pc to it at once (`add rd, rd, pc`) and
    compares the kernel address with the sum (`cmp r4, rd`): the limit
    that code computes, for the image at 0."""
    found = []
    for addr in range(start, end, 4):
        hit = ldr_literal_target(u32(data, addr), addr)
        if not hit or hit[0] != constant:
            continue
        rd = hit[1]
        add, cmp = u32(data, addr + 4), u32(data, addr + 8)
        if add & 0x0FFFFFFF == 0x0080000F | rd << 16 | rd << 12 and \
                cmp & 0x0FFFFFFF == 0x01540000 | rd:
            found.append((addr + 4, (addr + 4 + 8 + u32(data, constant)) & 0xFFFFFFFF))
    return found


class Image:
    def __init__(self, kernel, elf):
        self.kernel = open(kernel, "rb").read()
        self.elf = elf
        self.data = open(elf[: -len(".elf")] + ".img", "rb").read()
        out = subprocess.run([NM, elf], check=True, capture_output=True, text=True).stdout
        self.sym = {}
        for line in out.splitlines():
            f = line.split()
            if len(f) == 3:
                self.sym[f[2]] = int(f[0], 16)

    def word(self, off):
        return u32(self.data, off)


def layout_checks(img):
    """Yields (what, actual, expected) for every rule of the layout."""
    d, s = img.data, img.sym
    size = len(d)
    # The extension table's size-word offset, read through the header: the
    # payload's stream is read backwards from there by its own headers.
    size_word = u32(d, u32(d, 0x38) + 8)
    stream, payload = payload_problems(d, size_word, img.kernel)
    yield "payload encoding", payload, []
    text_end = align(size_word + 4, 0x1000)
    data_start = text_end
    zero_end = size + 1048
    stack_end = zero_end + 0x1000
    data_vsize = align(stack_end - data_start, 0x200)

    # Boot header.
    yield "header EOR 1", img.word(0x00), 0xE2255A4D
    yield "header EOR 2", img.word(0x04), 0xE2255A4D
    yield "MZ", d[0:2], b"MZ"
    for i in range(6):
        yield f"header nop {i}", img.word(0x08 + 4 * i), 0xE1A00000
    yield "branch to boot_entry", img.word(0x20), 0xEA0003F6
    yield "boot_entry at 0x1000", s["boot_entry"], 0x1000
    yield "magic", img.word(0x24), 0x016F2818
    yield "start address", img.word(0x28), 0
    yield "end address = file size", img.word(0x2C), size
    yield "endianness", d[0x30:0x34], bytes([1, 2, 3, 4])
    yield "extension marker", img.word(0x34), 0x45454545
    ext = img.word(0x38)
    placed_ext, placed_payload = yield from placement_checks(img)
    yield "extension table offset", ext, placed_ext
    yield "PE offset", img.word(0x3C), 0x40

    # PE/COFF header, read field by field.
    pe = 0x40
    yield "PE signature", d[pe : pe + 4], b"PE\0\0"
    yield "Machine", u16(d, 0x44), 0x01C2
    yield "NumberOfSections", u16(d, 0x46), 2
    for off in (0x48, 0x4C, 0x50):
        yield f"COFF word {off:#x}", img.word(off), 0
    yield "SizeOfOptionalHeader", u16(d, 0x54), 0x90
    yield "Characteristics", u16(d, 0x56), 0x0306
    yield "Magic", u16(d, 0x58), 0x010B
    yield "LinkerVersion", (d[0x5A], d[0x5B]), (0x02, 0x14)
    yield "text end", s["boot_text_end"], text_end
    yield "SizeOfCode", img.word(0x5C), text_end - 0x1000
    yield "SizeOfInitializedData", img.word(0x60), data_vsize
    yield "SizeOfUninitializedData", img.word(0x64), 0
    yield "AddressOfEntryPoint", img.word(0x68), s["stub_image_entry"]
    yield "BaseOfCode", img.word(0x6C), 0x1000
    yield "BaseOfData", img.word(0x70), data_start
    yield ".data starts after .text", s["boot_data_start"], text_end
    yield "ImageBase", img.word(0x74), 0
    yield "SectionAlignment", img.word(0x78), 0x1000
    yield "FileAlignment", img.word(0x7C), 0x200
    yield "versions", struct.unpack_from("<6H", d, 0x80), (0, 0, 3, 0, 0, 0)
    yield "Win32VersionValue", img.word(0x8C), 0
    yield "SizeOfImage", img.word(0x90), data_start + data_vsize
    yield "SizeOfHeaders", img.word(0x94), 0x1000
    yield "CheckSum", img.word(0x98), 0
    yield "Subsystem", u16(d, 0x9C), 10
    yield "DllCharacteristics", u16(d, 0x9E), 0
    yield "reserve/commit, LoaderFlags", struct.unpack_from("<5I", d, 0xA0), (0,) * 5
    yield "NumberOfRvaAndSizes", img.word(0xB4), 6
    yield "data directories", d[0xB8:0xE8], bytes(48)
    text_hdr = struct.unpack_from("<8sIIIIIIHHI", d, 0xE8)
    yield ".text header", text_hdr, (b".text\0\0\0", text_end - 0x1000, 0x1000,
                                     text_end - 0x1000, 0x1000, 0, 0, 0, 0, 0x60000020)
    raw = size - data_start
    data_hdr = struct.unpack_from("<8sIIIIIIHHI", d, 0x110)
    yield ".data header", data_hdr, (b".data\0\0\0", data_vsize, data_start, raw,
                                     data_start, 0, 0, 0, 0, 0xC0000040)
    yield "trailing NOPs", (img.word(0x138), img.word(0x13C)), (0xE320F000, 0xE320F000)
    yield "0x140-0xfff zero", d[0x140:0x1000], bytes(0x1000 - 0x140)

    # Extension table, payload and size word.
    yield "extension table aligned", ext % 4, 0
    yield "extension table", struct.unpack_from("<7I", d, ext), (
        6, 0x5A534C4B, size_word, 0, 0x8000, 0x10000, 0)
    yield "stream where the link map puts the payload", stream, placed_payload
    yield "size word symbol", s["boot_payload_size_word"], size_word
    yield "payload start symbol", s["boot_payload_start"], stream
    yield "payload end", s["boot_payload_end"], size_word + 4
    yield "zero fill to end of .text", d[size_word + 4 : text_end], bytes(text_end - size_word - 4)

    # Address table: exactly the ten words the fix-up adjusts.
    got = s["boot_got"]
    yield "boot_got first in .data", got, data_start
    words = set(struct.unpack_from("<10I", d, got))
    expected = {size_word + 4, s["boot_heap_cursor"], stream, s["boot_heap_live_blocks"],
                s["xz_crc32_table"], s["boot_heap_end"], s["boot_halt_with_message"],
                s["boot_output_address"], s["boot_machine_number"], s["boot_heap_start"]}
    yield "boot_got words", sorted(words), sorted(expected)
    yield "nothing else in the address table", s["boot_got_table_end"], got + 40
    # The device-tree library's guard reference is ordinary data, set at run
    # time before the library first runs, and out of the fix-up's reach.
    guard_ref = s["rt_fdt_stack_guard_ref"]
    yield "guard reference outside boot_got", guard_ref >= got + 40, True
    yield "guard reference in .data, unset", (guard_ref < size, img.word(guard_ref)), (True, 0)
    yield ".data raw size", raw % 0x200, 0
    # The linker's reserved words, the origin of address-table offsets: in
    # .data behind the table (not between the read-only data and the
    # payload), and zero.
    got_origin = s["_GLOBAL_OFFSET_TABLE_"]
    yield ".got.plt in .data after boot_got", got + 40 <= got_origin < size - 12, True
    yield ".got.plt zero", d[got_origin : got_origin + 12], bytes(12)

    # Zero-initialised data, stack, heap.
    zero = [("boot_heap_end", 0), ("boot_heap_start", 4), ("boot_output_address", 8),
            ("boot_machine_number", 12), ("xz_crc32_table", 16),
            ("boot_heap_live_blocks", 1040), ("boot_heap_cursor", 1044)]
    for name, off in zero:
        yield f"{name} at end of image + {off}", s[name], size + off
    yield "zero data end", s["boot_zero_end"], zero_end
    yield "zero data end 8-aligned", zero_end % 8, 0
    yield "stack end", s["boot_stack_end"], stack_end
    yield "heap limit", s["boot_heap_limit"], stack_end + 0x10000

    # Entry constants.
    c = s["boot_entry_constants"]
    yield "entry constants 0-4", struct.unpack_from("<5I", d, c), (
        c, size, zero_end, got, got + 40)
    yield "constant 5: stack end", (c + 20 + img.word(c + 20)) & 0xFFFFFFFF, stack_end
    yield "constant 6: image end", (c + 20 + img.word(c + 24)) & 0xFFFFFFFF, size
    yield "constant 8: size word", (c + 32 + img.word(c + 32)) & 0xFFFFFFFF, size_word
    # Constant 7 is a distance from the instruction that adds the pc to it:
    # the limit that code computes is the zero-initialised data's end plus
    # 1 MiB + 16 KiB - 8, for the image at any address.
    limits = cache_delay_limits(d, 0x1000, c, c + 28)
    yield "constant 7: cache-delay limit", [limit for _, limit in limits], [zero_end + 0x103FF8]


class Layout(unittest.TestCase):
    def check_image(self, img):
        for what, actual, expected in layout_checks(img):
            with self.subTest(what):
                self.assertEqual(actual, expected, what)

    def test_first_image(self):
        self.check_image(Image(ARGS[0], ARGS[1]))

    def test_second_image(self):
        if len(ARGS) < 4:
            self.skipTest("one image given")
        self.check_image(Image(ARGS[2], ARGS[3]))

    def test_pefile_reads_the_header(self):
        img = Image(ARGS[0], ARGS[1])
        pe = pefile.PE(data=img.data)
        self.assertEqual(pe.FILE_HEADER.Machine, 0x1C2)
        self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, 10)
        self.assertEqual(pe.OPTIONAL_HEADER.AddressOfEntryPoint, img.sym["stub_image_entry"])
        self.assertEqual(pe.OPTIONAL_HEADER.ImageBase, 0)
        self.assertEqual(pe.OPTIONAL_HEADER.SizeOfImage, img.word(0x90))
        names = [sec.Name.rstrip(b"\0") for sec in pe.sections]
        self.assertEqual(names, [b".text", b".data"])
        text, data = pe.sections
        self.assertEqual((text.VirtualAddress, text.PointerToRawData), (0x1000, 0x1000))
        self.assertEqual(data.VirtualAddress, img.sym["boot_data_start"])
        self.assertEqual(data.PointerToRawData + data.SizeOfRawData, len(img.data))
        self.assertEqual(pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size, 0, "no base relocations")

    def test_payload_check_rejects_other_encodings(self):
        """The payload check on streams that decode to the same kernel but
        are not packed as the image needs (the good one passes)."""
        kernel = open(ARGS[0], "rb").read()
        good = ["--check=crc32", "--arm", "--lzma2=preset=6"]
        cases = [
            ("as the build packs it", good, None, None),
            ("CRC64 check", ["--check=crc64", "--arm", "--lzma2=preset=6"], None, "check type 4"),
            ("no check", ["--check=none", "--arm", "--lzma2=preset=6"], None, "check type 0"),
            ("no ARM filter", ["--check=crc32", "--lzma2=preset=6"], None, "filters"),
            ("x86 filter", ["--check=crc32", "--x86", "--lzma2=preset=6"], None, "filters"),
            ("delta before ARM", ["--check=crc32", "--delta=dist=4", "--arm", "--lzma2=preset=6"],
             None, "filters"),
            ("several blocks", good + ["--block-size=4096"], None, "blocks, expected one"),
            ("size word off by one", good, len(kernel) + 1, "size word"),
        ]
        for what, options, size, expected in cases:
            with self.subTest(what):
                stream = subprocess.run(["xz", "--format=xz", "--threads=1", "-c"] + options,
                                        input=kernel, check=True, capture_output=True).stdout
                data = stream + struct.pack("<I", len(kernel) if size is None else size)
                start, problems = payload_problems(data, len(stream), kernel)
                if expected is None:
                    self.assertEqual((start, problems), (0, []))
                else:
                    self.assertTrue(any(expected in p for p in problems), problems)

    def test_only_payload_dependent_values_change(self):
        if len(ARGS) < 4:
            self.skipTest("one image given")
        a, b = Image(ARGS[0], ARGS[1]), Image(ARGS[2], ARGS[3])
        self.assertNotEqual(len(a.kernel), len(b.kernel))
        stream = a.sym["boot_payload_start"]
        self.assertEqual(stream, b.sym["boot_payload_start"])
        # Code and read-only data keep their offsets (their literal words
        # that reach data beyond the payload differ, as they must).
        for name, addr in a.sym.items():
            if addr < stream and name in b.sym:
                self.assertEqual(b.sym[name], addr, name)
        self.assertEqual(a.data[:0x2C], b.data[:0x2C])
        self.assertNotEqual(a.sym["boot_payload_end"], b.sym["boot_payload_end"])
        for off in (0x2C, 0x5C, 0x70, 0x90):
            self.assertNotEqual(a.word(off), b.word(off), f"header word {off:#x} follows the payload")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
