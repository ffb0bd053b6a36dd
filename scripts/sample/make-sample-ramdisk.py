#!/usr/bin/env python3
"""Writes SIZE bytes of a fixed pattern as a sample RAM disk.
usage: make-sample-ramdisk.py OUTPUT [SIZE]"""
import sys

size = int(sys.argv[2], 0) if len(sys.argv) > 2 else 3 * 1024 * 1024
block = bytes((i * 7 + 3) & 0xFF for i in range(4096))
with open(sys.argv[1], "wb") as out:
    for offset in range(0, size, len(block)):
        out.write(block[:min(len(block), size - offset)])
