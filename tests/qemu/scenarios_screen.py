"""The screen-info table: the probe kernel's report of it, from a record laid
out here byte by byte; and on edk2, the table against the firmware's own
account of its displays (the shell's `dh -p GraphicsOutput -v`, run in the
same boot just before the image), with mode requests and the listing."""
import re
import struct
import uuid

import edk2
import scenarios_probe as probe
import uefi_run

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
    """The probe's efi_screen_bytes value."""
    h = record.hex()
    return ':'.join(h[i:i + 8] for i in range(0, len(h), 8))


def colours_text(colours):
    """The probe's efi_screen_colours value: size/position pairs."""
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
     'expect': {'efi_tables': 2, 'efi_table1': SCREEN_GUID, 'efi_screen_addr': RECORD,
                'efi_screen_bytes': bytes_text(screen_record(**PROBE_RECORD)),
                'efi_screen_type': 0x70, 'efi_screen_width': 1000, 'efi_screen_height': 700,
                'efi_screen_depth': 16, 'efi_screen_base': 0x812345000,
                'efi_screen_size': 2048 * 700, 'efi_screen_line': 2048,
                'efi_screen_colours': colours_text(PROBE_COLOURS), 'efi_screen_pages': 1,
                'efi_screen_flags': 3}},
]


# ----------------------------------------------- the firmware's own account

_HANDLE = re.compile(r'^ *([0-9A-F]+): ', re.M)
_RESOLUTION = re.compile(r'Resolution\[(\d+)\]:\s*Horizontal\.*:\s*(\d+)\s*Vertical\.*:\s*(\d+)')
PIXEL_FORMATS = {'PixelRedGreenBlueReserved8BitPerColor': 0,
                 'PixelBlueGreenRedReserved8BitPerColor': 1,
                 'PixelBitMask': 2, 'PixelBltOnly': 3}


def parse_gop_dump(console):
    """The graphics output instances of the shell's `dh -p GraphicsOutput -v`,
    in the order shown: dicts of handle, console_out (the handle carries the
    console-out device GUID), max_mode, mode, base, size, width, height,
    format (a number), pixels_per_line, masks and resolutions (in mode
    order)."""
    gops = []
    for m in re.finditer(r'GraphicsOutput\([0-9A-Fa-f]+\)', console):
        heads = list(_HANDLE.finditer(console, 0, m.start()))
        head = console[heads[-1].start():m.start()] if heads else ''
        following = _HANDLE.search(console, m.end())
        prompt = console.find('Shell>', m.end())
        ends = [e for e in (following.start() if following else -1, prompt) if e >= 0]
        body = console[m.end():min(ends) if ends else len(console)]

        def field(name, body=body):
            found = re.search(re.escape(name) + r'\.*:\s*(\S+)', body)
            if not found:
                raise ValueError(f'dh dump: no {name} in {body!r}')
            value = found.group(1)
            return int(value, 16) if value.startswith('0x') else \
                int(value) if value.isdigit() else value

        gops.append({
            'handle': heads[-1].group(1) if heads else None,
            'console_out': 'ConsoleOut(' in head,
            'max_mode': field('Max Mode'), 'mode': field('Current Mode'),
            'base': field('Frame Buffer Base'), 'size': field('Frame Buffer Size'),
            'width': field('HorizontalResolution'), 'height': field('VerticalResolution'),
            'format': PIXEL_FORMATS.get(field('Pixel Format'), field('Pixel Format')),
            'pixels_per_line': field('Pixels / Scan Line'),
            'masks': tuple(field(n) for n in ('RedMask', 'GreenMask', 'BlueMask')),
            'resolutions': [(int(w), int(h)) for _, w, h in _RESOLUTION.findall(body)],
        })
    return gops


# Colour fields by pixel format: size/position of red, green, blue, reserved.
FORMAT_COLOURS = {0: (8, 0, 8, 8, 8, 16, 8, 24), 1: (8, 16, 8, 8, 8, 0, 8, 24)}
FORMAT_NAMES = {0: 'rgb', 1: 'bgr'}


def expected_screen(width, height, pixels_per_line, pixel_format, base):
    """The record for a mode of 8-bit colours (the only kind the display
    devices of these runs offer); the size is the screen's, not the
    firmware's framebuffer size."""
    line = (pixels_per_line * 4) & 0xffff
    return screen_record(width=width & 0xffff, height=height & 0xffff, depth=32, base=base,
                         size=line * (height & 0xffff), line=line,
                         colours=FORMAT_COLOURS[pixel_format],
                         flags=1 | (2 if base >> 32 else 0))


def check_screen(report, record):
    """Problems of the probe's screen keys against the record expected."""
    keys = report.keys
    want = {'efi_screen_bytes': bytes_text(record), 'efi_screen_type': 0x70,
            'efi_screen_width': struct.unpack_from('<H', record, 0x12)[0],
            'efi_screen_height': struct.unpack_from('<H', record, 0x14)[0],
            'efi_screen_line': struct.unpack_from('<H', record, 0x24)[0],
            'efi_screen_size': struct.unpack_from('<I', record, 0x1c)[0]}
    tables = [v for k, v in keys.items() if re.fullmatch(r'efi_table\d+', k)]
    problems = []
    if tables.count(SCREEN_GUID) != 1:
        problems.append(f'screen-info table listed {tables.count(SCREEN_GUID)} times: {tables}')
    for key, value in want.items():
        if keys.get(key) != value:
            problems.append(f'{key}: expected {value!r}, got {keys.get(key)!r}')
    return problems


# ----------------------------------------------- on edk2 (AAVMF32)

IMAGE = 'zorun.img'
EFI_NAME = 'zorun.efi'
GOP_DUMP = 'dh -p GraphicsOutput -v'
# -device ramfb: three modes (640x480, 800x600 in force, 1024x768), BGR
# 8-8-8-8, one framebuffer sized for the largest. virtio-gpu-pci: many
# modes, all PixelBltOnly (no framebuffer).
RAMFB = ('ramfb',)
VIRTIO_GPU = ('virtio-gpu-pci',)
MESSAGES = ('Available graphics modes', 'Failed to set requested mode',
            'Requested mode is invalid', "Couldn't get mode information", 'Invalid PixelFormat',
            "Couldn't find requested mode", 'Unable to read key')
LIST_PROMPT = 'Press any key to continue (or wait 10 seconds)'
KEY_WAIT_SECONDS = 10
EDK2_TIMEOUT = 90


def _boot(ctx, options, devices, keys=()):
    """The firmware's account of its displays first, then the image with
    `options` from the shell: one boot, so the framebuffer is the same."""
    result = edk2.run_edk2(None, boot=edk2.BOOT_SHELL, files={EFI_NAME: ctx.file(IMAGE)},
                           shell=[GOP_DUMP, edk2.shell_line(EFI_NAME, options)],
                           devices=devices, keys=keys, timeout=EDK2_TIMEOUT)
    return result, parse_gop_dump(result.console)


def _booted(result):
    if result.probe.verdict != 'PASS':
        return [f'the probe kernel did not pass (verdict {result.probe.verdict})\n' +
                result.describe()]
    return []


def _console_gop(gops):
    """The instance the stub must take: the console's, else the first."""
    for g in gops:
        if g['console_out']:
            return g
    return gops[0] if gops else None


def _mode_scenario(name, options, choose, message=None, doc=''):
    """A request on ramfb: choose(gop) gives the mode index that must be in
    force, from the firmware's own mode list; message the error expected."""
    def run(ctx):
        result, gops = _boot(ctx, options, RAMFB)
        problems = _booted(result)
        gop = _console_gop(gops)
        if gop is None:
            return problems + ['the firmware reported no graphics output\n' + result.describe()]
        index = choose(gop)
        width, height = gop['resolutions'][index]
        # Every mode of this device has the pixel format and framebuffer of
        # the one in force, and a scan line of its width.
        record = expected_screen(width, height, width, gop['format'], gop['base'])
        problems += check_screen(result.probe, record)
        shown = [m for m in MESSAGES if m in result.console]
        if message is not None and f'{uefi_run.STUB_PREFIX}ERROR: {message}\n' not in result.console:
            problems.append(f'message {message!r} not shown')
        if shown != ([message] if message else []):
            problems.append(f'messages shown: {shown}')
        return result.described(problems)
    return {'name': name, 'doc': doc, 'run': run, 'timeout': EDK2_TIMEOUT}


def _index_of(resolution):
    def choose(gop):
        if resolution not in gop['resolutions']:
            raise ValueError(f'premise: ramfb offers {resolution}: {gop["resolutions"]}')
        return gop['resolutions'].index(resolution)
    return choose


def _current(absent=None):
    def choose(gop):
        if absent is not None and absent in gop['resolutions']:
            raise ValueError(f'premise: ramfb does not offer {absent}')
        return gop['mode']
    return choose


def _largest(gop):
    areas = [w * h for w, h in gop['resolutions']]
    return areas.index(max(areas))


def _no_screen(devices, premise):
    def run(ctx):
        result, gops = _boot(ctx, '', devices)
        problems = _booted(result) + premise(gops)
        tables = [v for k, v in result.probe.keys.items() if re.fullmatch(r'efi_table\d+', k)]
        if not tables:
            problems.append('no configuration tables reported')
        if SCREEN_GUID in tables or 'efi_screen_addr' in result.probe.keys:
            problems.append('a screen-info table was installed')
        shown = [m for m in MESSAGES if m in result.console]
        if shown:
            problems.append(f'messages shown: {shown}')
        return result.described(problems)
    return run


def _no_gop(gops):
    return [f'premise: no graphics output expected, got {gops}'] if gops else []


def _blt_only(gops):
    if not gops or any(g['format'] != PIXEL_FORMATS['PixelBltOnly'] for g in gops):
        return [f'premise: only blt-only graphics output expected, got {gops}']
    return []


def _listing(ctx):
    """The listing, ended once by a key and once by the time-out: the
    lines match the firmware's modes, the boot goes on either way, and the
    key saves most of the wait."""
    problems = []
    runs = {}
    for case, keys in (('key', [(LIST_PROMPT, b'\r')]), ('timeout', [])):
        result, gops = _boot(ctx, 'video=efifb:list', RAMFB, keys=keys)
        runs[case] = result
        problems += [f'{case}: {p}' for p in _booted(result)]
        gop = _console_gop(gops)
        if gop is None:
            problems.append(f'{case}: the firmware reported no graphics output')
            continue
        name = FORMAT_NAMES[gop['format']]
        lines = [f"Available graphics modes are 0-{gop['max_mode'] - 1}",
                 '  * = current mode', '  - = unusable mode']
        lines += [f"Mode {i:3} {'*' if i == gop['mode'] else ' '} : Resolution {w}x{h}-{name}"
                  for i, (w, h) in enumerate(gop['resolutions'])]
        lines += ['', LIST_PROMPT]
        if '\n'.join(lines) + '\n' not in result.console:
            problems.append(f'{case}: listing not shown as expected:\n' + '\n'.join(lines))
        width, height = gop['resolutions'][gop['mode']]
        problems += [f'{case}: {p}' for p in check_screen(
            result.probe, expected_screen(width, height, width, gop['format'], gop['base']))]
        shown = [m for m in MESSAGES if m in result.console]
        if shown != ['Available graphics modes']:
            problems.append(f'{case}: messages shown: {shown}')
    if not problems and runs['timeout'].seconds - runs['key'].seconds < KEY_WAIT_SECONDS / 2:
        problems.append(f"the key did not end the wait: {runs['key'].seconds:.1f} s with a key, "
                        f"{runs['timeout'].seconds:.1f} s without")
    if problems:
        problems += [runs[c].describe() for c in runs]
    return problems


SCENARIOS += [
    _mode_scenario('edk2_screen_ramfb', '', _current(),
                   doc='with a framebuffer display and no request the table describes the '
                       'mode in force'),
    _mode_scenario('edk2_screen_mode_number', 'video=efifb:mode=0', lambda gop: 0,
                   doc='a mode number the display offers is set and described'),
    _mode_scenario('edk2_screen_resolution', 'video=efifb:1024x768', _index_of((1024, 768)),
                   doc='a resolution the display offers is set and described'),
    _mode_scenario('edk2_screen_best', 'video=efifb:auto', _largest,
                   doc='the best mode is the largest'),
    _mode_scenario('edk2_screen_mode_not_offered', 'video=efifb:mode=3', _current(),
                   message='Requested mode is invalid',
                   doc='a mode number beyond the list leaves the mode in force'),
    _mode_scenario('edk2_screen_resolution_not_offered', 'video=efifb:1280x1024',
                   _current((1280, 1024)), message="Couldn't find requested mode",
                   doc='a resolution the display lacks leaves the mode in force'),
    _mode_scenario('edk2_screen_format_not_offered', 'video=efifb:1024x768-rgb', _current(),
                   message="Couldn't find requested mode",
                   doc='a resolution in a pixel format the display lacks leaves the mode'),
    {'name': 'edk2_screen_none', 'timeout': EDK2_TIMEOUT,
     'doc': 'without a display device: no table, no message',
     'run': _no_screen((), _no_gop)},
    {'name': 'edk2_screen_blt_only', 'timeout': EDK2_TIMEOUT,
     'doc': 'a display without a framebuffer (virtio GPU) is not used: no table, no message',
     'run': _no_screen(VIRTIO_GPU, _blt_only)},
    {'name': 'edk2_screen_listing', 'timeout': 2 * EDK2_TIMEOUT,
     'doc': 'video=efifb:list lists the modes and goes on at a key or after its time-out',
     'run': _listing},
]
