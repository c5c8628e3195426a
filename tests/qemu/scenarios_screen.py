"""The screen-info table: the probe kernel's report of it, from a record laid
out here byte by byte."""
import struct
import uuid

import scenarios_probe as probe

SCREEN_GUID = 'e03fc20a-85dc-406e-b90e-4ab502371d95'
RECORD_BYTES = 64


def screen_record(width, height, depth, base, size, line, colours, flags, pages=1):
    """The 64-byte record at the offsets the kernel reads; every other byte 0."""
    b = bytearray(RECORD_BYTES)
    b[0x0f] = 0x70
    struct.pack_into('<HHHII', b, 0x12, width, height, depth, base & 0xffffffff, size)
    struct.pack_into('<H8B', b, 0x24, line, *colours)
    struct.pack_into('<HxxII', b, 0x32, pages, flags, base >> 32)
    return bytes(b)


def bytes_text(record):
    """The probe's screen_bytes value."""
    h = record.hex()
    return ':'.join(h[i:i + 8] for i in range(0, len(h), 8))


def colours_text(colours):
    """The probe's screen_colours value: size/position pairs."""
    return ','.join(f'{colours[i]}/{colours[i + 1]}' for i in range(0, 8, 2))


# ----------------------------------------------- the probe's report alone

BLOB = 0x400000
SYSTAB, TABLES, RECORD = BLOB, BLOB + 0x100, BLOB + 0x200
OTHER_GUID = '8868e871-e4f1-11d3-bc22-0080c73c8881'
# A 5-6-5 screen whose framebuffer lies above 4 GiB.
PROBE_COLOURS = (5, 11, 6, 5, 5, 0, 0, 0)
PROBE_RECORD = dict(width=1000, height=700, depth=16, base=0x812345000, size=2048 * 700,
                    line=2048, colours=PROBE_COLOURS, flags=3)


def _probe_blob():
    blob = bytearray(0x300)
    struct.pack_into('<QIIII', blob, 0, 0x5453595320494249, 0x2004a, 0x48, 0, 0)
    struct.pack_into('<IIII', blob, 0x38, 0, 0, 2, TABLES)
    for i, (guid, ptr) in enumerate(((OTHER_GUID, 0x600000), (SCREEN_GUID, RECORD))):
        struct.pack_into('<16sI', blob, TABLES - BLOB + 20 * i, uuid.UUID(guid).bytes_le, ptr)
    blob[RECORD - BLOB:RECORD - BLOB + RECORD_BYTES] = screen_record(**PROBE_RECORD)
    return bytes(blob)


def _probe_loads(ctx):
    dts = f"""/dts-v1/;
/ {{ #address-cells = <2>; #size-cells = <2>;
    chosen {{ zorun,uefi-system-table = /bits/ 64 <{SYSTAB:#x}>; }};
}};
"""
    return [('probe.bin', probe.NONE_KERNEL), (ctx.dtb(dts), probe.PEEK_TREE),
            (ctx.write('screen-systab.bin', _probe_blob()), BLOB)]


SCENARIOS = [
    {'name': 'probe_screen_info',
     'doc': 'the probe decodes the screen-info table among the configuration tables, '
            'and only that one',
     'machine': 'none', 'cpu': 'cortex-a15', 'memory': '64M', 'loads': _probe_loads,
     'shim': {'addr': 0x100000, 'entry': probe.NONE_KERNEL, 'r1': 0xffffffff,
              'r2': probe.PEEK_TREE},
     'timeout': 20,
     'expect': {'efi_tables': 2, 'efi_table1': SCREEN_GUID, 'screen_addr': RECORD,
                'screen_bytes': bytes_text(screen_record(**PROBE_RECORD)), 'screen_type': 0x70,
                'screen_width': 1000, 'screen_height': 700, 'screen_depth': 16,
                'screen_base': 0x812345000, 'screen_size': 2048 * 700, 'screen_line': 2048,
                'screen_colours': colours_text(PROBE_COLOURS), 'screen_pages': 1,
                'screen_flags': 3}},
]
