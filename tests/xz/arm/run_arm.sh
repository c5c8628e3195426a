#!/bin/bash
# run_arm.sh ELF: runs the bare-metal XZ test under QEMU (virt, Cortex-A15)
# and passes when it reports PASS.
set -uo pipefail
out=$(timeout 120 qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -nographic -monitor none \
        -semihosting -kernel "$1" 2>&1 | head -c 4096)
echo "$out"
grep -q "xz-arm: PASS" <<< "$out"
