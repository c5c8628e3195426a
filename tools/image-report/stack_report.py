#!/usr/bin/python3
"""Reports the deepest stack use of the linked image from a root function
(default: the UEFI stub's entry point), measured from the image's code, so
that every function the image links counts: the compiled code of both
subsystems, the device-tree library, libgcc and the hand-written routines.

  stack_report.py IMAGE.elf TARGET_BUILD_DIR [ROOT]

How it measures (arm-none-eabi-objdump of IMAGE.elf):
  - A function's frame is what its instructions take from the stack: the
    registers it pushes (push, stmdb sp!, vpush, str with a pre-decrement
    of sp) and what it subtracts from sp (sub sp, sp, #N). Compiled code
    does that once, in its prologue; the epilogue gives it back.
  - Its calls are its direct branches to other functions: a call (bl, blx)
    keeps the caller's frame below the callee's; a tail branch (b) comes
    after the epilogue, so the callee's frame replaces the caller's.
  - The figure is the deepest path through these from the root.
The compiler's own figures (-fstack-usage, from the image's compiled code in
TARGET_BUILD_DIR) are printed as a check of the reading: where they differ
the code is right (a varargs function also stores its argument registers,
which the compiler's figure leaves out).

Calls through pointers (firmware services, protocol functions) are not
followed: they run on the stub's stack too, but what they use is the
firmware's. A routine that moves sp elsewhere (the hand-over to the
decompressor, which runs on the image's own stack) ends a path; one that
subtracts a register from sp has no figure, and both are named. A
benchmark: it reports figures, it judges none.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

# Objects the image is linked from (the test programs compile some of the
# same sources again; their figures are not the image's).
IMAGE_OBJECT_DIRS = ('zorun_stub.dir', 'zorun_boot_c.dir', 'zorun_hook_silent.dir')
IDENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')

CONDITIONS = {'', 'eq', 'ne', 'cs', 'hs', 'cc', 'lo', 'mi', 'pl', 'vs', 'vc', 'hi', 'ls', 'ge',
              'lt', 'gt', 'le', 'al'}
_FUNCTION = re.compile(r'^[0-9a-f]+ <([^>]+)>:$')
_INSN = re.compile(r'^\s*[0-9a-f]+:\s+([a-z][a-z0-9.]*)\s*([^@]*)')
_TARGET = re.compile(r'^[0-9a-f]+ <([^>+]+)>$')
_REG_LIST = re.compile(r'\{([^}]*)\}')
_PRE_DECREMENT = re.compile(r'\[sp, #-(\d+)\]!$')
_SUB_IMMEDIATE = re.compile(r'^sp, sp, #(\d+)$')
_SP_IMMEDIATE = re.compile(r'^sp, sp, #-?\d+$')


def su_frames(build_dir):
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


def register_count(text):
    """The registers of a list such as 'r4, r5, lr' or 'd8-d15'."""
    count = 0
    for part in text.split(','):
        m = re.fullmatch(r'\s*[a-z]+(\d+)-[a-z]+(\d+)\s*', part)
        count += int(m.group(2)) - int(m.group(1)) + 1 if m else bool(part.strip())
    return count


def branch_kind(op):
    """'call' (bl, blx), 'jump' (b) or None, conditions allowed."""
    for head, kind in (('blx', 'call'), ('bl', 'call'), ('b', 'jump')):
        if op.startswith(head) and op[len(head):] in CONDITIONS:
            return kind
    return None


class Function:
    """What the code of one function shows: frame (bytes, or None when it
    subtracts a register from sp), moves_sp (it sets sp to another stack),
    calls and jumps (the functions it branches to)."""

    def __init__(self):
        self.frame = 0
        self.moves_sp = False
        self.calls = set()
        self.jumps = set()


def read_code(elf):
    """Symbol -> Function, from the disassembly of the image."""
    out = subprocess.run(['arm-none-eabi-objdump', '-d', '--no-show-raw-insn', elf], check=True,
                         capture_output=True, text=True).stdout
    functions = {}
    name, current = None, None
    for line in out.splitlines():
        m = _FUNCTION.match(line)
        if m:
            name = m.group(1)
            current = functions.setdefault(name, Function())
            continue
        m = _INSN.match(line) if current is not None else None
        if not m:
            continue
        op, args = m.group(1), m.group(2).strip()
        kind = branch_kind(op)
        if kind:
            t = _TARGET.match(args)
            if t and t.group(1) != name:
                (current.calls if kind == 'call' else current.jumps).add(t.group(1))
            continue
        if current.frame is None:
            continue
        if op.startswith('push') or (op.startswith(('stmdb', 'stmfd')) and args.startswith('sp!')):
            current.frame += 4 * register_count(_REG_LIST.search(args).group(1))
        elif op.startswith('vpush'):
            current.frame += 8 * register_count(_REG_LIST.search(args).group(1))
        elif op.startswith('str') and _PRE_DECREMENT.search(args):
            current.frame += int(_PRE_DECREMENT.search(args).group(1))
        elif op.startswith('sub') and _SUB_IMMEDIATE.match(args):
            current.frame += int(_SUB_IMMEDIATE.match(args).group(1))
        elif op.startswith('sub') and args.startswith('sp, sp,'):
            current.frame = None  # a frame of a size computed at run time
        elif op.startswith(('mov', 'ldr', 'add', 'sub', 'and', 'bic')) and \
                args.startswith('sp,') and not _SP_IMMEDIATE.match(args):
            current.moves_sp = True
    return functions


def deepest(root, functions):
    """(bytes, path) of the deepest stack from root, and the functions on a
    cycle of calls (counted once)."""
    best = {}
    on_path = set()
    cycles = []

    def visit(f):
        if f in best:
            return best[f]
        if f in on_path:
            cycles.append(f)
            return 0, [f]
        fn = functions.get(f, Function())
        if fn.moves_sp:
            return 0, [f]
        on_path.add(f)
        frame = fn.frame or 0
        depth, path = frame, [f]
        for callee in fn.calls:
            d, p = visit(callee)
            if frame + d > depth:
                depth, path = frame + d, [f] + p
        for target in fn.jumps:
            d, p = visit(target)
            if d > depth:
                depth, path = d, [f] + p
        on_path.discard(f)
        best[f] = (depth, path)
        return best[f]

    return visit(root), cycles


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('elf', metavar='IMAGE.elf')
    ap.add_argument('build_dir', metavar='TARGET_BUILD_DIR')
    ap.add_argument('root', metavar='ROOT', nargs='?', default='stub_image_entry')
    args = ap.parse_args()

    functions = read_code(args.elf)
    if args.root not in functions:
        ap.error(f'{args.elf} has no function {args.root}')
    plain = demangle(sorted(functions))
    (total, path), cycles = deepest(args.root, functions)

    print(f'deepest stack from {args.root}: {total:,} bytes (without the firmware services '
          f'it calls)')
    for i, f in enumerate(path):
        fn = functions.get(f, Function())
        how = ''
        if fn.moves_sp:
            how = '   (moves sp to a stack of its own: not followed)'
        elif i + 1 < len(path) and path[i + 1] not in fn.calls:
            how = '   (tail branch: its frame is gone)'
        print(f'  {fn.frame or 0:>6,}  {plain.get(f, f)}{how}')

    reached = set()

    def reach(f):
        if f not in reached:
            reached.add(f)
            fn = functions.get(f, Function())
            if not fn.moves_sp:
                for c in fn.calls | fn.jumps:
                    reach(c)
    reach(args.root)
    unknown = sorted(f for f in reached if functions.get(f, Function()).frame is None)
    if unknown:
        print('reached, frame sized at run time (counted as 0): ' + ', '.join(unknown))
    moved = sorted(f for f in reached if functions.get(f, Function()).moves_sp)
    if moved:
        print('reached, running on a stack of their own (not followed): ' + ', '.join(moved))
    if cycles:
        print('recursion through (counted once): ' + ', '.join(sorted(set(cycles))))

    su = su_frames(args.build_dir)
    agree, differ = 0, []
    for f, fn in sorted(functions.items()):
        name = base_name(plain.get(f, f))
        if name in su and fn.frame is not None:
            if su[name] == fn.frame:
                agree += 1
            else:
                differ.append(f'{plain.get(f, f)} {su[name]} -> {fn.frame}')
    print(f'check: the compiler\'s figures agree with the code for {agree} of '
          f'{agree + len(differ)} compiled functions' +
          (f'; differ (compiler -> code): {", ".join(differ)}' if differ else ''))


if __name__ == '__main__':
    sys.exit(main())
