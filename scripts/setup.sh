#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  cmake make g++ g++-multilib clang libclang-rt-14-dev
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
  libstdc++-arm-none-eabi-newlib
  qemu-system-arm qemu-efi-arm swtpm swtpm-tools
  device-tree-compiler
  xz-utils liblzma-dev:i386 libfdt-dev:i386
  googletest
  python3 python3-pefile
  gdb-multiarch mtools dosfstools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# The armel architecture is only needed to download the device-tree library
# that is linked into the image (see scripts/fetch-libfdt.sh).
$sudo dpkg --add-architecture armel
# The host tests are 32-bit: they link the i386 builds of liblzma and libfdt.
$sudo dpkg --add-architecture i386
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: done"
