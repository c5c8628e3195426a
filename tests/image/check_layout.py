#!/usr/bin/env python3
"""Checks the built image files against the boot-image layout: boot header,
PE/COFF header (our own reading and python3-pefile's), extension table,
payload with its size word, address table, zero-initialised data, stack and
heap. Given two images built around payloads of different size, it also
checks that only the payload-dependent values differ.

Usage: check_layout.py KERNEL_A IMAGE_A.elf [KERNEL_B IMAGE_B.elf]
(each .img is found next to its .elf)
"""
import lzma
import struct
import subprocess
import sys
import unittest

import pefile

NM = "arm-none-eabi-nm"
ARGS = sys.argv[1:]


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def u16(data, off):
    return struct.unpack_from("<H", data, off)[0]


def align(x, a):
    return (x + a - 1) // a * a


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
    text_end = s["boot_text_end"]
    data_start = s["boot_data_start"]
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
    yield "extension table offset", ext, s["boot_image_extension_table"]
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
    yield "text ends at 4 KiB", text_end % 0x1000, 0
    yield "SizeOfCode", img.word(0x5C), text_end - 0x1000
    yield "SizeOfInitializedData", img.word(0x60), data_vsize
    yield "SizeOfUninitializedData", img.word(0x64), 0
    yield "AddressOfEntryPoint", img.word(0x68), s["stub_image_entry"]
    yield "BaseOfCode", img.word(0x6C), 0x1000
    yield "BaseOfData", img.word(0x70), data_start
    yield ".data starts after .text", data_start, text_end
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
    size_word = s["boot_payload_size_word"]
    yield "extension table aligned", ext % 4, 0
    yield "extension table", struct.unpack_from("<7I", d, ext), (
        6, 0x5A534C4B, size_word, 0, 0x8000, 0x10000, 0)
    stream = s["boot_payload_start"]
    yield "stream 4-byte aligned", stream % 4, 0
    yield "payload after read-only data", stream > ext, True
    yield "XZ magic", d[stream : stream + 6], b"\xfd7zXZ\0"
    yield "size word", img.word(size_word), len(img.kernel)
    yield "payload end", s["boot_payload_end"], size_word + 4
    yield "payload decodes to the kernel", lzma.decompress(d[stream:size_word]) == img.kernel, True
    yield "zero fill to end of .text", d[size_word + 4 : text_end], bytes(text_end - size_word - 4)

    # Address table: exactly the ten words the fix-up adjusts.
    got = s["boot_got"]
    yield "boot_got first in .data", got, data_start
    words = set(struct.unpack_from("<10I", d, got))
    expected = {s["boot_payload_end"], s["boot_heap_cursor"], stream, s["boot_heap_live_blocks"],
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
