#!/usr/bin/env bash
# Packs a kernel image file into the payload: one XZ stream (CRC32 check,
# the ARM branch-call filter, then LZMA2 at the strongest preset; one block)
# followed by the unpacked size as a little-endian 32-bit word.
set -euo pipefail
in=${1:?usage: pack-payload.sh KERNEL OUT}
out=${2:?usage: pack-payload.sh KERNEL OUT}
size=$(stat -c %s "$in")
if [ "$size" -gt 4294967295 ]; then
  echo "pack-payload: $in is too large for a 32-bit size word" >&2
  exit 1
fi
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
xz --format=xz --check=crc32 --threads=1 --arm --lzma2=preset=9e,pb=2 -c "$in" > "$tmp"
printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((size & 255)) $(((size >> 8) & 255)) $(((size >> 16) & 255)) $(((size >> 24) & 255)))" >> "$tmp"
mv "$tmp" "$out"
