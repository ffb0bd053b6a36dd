#!/usr/bin/env python3
"""Writes a synthetic arm64 kernel Image: the 64-byte arm64 boot header
(branch instruction, text offset, image size, flags, "ARM\\x64" magic) in
front of SIZE bytes of filler. Enough for a boot loader to place and enter;
it is not a kernel.

usage: make-sample-kernel.py OUTPUT [SIZE] [TEXT_OFFSET]
"""
import struct
import sys

out = sys.argv[1]
size = int(sys.argv[2], 0) if len(sys.argv) > 2 else 2 * 1024 * 1024
text_offset = int(sys.argv[3], 0) if len(sys.argv) > 3 else 0x80000
body_size = max(size, 64)
# code0: "b #64" past the header; flags: little-endian, 4K pages, anywhere.
header = struct.pack("<IIQQQQQQII", 0x14000010, 0, text_offset, body_size + 0x10000, 0xA, 0, 0, 0,
                     0x644D5241, 0)
body = bytes((i * 131 + 7) & 0xFF for i in range(4096))
with open(out, "wb") as f:
    f.write(header)
    remaining = body_size - len(header)
    while remaining > 0:
        chunk = body[:min(remaining, len(body))]
        f.write(chunk)
        remaining -= len(chunk)
