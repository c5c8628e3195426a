#!/usr/bin/env bash
# Downloads Debian's armel build of libfdt (A32, ARMv5TE, -fPIC), the
# package that scripts/packages.txt marks "download", and unpacks it into
# DEST. It is only unpacked, never installed: it would conflict with the
# i386 libfdt-dev that the host tests use.
set -euo pipefail
dest=${1:?usage: fetch-libfdt.sh DEST}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$dest/usr/lib/arm-linux-gnueabi/libfdt.a" ]; then
  exit 0
fi
package=$(awk '$1 ~ /^libfdt-dev:/ && $2 == "download" {print $1}' "$root/scripts/packages.txt")
[ -n "$package" ] || { echo "fetch-libfdt: scripts/packages.txt names no libfdt download" >&2; exit 1; }
arch=${package##*:}
# Read the list whole before matching: dpkg writes it a line at a time, and
# a "grep -q" that stops at the first match would leave dpkg writing into a
# closed pipe, which pipefail reports as a missing architecture.
foreign=$(dpkg --print-foreign-architectures)
if ! grep -qx "$arch" <<< "$foreign"; then
  echo "fetch-libfdt: architecture $arch is not added: run scripts/setup.sh" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
( cd "$work" && apt-get download -q "$package" 2>&1 | grep -v 'unsandboxed' || true )
debs=("$work"/libfdt-dev_*_"$arch".deb)
deb=${debs[0]}
if [ ! -f "$deb" ]; then
  echo "fetch-libfdt: could not download $package" >&2
  exit 1
fi
mkdir -p "$dest"
dpkg-deb -x "$deb" "$dest"
echo "fetch-libfdt: unpacked $(basename "$deb") into $dest"
