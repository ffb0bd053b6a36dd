#!/usr/bin/env python3
"""scripts/check-pe.py refuses damaged copies of a good image: each fault
is reported (by its own parser, by llvm-readobj's reading, or both).

usage: check-pe-faults.py CHECK_PE IMAGE.efi
"""
import os
import struct
import subprocess
import sys
import tempfile


def main():
    checker, image = sys.argv[1], sys.argv[2]
    good = open(image, "rb").read()
    pe = struct.unpack_from("<I", good, 0x3C)[0]
    opt = pe + 24
    reloc_rva = struct.unpack_from("<I", good, opt + 112 + 8 * 5)[0]

    def file_offset(rva):
        sections, opt_size = struct.unpack_from("<H", good, pe + 6)[0], struct.unpack_from("<H", good, pe + 20)[0]
        for index in range(sections):
            _, vsize, srva, rawsize, rawptr = struct.unpack_from("<8sIIII", good, opt + opt_size + 40 * index)
            if srva <= rva < srva + rawsize:
                return rawptr + rva - srva
        raise SystemExit("no section holds RVA 0x%x" % rva)

    first_entry = file_offset(reloc_rva) + 8

    def patch(offset, fmt, value):
        data = bytearray(good)
        struct.pack_into(fmt, data, offset, value)
        return bytes(data)

    faults = {
        "subsystem 10, not 11": patch(opt + 68, "<H", 10),
        "machine 0x8664": patch(pe + 4, "<H", 0x8664),
        "import directory present": patch(opt + 112 + 8, "<I", 0x1000),
        "relocation type 3": patch(first_entry, "<H", (3 << 12) | (struct.unpack_from("<H", good, first_entry)[0] & 0xFFF)),
        "entry point": patch(opt + 16, "<I", 0x10),
    }
    failed = False
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "damaged.efi")
        for expected, data in faults.items():
            open(path, "wb").write(data)
            run = subprocess.run([sys.executable, checker, path, "driver"], capture_output=True, text=True)
            if run.returncode == 0 or expected not in run.stdout:
                print("not refused for '%s' (exit %d):\n%s" % (expected, run.returncode, run.stdout))
                failed = True
        open(path, "wb").write(good)
        run = subprocess.run([sys.executable, checker, path, "driver"], capture_output=True, text=True)
        if run.returncode != 0 or "llvm-readobj agrees" not in run.stdout:
            print("the good image is refused:\n" + run.stdout)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
