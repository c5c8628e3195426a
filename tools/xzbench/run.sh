#!/bin/bash
# Decode benchmark of the image's XZ decoder against liblzma.
#
#   tools/xzbench/run.sh BUILD_DIR [RUNS]
#
# Builds a corpus of linked A32 code (newlib and libstdc++ of
# gcc-arm-none-eabi, linked whole for each A32 multilib, plus a copy with
# other register names) of the shipped
# kernel's size (15,304,232 bytes), packs it as the image build packs the
# payload, and runs xzbench on it. Needs gcc-arm-none-eabi and xz-utils.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [RUNS]}
runs=${2:-9}
work=$build/xzbench-corpus
mkdir -p "$work"
size=15304232
corpus=$work/a32-code.bin
if [ ! -s "$corpus" ] || [ "$(stat -c %s "$corpus")" -ne $size ]; then
  newlib=/usr/lib/arm-none-eabi/newlib
  : > "$work/all.bin"
  for dir in "$newlib" "$newlib/arm/v5te/softfp" "$newlib/arm/v5te/hard"; do
    for variant in "" _nano; do
      elf=$work/lib$(echo "$dir" | tr / _)$variant.elf
      arm-none-eabi-gcc -marm -nostdlib -nostartfiles -Wl,-e,0 -Wl,--defsym,__dso_handle=0 \
        -Wl,--whole-archive "$dir/libstdc++$variant.a" "$dir/libc$variant.a" "$dir/libm.a" \
        -Wl,--no-whole-archive -Wl,--unresolved-symbols=ignore-all \
        -Wl,--allow-multiple-definition -o "$elf"
      arm-none-eabi-objcopy -O binary -R .bss -R .ARM.exidx -R .ARM.extab "$elf" "$elf.bin"
      cat "$elf.bin" >> "$work/all.bin"
    done
  done
  # The libraries hold about half the size: add a register-renamed copy
  # (which compresses like new code), then cut to the size.
  /usr/bin/python3 "$(dirname "$0")/rename_registers.py" "$work/all.bin" "$work/renamed.bin"
  cat "$work/all.bin" "$work/renamed.bin" > "$work/both.bin"
  head -c $size "$work/both.bin" > "$corpus"
fi
# The image build's packing settings.
xz --keep --force --stdout --check=crc32 --arm --lzma2=preset=9e,pb=2 "$corpus" > "$corpus.xz"
"$build/tools/xzbench/xzbench" --runs "$runs" "$corpus.xz"
# The decoder's size as the image builds it.
if command -v arm-none-eabi-g++ > /dev/null; then
  bash "$(dirname "$0")/image_build_check.sh" "$work/image-objects" |
    awk '/xz\.o$/ {print "image code size: " $1 " bytes code and read-only data, " $3 " bytes zero-initialised (CRC table)"}'
fi
