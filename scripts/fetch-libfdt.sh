#!/usr/bin/env bash
# Unpacks Debian's armel build of libfdt (A32, ARMv5TE, -fPIC), the package
# that scripts/packages.txt marks "download", into DEST. It is only
# unpacked, never installed: it would conflict with the i386 libfdt-dev that
# the host tests use.
#
# The package is downloaded once per machine and user, into
# ${XDG_CACHE_HOME:-~/.cache}/zorun (without either, beside DEST), and
# checked against the SHA-256 that apt's package lists give for it before
# every use: a cached file that is damaged, or of a version apt no longer
# offers, is downloaded again.
set -euo pipefail
dest=${1:?usage: fetch-libfdt.sh DEST}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$dest/usr/lib/arm-linux-gnueabi/libfdt.a" ]; then
  exit 0
fi
fail() {
  echo "fetch-libfdt: $*" >&2
  exit 1
}
package=$(awk '$1 ~ /^libfdt-dev:/ && $2 == "download" {print $1}' "$root/scripts/packages.txt")
[ -n "$package" ] || fail "scripts/packages.txt names no libfdt download"
arch=${package##*:}
# Read the list whole before matching: dpkg writes it a line at a time, and
# a "grep -q" that stops at the first match would leave dpkg writing into a
# closed pipe, which pipefail reports as a missing architecture.
foreign=$(dpkg --print-foreign-architectures)
grep -qx "$arch" <<< "$foreign" || fail "architecture $arch is not added: run scripts/setup.sh"

# What apt would download: 'URI' FILE SIZE SHA256:HEX
uri_line=$(apt-get download --print-uris "$package" 2>/dev/null) ||
  fail "apt does not offer $package: run scripts/setup.sh"
read -r _ deb_name _ checksum <<< "$uri_line"
sha256=${checksum#SHA256:}
[ "$sha256" != "$checksum" ] && [ -n "$deb_name" ] ||
  fail "apt gives no SHA-256 for $package: $uri_line"

if [ -n "${XDG_CACHE_HOME:-}" ]; then
  cache=$XDG_CACHE_HOME/zorun
elif [ -n "${HOME:-}" ]; then
  cache=$HOME/.cache/zorun
else
  cache=$(dirname "$dest")
  echo "fetch-libfdt: neither XDG_CACHE_HOME nor HOME is set: the package stays in $cache"
fi
deb=$cache/$deb_name
verified() {
  [ -f "$1" ] && [ "$(sha256sum < "$1" | cut -d' ' -f1)" = "$sha256" ]
}
if verified "$deb"; then
  echo "fetch-libfdt: using $deb (SHA-256 checked)"
else
  [ ! -e "$deb" ] || echo "fetch-libfdt: $deb does not match apt's SHA-256: downloading it again"
  mkdir -p "$cache"
  # Downloaded beside its place and renamed into it, so that builds that
  # fetch at the same time never see a partial file.
  work=$(mktemp -d "$cache/download.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  ( cd "$work" && apt-get download -q "$package" 2>&1 | grep -v 'unsandboxed' || true )
  verified "$work/$deb_name" || fail "could not download $package (or it does not match apt's SHA-256)"
  mv -f "$work/$deb_name" "$deb"
  echo "fetch-libfdt: downloaded $deb_name into $cache"
fi
mkdir -p "$dest"
dpkg-deb -x "$deb" "$dest"
echo "fetch-libfdt: unpacked $deb_name into $dest"
