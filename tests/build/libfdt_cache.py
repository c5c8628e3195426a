#!/usr/bin/env python3
"""scripts/fetch-libfdt.sh keeps the device-tree library's package in the
user's cache: the first build directory downloads it, the next ones unpack
the cached file, and a cached file that does not match apt's SHA-256 is
downloaded again before use.

  libfdt_cache.py SOURCE_DIR WORK_DIR

The cache is WORK_DIR/cache (XDG_CACHE_HOME), so the user's own is left
alone.
"""
import glob
import hashlib
import os
import shutil
import subprocess
import sys

SOURCE = os.path.abspath(sys.argv[1])
WORK = os.path.abspath(sys.argv[2])
CACHE = os.path.join(WORK, 'cache')
LIBFDT = 'usr/lib/arm-linux-gnueabi/libfdt.a'


def fetch(dest):
    env = dict(os.environ, XDG_CACHE_HOME=CACHE)
    r = subprocess.run(['bash', os.path.join(SOURCE, 'scripts', 'fetch-libfdt.sh'),
                        os.path.join(WORK, dest)], env=env, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def digest(path):
    return hashlib.sha256(open(path, 'rb').read()).hexdigest()


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    problems = []

    def run(dest, downloads):
        status, out = fetch(dest)
        library = os.path.join(WORK, dest, LIBFDT)
        if status != 0 or not os.path.exists(library):
            problems.append(f'{dest}: status {status}, no {LIBFDT}:\n{out}')
            return None
        if ('downloaded' in out) != downloads:
            problems.append(f'{dest}: expected {"a" if downloads else "no"} download:\n{out}')
        return digest(library)

    first = run('one', downloads=True)
    debs = glob.glob(os.path.join(CACHE, 'zorun', '*.deb'))
    if len(debs) != 1:
        problems.append(f'expected one package in the cache, found {debs}')
    else:
        second = run('two', downloads=False)
        # A damaged cached package: downloaded again, not unpacked.
        with open(debs[0], 'r+b') as f:
            f.seek(-1, os.SEEK_END)
            last = f.read(1)
            f.seek(-1, os.SEEK_END)
            f.write(bytes([last[0] ^ 0xff]))
        third = run('three', downloads=True)
        if len({first, second, third}) != 1:
            problems.append(f'the unpacked libraries differ: {first} {second} {third}')
    if problems:
        print('\n'.join('FAIL ' + p for p in problems))
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    print('libfdt cache: downloaded once, reused, a damaged copy replaced')
    return 0


if __name__ == '__main__':
    sys.exit(main())
