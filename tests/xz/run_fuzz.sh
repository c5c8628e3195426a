#!/bin/bash
# Bounded fuzz run of the XZ decoder against liblzma.
#
#   run_fuzz.sh FUZZER SECONDS WORKDIR
#
# Seeds are small streams made by xz-utils with the settings the decoder
# supports (and some it refuses); the run prints libFuzzer's execution
# count and fails on any disagreement, crash or sanitizer report.
set -euo pipefail
fuzzer=${1:?usage: run_fuzz.sh FUZZER SECONDS WORKDIR}
seconds=${2:?}
work=${3:?}
seeds=$work/seeds
corpus=$work/corpus
rm -rf "$seeds"
mkdir -p "$seeds" "$corpus"

printf 'Zorun boot image: uncompressing the kernel. ' > "$work/text"
for i in 1 2 3 4 5 6; do cat "$work/text" "$work/text" > "$work/t2"; mv "$work/t2" "$work/text"; done
head -c 3000 /dev/urandom > "$work/random" 2>/dev/null
# Some A32 words with BL instructions, for the ARM filter.
/usr/bin/python3 -c '
import struct, sys
words = []
for i in range(600):
    words.append(0xeb000000 | (i * 37 & 0xffffff) if i % 3 == 0 else 0xe1a00000 | (i & 0xfff))
sys.stdout.buffer.write(struct.pack("<%dI" % len(words), *words))
' > "$work/a32"
n=0
for input in text random a32; do
  for opts in "--check=crc32 -0" "--check=none --lzma2=dict=4KiB" \
              "--check=crc32 --arm --lzma2=preset=6,dict=64KiB" \
              "--check=crc32 --lzma2=lc=0,lp=2,pb=0,dict=64KiB" \
              "--check=crc32 --block-size=1000 --lzma2=dict=64KiB" \
              "--check=crc32 -T2 --block-size=1500 --lzma2=dict=64KiB" \
              "--check=crc64 -1"; do
    n=$((n + 1))
    xz -c $opts "$work/$input" > "$seeds/seed$n.xz"
  done
done
printf '' | xz -c --check=crc32 > "$seeds/empty.xz"
# Streams behind 0xfe: the target recomputes their CRCs, so that changes
# to the headers are not stopped by them.
for seed in "$seeds"/seed1.xz "$seeds"/seed3.xz "$seeds"/seed6.xz "$seeds"/seed7.xz; do
  { printf '\xfe'; cat "$seed"; } > "${seed%.xz}.fixup"
done
# Raw LZMA2 data behind a mode byte (bit 7: ARM filter; low bits: the
# dictionary property): the target wraps it in a correct container.
for input in text random a32; do
  for mode in "06:--lzma2=dict=64KiB,lc=3" "0c:--lzma2=dict=64KiB,lc=0,lp=2,pb=1" \
              "8c:--arm --lzma2=dict=64KiB" "06:--lzma2=preset=0,dict=4KiB"; do
    n=$((n + 1))
    { printf "\x${mode%%:*}"; xz -c --format=raw ${mode#*:} "$work/$input"; } > "$seeds/raw$n"
  done
done

log=$work/fuzz.log
set +e
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -print_final_stats=1 -artifact_prefix="$work/" "$corpus" "$seeds" > "$log" 2>&1
rc=$?
set -e
grep -E "^Done [0-9]+ runs|stat::number_of_executed_units" "$log" || true
if [ $rc -ne 0 ]; then
  tail -40 "$log"
  echo "fuzzer failed (exit $rc); artifacts in $work"
  exit 1
fi
echo "xz fuzz run passed"
