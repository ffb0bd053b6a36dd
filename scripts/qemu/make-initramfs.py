#!/usr/bin/env python3
"""Writes a gzip-compressed newc cpio archive holding /init (the given
static binary), /proc, /dev and the /dev/console node.

usage: make-initramfs.py INIT OUTPUT.cpio.gz
"""
import gzip
import sys


def entry(name, mode, data=b"", rdev=(0, 0), ino=[100]):
    ino[0] += 1
    fields = [ino[0], mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    header = b"070701" + b"".join(b"%08X" % f for f in fields)
    out = header + name.encode() + b"\0"
    out += b"\0" * (-len(out) % 4)
    out += data + b"\0" * (-len(data) % 4)
    return out


def main():
    init = open(sys.argv[1], "rb").read()
    archive = b"".join([
        entry("dev", 0o40755),
        entry("dev/console", 0o20600, rdev=(5, 1)),
        entry("proc", 0o40755),
        entry("init", 0o100755, init),
        entry("TRAILER!!!", 0),
    ])
    archive += b"\0" * (-len(archive) % 512)
    with open(sys.argv[2], "wb") as out:
        out.write(gzip.compress(archive, mtime=0))


if __name__ == "__main__":
    main()
