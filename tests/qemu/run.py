#!/usr/bin/python3
"""Lists and runs the QEMU system-test scenarios.

  run.py --list                        every scenario name, one a line
  run.py --list --with-timeouts        "name timeout" lines (for CMake)
  run.py --target-dir DIR NAME...      runs scenarios; exit status 0 when all pass
  run.py --target-dir DIR --all [-j N] runs every scenario

Scenarios come from every scenarios_<area>.py next to this file: each
defines SCENARIOS, a list of dicts (see scenario.py).
"""
import argparse
import concurrent.futures
import glob
import importlib
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import scenario as scn  # noqa: E402


def load_scenarios():
    found = {}
    for path in sorted(glob.glob(os.path.join(HERE, 'scenarios_*.py'))):
        module = importlib.import_module(os.path.splitext(os.path.basename(path))[0])
        for s in getattr(module, 'SCENARIOS', []):
            scn.validate(s)
            if s['name'] in found:
                raise ValueError(f"scenario {s['name']} defined twice "
                                 f"({found[s['name']][0]} and {module.__name__})")
            found[s['name']] = (module.__name__, s)
    return {name: s for name, (_, s) in found.items()}


def run_one(target_dir, s, keep):
    scratch = tempfile.mkdtemp(prefix=f"zorun-{s['name']}-")
    ctx = harness.Context(target_dir, scratch)
    try:
        problems, result = scn.run_scenario(s, ctx)
    except Exception as e:  # a scenario that cannot even run is a failure
        problems, result = [f'{type(e).__name__}: {e}'], None
    if not keep:
        for f in os.listdir(scratch):
            os.unlink(os.path.join(scratch, f))
        os.rmdir(scratch)
    if problems:
        return False, scn.describe_failure(s['name'], problems, result)
    secs = f' ({result.seconds:.1f} s)' if result else ''
    return True, f"PASS {s['name']}{secs}"


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--list', action='store_true')
    ap.add_argument('--with-timeouts', action='store_true')
    ap.add_argument('--target-dir')
    ap.add_argument('--all', action='store_true')
    ap.add_argument('-j', type=int, default=1)
    ap.add_argument('--keep', action='store_true', help='keep scratch files')
    ap.add_argument('--verbose', '-v', action='store_true', help='print the output of passing runs')
    ap.add_argument('names', nargs='*')
    args = ap.parse_args()

    scenarios = load_scenarios()
    if args.list:
        for name, s in scenarios.items():
            print(f'{name} {scn.timeout_of(s)}' if args.with_timeouts else name)
        return 0
    if not args.target_dir:
        ap.error('--target-dir is required to run scenarios')
    names = list(scenarios) if args.all else args.names
    if not names:
        ap.error('name a scenario or give --all')
    unknown = [n for n in names if n not in scenarios]
    if unknown:
        ap.error(f"unknown scenario(s): {' '.join(unknown)} (see --list)")

    ok = True
    with concurrent.futures.ThreadPoolExecutor(max(1, args.j)) as pool:
        futures = [pool.submit(run_one, args.target_dir, scenarios[n], args.keep) for n in names]
        for f in futures:
            passed, text = f.result()
            ok &= passed
            print(text, flush=True)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
