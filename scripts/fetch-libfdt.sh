#!/usr/bin/env bash
# Downloads Debian's armel build of libfdt (A32, ARMv5TE, -fPIC) and unpacks it
# into DEST. It is only unpacked, never installed: it would conflict with the
# host's libfdt-dev, which the host tests use.
set -euo pipefail
dest=${1:?usage: fetch-libfdt.sh DEST}
if [ -f "$dest/usr/lib/arm-linux-gnueabi/libfdt.a" ]; then
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx armel; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo dpkg --add-architecture armel
  $sudo apt-get update -qq
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
( cd "$work" && apt-get download -q libfdt-dev:armel 2>&1 | grep -v 'unsandboxed' || true )
deb=$(ls "$work"/libfdt-dev_*_armel.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
  echo "fetch-libfdt: could not download libfdt-dev:armel" >&2
  exit 1
fi
mkdir -p "$dest"
dpkg-deb -x "$deb" "$dest"
echo "fetch-libfdt: unpacked $(basename "$deb") into $dest"
