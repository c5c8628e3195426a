#!/bin/bash
# Compiles the XZ decoder as the image does (the image's decompressor flags)
# and reports what the image gets: code and read-only data size, stack use
# per function, and that it holds nothing the image forbids (writable data
# other than the CRC table, absolute relocations, calls outside the few
# allowed ones, 64-bit division).
#
#   tools/xzbench/image_build_check.sh [WORKDIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
flags=$(cmake -DZORUN_ROOT="$root" -P "$root/tools/xzbench/image_flags.cmake" 2>&1)
objs=()
for src in $(sed -n 's|.*{CMAKE_CURRENT_LIST_DIR}/\(.*\.cpp\)|\1|p' "$root/lib/xz/sources.cmake"); do
  obj=$work/${src%.cpp}.o
  (cd "$work" && arm-none-eabi-g++ $flags -I"$root" -I"$root/include" \
     -c "$root/lib/xz/$src" -o "$obj")
  objs+=("$obj")
done
arm-none-eabi-ld -r -o "$work/xz.o" "${objs[@]}"
echo "== size (text includes read-only data)"
arm-none-eabi-size -A "$work/xz.o" | awk '$2 > 0 && $1 ~ /^\./ {print}'
arm-none-eabi-size "$work/xz.o" | tail -1
echo "== stack use per function (bytes)"
cat "$work"/*.su | sort -t$'\t' -k2 -n -r
fail=0
echo "== checks"
if arm-none-eabi-readelf -rW "$work/xz.o" | grep -E "R_ARM_ABS32|R_ARM_ABS16|R_ARM_ABS8"; then
  echo "FAIL: absolute relocations"; fail=1
fi
writable=$(arm-none-eabi-readelf -SW "$work/xz.o" | sed 's/\[ */[/' | awk '/\.(data|bss)/ && $6 != "000000" {print $2}' | tr '\n' ' ')
if [ "$writable" != ".bss.xz_crc32_table " ]; then
  echo "FAIL: writable sections: $writable"; fail=1
fi
undefined=$(arm-none-eabi-nm -u "$work/xz.o" | awk '{print $2}' | sort | tr '\n' ' ')
echo "undefined symbols: $undefined"
for sym in $undefined; do
  case $sym in
    boot_heap_alloc|boot_heap_free|memcpy|memset|memmove|memcmp|_GLOBAL_OFFSET_TABLE_) ;;
    *) echo "FAIL: calls $sym"; fail=1 ;;
  esac
done
[ $fail -eq 0 ] && echo "image build check passed"
exit $fail
