"""Watches, under QEMU's gdb stub, how the device-tree library reaches its
stack-protector guard while the image runs away from its link address.

Every instrumented libfdt function loads the guard's address from one word
(the library's guard slot) and then the guard through it, at entry and
again before it returns. That happens before the address-table fix-up, so
the slot must already hold the guard's running address, and the fix-up must
never add the load offset to it. Nothing goes wrong visibly when the slot
still holds a link-time address: the library then compares whatever lies
there with itself. So the run is watched instead:

  - a read watchpoint on the guard's link-time address: it must never fire;
  - one on the guard's running address: it must fire from libfdt code (the
    library really checked its canary, through the slot);
  - one on the slot: every read from libfdt code must find the guard's
    running address in it;
  - a breakpoint at boot_unpack_kernel (after the fix-up): the slot must
    still hold the guard's running address.

The slot is found from the linked image, not from a name: the literal words
that libfdt code adds to the address-table base to reach the guard
(GOT-relative relocations of the guard or of a word standing in for it)
name exactly one word: an address-table entry (GOT_BREL) or a data word
(GOTOFF32).
"""
import os
import re
import struct
import itertools

import harness


CALLS = ('R_ARM_CALL', 'R_ARM_JUMP24')
A32_NOP = 0xe1a00000  # mov r0, r0
MAX_STOPS = 5000
# A halted image spins: no need to wait for the timeout.
HALT_TEXT = 'System halted'
_watch_numbers = itertools.count()

_MAP_TEXT = re.compile(r'^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S*libfdt[^\s(]*\.a\(\S+\))',
                       re.MULTILINE)


def _u32(data, offset):
    return struct.unpack_from('<I', data, offset)[0]


class GuardLayout:
    """Link-time addresses of an image variant that the watch needs."""

    def __init__(self, ctx, variant):
        self.variant = variant
        self.elf = ctx.file(variant + '.elf')
        self.image_path = ctx.file(variant + '.img')
        self.image = open(self.image_path, 'rb').read()
        sym = ctx.symbols(variant)
        self.guard = sym['__stack_chk_guard']
        # The address table's origin, which GOT-relative offsets count from:
        # the linker script puts the table (.got) there.
        self.got_base = sym['boot_got']
        self.unpack = sym['boot_unpack_kernel']
        self.entry_constants = sym['boot_entry_constants']
        self.got_end = sym['boot_got_end']
        with open(ctx.file(variant + '.map')) as f:
            self.libfdt_code = [(int(a, 16), int(a, 16) + int(n, 16))
                                for _, a, n, _ in _MAP_TEXT.findall(f.read()) if int(n, 16)]
        if not self.libfdt_code:
            raise ValueError(f'{variant}.map names no libfdt code')
        self.relocs = harness.relocations(self.elf)
        slots = set()
        for place, rtype, name, value in self.relocs:
            if 'guard' not in name or not self.in_libfdt(place):
                continue
            if rtype == 'R_ARM_GOTOFF32':
                # A word of the image's data standing in for the slot.
                slots.add(value)
            elif rtype == 'R_ARM_GOT_BREL':
                # An address-table entry: at link time it holds the guard's
                # link-time address.
                slot = (self.got_base + _u32(self.image, place)) & 0xffffffff
                if slot + 4 > len(self.image) or _u32(self.image, slot) != value:
                    raise ValueError(f'address-table entry {slot:#x} does not hold {name}')
                slots.add(slot)
        if len(slots) != 1:
            raise ValueError(f'libfdt reaches its guard through {len(slots)} words '
                             f'({", ".join(hex(s) for s in sorted(slots))}), expected one')
        self.slot = slots.pop()

    def in_libfdt(self, link_addr):
        return any(lo <= link_addr < hi for lo, hi in self.libfdt_code)

    def guard_setter_calls(self):
        """Places of the calls that store the guard's address in the slot."""
        return [p for p, rtype, name, _ in self.relocs
                if rtype in CALLS and 'guard' in name and 'stack_chk_fail' not in name]


# ------------------------------------------------------------- faulty copies

def image_without_slot_setting(layout):
    """The image with every call that sets the slot replaced by a no-op."""
    calls = layout.guard_setter_calls()
    if not calls:
        raise ValueError('found no call that sets the guard slot')
    data = bytearray(layout.image)
    for place in calls:
        struct.pack_into('<I', data, place, A32_NOP)
    return bytes(data)


def image_fixing_up_slot(layout):
    """The image with the fix-up's range (boot_entry_constants word 4, the
    address-table end) stretched over the slot, so the fix-up adds the load
    offset to it."""
    if layout.got_end > layout.slot:
        raise ValueError('the slot already lies inside the fixed-up words')
    data = bytearray(layout.image)
    struct.pack_into('<I', data, layout.entry_constants + 16, layout.slot + 4)
    return bytes(data)


# ---------------------------------------------------------------- the watch

_GDB_SCRIPT = harness.GDB_CONNECT + r'''
def emit(rec):
    out.write(json.dumps(rec) + '\n'); out.flush()
gdb.execute('set can-use-hw-watchpoints 1', to_string=True)
names = {}
for name in ('link_guard', 'run_guard', 'slot'):
    bp = gdb.Breakpoint('*(unsigned int *)%#x' % P[name], gdb.BP_WATCHPOINT, gdb.WP_READ)
    names[bp.number] = name
bp = gdb.Breakpoint('*%#x' % P['unpack'], gdb.BP_HARDWARE_BREAKPOINT)
names[bp.number] = 'unpack'
for addr in P['ends']:
    bp = gdb.Breakpoint('*%#x' % addr, gdb.BP_HARDWARE_BREAKPOINT)
    names[bp.number] = 'end'
last = []
def on_stop(ev):
    if isinstance(ev, gdb.BreakpointEvent):
        last.extend(names.get(b.number, '?') for b in ev.breakpoints)
    else:
        last.append('stop')
gdb.events.stop.connect(on_stop)
def word(addr):
    return int(gdb.parse_and_eval('*(unsigned int *)%#x' % addr)) & 0xffffffff
def reg(n):
    return int(gdb.parse_and_eval('$' + n)) & 0xffffffff
for _ in range(P['max_stops']):
    del last[:]
    try:
        gdb.execute('continue', to_string=True)
    except gdb.error as e:
        emit({'event': 'error', 'text': str(e)})
        break
    rec = {'event': ','.join(last) or 'none', 'pc': reg('pc'), 'slot': word(P['slot'])}
    if 'unpack' in last or 'end' in last:
        rec['r0'] = reg('r0')
        emit(rec)
        break
    emit(rec)
else:
    emit({'event': 'too-many-stops'})
for b in gdb.breakpoints():
    b.delete()
gdb.execute(P['finish'], to_string=True)
'''


def watch(ctx, image_path, layout, load, machine, cpu, memory, loads=(), start=None,
          kernel=False, extra=(), timeout=60.0, stop_text=HALT_TEXT, boot=True, ends=()):
    """Runs the image (at `load`) under gdb. Returns (events, QemuResult).
    The watch ends at boot_unpack_kernel in place or at any address of
    `ends` (the kernel's entry, when the image may move first). With boot,
    QEMU runs on once the watch is over (the kernel's report is in the
    result); otherwise it is stopped there."""
    # Plain files in the scenario's scratch directory (the runner removes
    # files only), named apart for several watches in one scenario.
    stem = os.path.join(ctx.scratch_dir, f'guard-{next(_watch_numbers)}')
    argv = harness.qemu_argv(machine, cpu, memory, kernel=image_path if kernel else None,
                             loads=loads, start=start, extra=list(extra))
    return watch_argv(argv, stem, layout, load, timeout, stop_text, boot, ends)


def watch_argv(argv, stem, layout, load, timeout=60.0, stop_text=HALT_TEXT, boot=True, ends=(),
               link_guard=None):
    """The watch of `watch` over a QEMU command line of the caller's (a run
    on firmware); `stem` as for harness.run_under_gdb. link_guard: the
    address whose reads count as stale (default: the guard's link-time
    address)."""
    params = {'finish': 'detach' if boot else 'kill', 'max_stops': MAX_STOPS,
              'link_guard': layout.guard if link_guard is None else link_guard,
              'run_guard': load + layout.guard, 'slot': load + layout.slot,
              'unpack': load + layout.unpack, 'ends': list(ends)}
    events, result, gdb_out = harness.run_under_gdb(argv, stem, _GDB_SCRIPT, params, timeout,
                                                    stop_text=stop_text)
    if not events:
        events = [{'event': 'error', 'text': 'gdb recorded nothing: ' + gdb_out[-500:]}]
    return events, result


def judge(events, layout, load, expect_unpack=True, kernel=None, stale=None, reads_stale=None):
    """Problems with what the watch saw, one line each, and the counts of
    libfdt's reads. stale: the address watched as the stale guard
    (watch_argv's link_guard; default the guard's link-time address);
    reads_stale(pc): whether a read of it from pc counts (default: every
    read does)."""
    run_guard = load + layout.guard

    def in_libfdt(pc):
        return layout.in_libfdt((pc - load) & 0xffffffff)

    problems = []
    guard_reads = slot_reads = 0
    bad_slot = []
    stale_reads = []
    unpack = None
    for ev in events:
        kinds = ev['event'].split(',')
        if ev['event'] in ('error', 'too-many-stops'):
            problems.append(f"watch: {ev['event']} {ev.get('text', '')}".strip())
            continue
        if 'link_guard' in kinds and (reads_stale is None or reads_stale(ev['pc'])):
            stale_reads.append(ev['pc'])
        if 'run_guard' in kinds and in_libfdt(ev['pc']):
            guard_reads += 1
        if 'slot' in kinds and in_libfdt(ev['pc']):
            slot_reads += 1
            if ev['slot'] != run_guard:
                bad_slot.append(ev)
        if 'unpack' in kinds:
            unpack = ev
    if stale_reads:
        what = "link-time address" if stale is None else "stale address"
        pc = stale_reads[0]
        problems.append(f"the guard's {what} {layout.guard if stale is None else stale:#x} was "
                        f"read {len(stale_reads)} times, first at pc {pc:#x} (image offset "
                        f"{(pc - load) & 0xffffffff:#x})")
    if bad_slot:
        ev = bad_slot[0]
        problems.append(f"libfdt read the guard's address from the slot while it held "
                        f"{ev['slot']:#x}, not the running guard {run_guard:#x} "
                        f"({len(bad_slot)} of {slot_reads} reads; first at pc {ev['pc']:#x})")
    if slot_reads == 0:
        problems.append(f'libfdt never read the guard slot (image offset {layout.slot:#x})')
    if guard_reads == 0:
        problems.append(f"libfdt never read the guard at its running address {run_guard:#x}: "
                        "it did not check its canary there")
    if expect_unpack:
        if unpack is None:
            problems.append('boot_unpack_kernel was not reached')
        else:
            if unpack['slot'] != run_guard:
                problems.append(f"after the fix-up the slot holds {unpack['slot']:#x}, not the "
                                f"running guard {run_guard:#x}")
            if kernel is not None and unpack['r0'] != kernel:
                problems.append(f"kernel address {unpack['r0']:#x}, expected {kernel:#x}")
    return problems, {'guard_reads': guard_reads, 'slot_reads': slot_reads}
