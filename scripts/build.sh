#!/usr/bin/env bash
# Configures and builds in BUILD_DIR (default: build) with JOBS parallel
# jobs (default: all cores).
#
#   scripts/build.sh [--images] [-DKERNEL=path/to/Image] [-DKERNEL_BSS=0x5aea8] [-D...]
#
# Without --images it builds everything: host tests, tools, fuzzers, the
# image and its test variants. With --images only what ships:
# target/zorun.img and target/zorun-diag.img (with their .elf and .map).
#
# The kernel choice is this command's own: KERNEL and KERNEL_BSS not given
# here mean the probe kernel and 0, whatever an earlier build of the same
# directory wrapped. Other -D options go to the configure step as given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}

target=all
kernel=-DKERNEL=
kernel_bss=-DKERNEL_BSS=0
options=()
for arg in "$@"; do
  case "$arg" in
    --images) target=images ;;
    -DKERNEL=*|-DKERNEL:*=*) kernel=$arg ;;
    -DKERNEL_BSS=*|-DKERNEL_BSS:*=*) kernel_bss=$arg ;;
    -D*) options+=("$arg") ;;
    *) echo "build: unknown argument $arg (see the head of $0)" >&2; exit 2 ;;
  esac
done

# What the configure step says on stderr: its warnings, or why it failed.
# The build's own refusals (lines beginning "build: ") are shown alone.
mkdir -p "$build"
errors=$build/configure-errors.log
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$kernel" "$kernel_bss" \
     ${options[@]+"${options[@]}"} > /dev/null 2> "$errors"; then
  grep '^build: ' "$errors" >&2 || cat "$errors" >&2
  exit 1
fi
cat "$errors" >&2
cmake --build "$build" -j "$jobs" --target "$target"
