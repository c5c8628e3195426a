#!/bin/bash
# make_payload.sh DATA OUT: DATA packed as the image packs its payload,
# then the unpacked size and the CRC-32 of DATA (little-endian words).
set -euo pipefail
xz -c --check=crc32 --arm --lzma2=preset=9e,pb=2 "$1" > "$2"
/usr/bin/python3 -c '
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "ab").write(struct.pack("<II", len(data), zlib.crc32(data)))
' "$1" "$2"
