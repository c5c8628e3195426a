#!/usr/bin/python3
"""Checks that the harness is the only place that starts QEMU: no other
file of the source tree names the QEMU binary or writes QEMU options of its
own. Scripts and tests that boot something go through tests/qemu/launch.py
or the harness's functions, which add what every run needs (no default
devices, no network card, no audio).

  check_one_launcher.py SOURCE_DIR

Markdown files (documentation) and the package list are not searched.
"""
import os
import re
import subprocess
import sys

LAUNCHER = 'tests/qemu/harness.py'
THIS = 'tests/qemu/check_one_launcher.py'
NOT_SEARCHED = re.compile(r'(\.md$|^scripts/packages\.txt$)')
# The binary, and options only a QEMU command line has.
QEMU_LINE = re.compile(r'qemu-system-|(?<![\w-])-(semihosting(-config)?|nographic|nodefaults|'
                       r'audiodev)\b')


def tracked_files(root):
    try:
        out = subprocess.run(['git', '-C', root, 'ls-files', '-z', '--cached', '--others',
                              '--exclude-standard'], check=True,
                             capture_output=True).stdout
        return [f for f in out.decode().split('\0') if f]
    except (OSError, subprocess.CalledProcessError):
        # Not a git checkout: every file but build trees.
        found = []
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if d != '.git'
                       and not os.path.exists(os.path.join(top, d, 'CMakeCache.txt'))]
            found += [os.path.relpath(os.path.join(top, f), root) for f in files]
        return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else '.')
    files = tracked_files(root)
    if LAUNCHER not in files:
        print(f'{LAUNCHER} is missing from {root}')
        return 1
    hits = []
    searched = 0
    for name in files:
        if name in (LAUNCHER, THIS) or NOT_SEARCHED.search(name):
            continue
        searched += 1
        try:
            with open(os.path.join(root, name), encoding='utf-8') as f:
                lines = f.readlines()
        except (UnicodeDecodeError, FileNotFoundError, IsADirectoryError):
            continue
        for number, line in enumerate(lines, 1):
            if QEMU_LINE.search(line):
                hits.append(f'{name}:{number}: {line.strip()}')
    if hits:
        print('QEMU started outside the harness (use tests/qemu/launch.py or harness.run_qemu):')
        print('\n'.join('  ' + h for h in hits))
        return 1
    print(f'one launcher: {LAUNCHER} ({searched} other files searched)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
