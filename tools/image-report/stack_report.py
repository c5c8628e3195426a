#!/usr/bin/python3
"""Reports the deepest stack use of the linked image from a root function
(default: the UEFI stub's entry point): each function's frame from the
compiler's -fstack-usage output, the calls from the image's own code
(direct branches in the disassembly), and the deepest path through them.

Calls through pointers (firmware services, protocol functions) are not
followed: they run on the stub's stack too, but what they use is the
firmware's. Functions without a frame figure (hand-written routines,
libgcc, libfdt) count as 0 and are named. A benchmark: figures, no verdict.

  stack_report.py IMAGE.elf TARGET_BUILD_DIR [ROOT]
"""
import glob
import os
import re
import subprocess
import sys

# Objects the image is linked from (the test programs compile some of the
# same sources again; their figures are not the image's).
IMAGE_OBJECT_DIRS = ('zorun_stub.dir', 'zorun_boot_c.dir', 'zorun_hook_silent.dir')
IDENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')


def frames(build_dir):
    """Function name -> frame bytes, from the .su files of the image's objects.

    The name is read from the source at the position the entry gives (the
    compiler prints some names, varargs ones for example, incompletely)."""
    out = {}
    for d in IMAGE_OBJECT_DIRS:
        for su in glob.glob(os.path.join(build_dir, 'CMakeFiles', d, '**', '*.su'), recursive=True):
            for line in open(su):
                fields = line.rstrip('\n').split('\t')
                if len(fields) < 3:
                    continue
                m = re.match(r'(.*):(\d+):(\d+):', fields[0])
                if not m:
                    continue
                source, row, col = m.group(1), int(m.group(2)), int(m.group(3))
                try:
                    text = open(source).read().splitlines()[row - 1]
                except (OSError, IndexError):
                    continue
                ident = IDENT.match(text[col - 1:])
                if ident:
                    name = ident.group(0)
                    out[name] = max(out.get(name, 0), int(fields[1]))
    return out


def base_name(symbol):
    """The identifier of a symbol: demangled, without scope, parameters or
    the suffixes of the compiler's clones (.part.0, .isra.0, ...)."""
    return symbol.split('.')[0]


def demangle(names):
    out = subprocess.run(['arm-none-eabi-c++filt'], input='\n'.join(names), check=True,
                         capture_output=True, text=True).stdout.splitlines()
    result = {}
    for mangled, plain in zip(names, out):
        head = plain.replace('(anonymous namespace)::', '').split('(')[0]
        result[mangled] = head.split('::')[-1]
    return result


def call_graph(elf):
    """Function symbol -> set of function symbols it branches to directly."""
    out = subprocess.run(['arm-none-eabi-objdump', '-d', '--no-show-raw-insn', elf], check=True,
                         capture_output=True, text=True).stdout
    graph = {}
    current = None
    for line in out.splitlines():
        m = re.match(r'^[0-9a-f]+ <([^>]+)>:$', line)
        if m:
            current = m.group(1)
            graph.setdefault(current, set())
            continue
        if current is None:
            continue
        m = re.search(r'\s(bl|blx|b|bx|beq|bne|bcc|bcs|bhi|bls|bge|blt|bgt|ble|blo|bhs|bmi|bpl)'
                      r'\s+[0-9a-f]+ <([^>+]+)>', line)
        if m and m.group(2) != current:
            graph[current].add(m.group(2))
    return graph


def deepest(root, graph, frame_of):
    best = {}
    on_path = set()
    cycles = []

    def visit(f):
        if f in best:
            return best[f]
        if f in on_path:
            cycles.append(f)
            return 0, [f]
        on_path.add(f)
        depth, path = 0, []
        for callee in graph.get(f, ()):
            d, p = visit(callee)
            if d > depth or not path:
                depth, path = d, p
        on_path.discard(f)
        best[f] = (frame_of(f) + depth, [f] + path)
        return best[f]

    return visit(root), cycles


def main():
    elf, build_dir = sys.argv[1:3]
    root = sys.argv[3] if len(sys.argv) > 3 else 'stub_image_entry'
    su = frames(build_dir)
    graph = call_graph(elf)
    plain = demangle(sorted(graph))
    unknown = set()

    def frame_of(symbol):
        name = base_name(plain.get(symbol, symbol))
        if name in su:
            return su[name]
        unknown.add(symbol)
        return 0

    (total, path), cycles = deepest(root, graph, frame_of)
    print(f'deepest stack from {root}: {total:,} bytes (without the firmware services it calls)')
    for f in path:
        mark = '   (no figure)' if f in unknown else ''
        print(f'  {frame_of(f):>6,}  {plain.get(f, f)}{mark}')
    reached = set()

    def reach(f):
        if f not in reached:
            reached.add(f)
            for c in graph.get(f, ()):
                reach(c)
    reach(root)
    missing = sorted(f for f in reached if f in unknown)
    if missing:
        print('reached without a frame figure (counted as 0): ' + ', '.join(missing))
    if cycles:
        print('recursion through: ' + ', '.join(sorted(set(cycles))))


if __name__ == '__main__':
    main()
