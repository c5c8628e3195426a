#!/usr/bin/env bash
# One command for every test: installs what is missing, builds everything,
# then runs the unit tests, the fuzzers' bounded runs and the QEMU system
# tests in parallel under CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
"$root/scripts/setup.sh"
BUILD_DIR="$build" "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
