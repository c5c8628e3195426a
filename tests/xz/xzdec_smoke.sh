#!/bin/bash
# The xzdec tool: decodes a stream made by xz to the same bytes, prints the
# decoder's result, and fails (printing the result) on a stream it refuses.
set -euo pipefail
xzdec=${1:?usage: xzdec_smoke.sh XZDEC WORKDIR}
work=${2:?}
mkdir -p "$work"
head -c 200000 "$xzdec" > "$work/data"
xz -c --check=crc32 --arm --lzma2=preset=6 "$work/data" > "$work/data.xz"
out=$("$xzdec" "$work/data.xz" "$work/data.out")
echo "$out"
[[ $out == XZ_STREAM_END* ]]
cmp "$work/data" "$work/data.out"
xz -c --check=crc64 "$work/data" > "$work/crc64.xz"
if out=$("$xzdec" "$work/crc64.xz"); then echo "CRC64 accepted"; exit 1; fi
echo "$out"
[[ $out == XZ_OPTIONS_ERROR* ]]
# A bound below the output size: XZ_BUF_ERROR.
if out=$("$xzdec" --out-size 1000 "$work/data.xz"); then echo "bound ignored"; exit 1; fi
echo "$out"
[[ $out == XZ_BUF_ERROR* ]]
echo "xzdec smoke test passed"
