#!/usr/bin/env bash
# The product's main job on its embedded default: builds the image around
# the probe kernel and boots it in QEMU (-M virt, Cortex-A15) through QEMU's
# own loader, as a plain boot loader would. The probe prints what it found
# on entry (registers, mode, control registers, device tree) and PASS/FAIL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
mkdir -p "$build"
echo "demo: building (log: $build/demo-build.log)"
if ! BUILD_DIR="$build" "$root/scripts/build.sh" --images > "$build/demo-build.log" 2>&1; then
  tail -n 40 "$build/demo-build.log"
  echo "demo: the build failed" >&2
  exit 1
fi
img="$build/target/zorun-diag.img"
echo "demo: booting $img"
exec "$root/tests/qemu/launch.py" --machine virt --cpu cortex-a15 --memory 512M \
  --kernel "$img" --timeout 120 --pass-text "probe: PASS"
