#!/usr/bin/env bash
# Configures and builds everything (host tests, tools, fuzzers and the image)
# in BUILD_DIR (default: build). Extra arguments go to the configure step,
# e.g. -DKERNEL=path/to/Image -DKERNEL_BSS=0x5aea8.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$jobs"
