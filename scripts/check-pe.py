#!/usr/bin/env python3
"""Checks an AArch64 UEFI image: PE32+ magic, machine 0xAA64, the expected
subsystem, no import directory, a base relocation directory whose every
entry lies inside the image and whose every relocated pointer points inside
the image, and an entry point inside .text. With --elf, also lists the
undefined symbols of the ELF link (there must be none).

usage: check-pe.py IMAGE.efi app|driver [--elf IMAGE.elf --nm NM]
"""
import struct
import subprocess
import sys

SUBSYSTEMS = {"app": 10, "driver": 11}


def check(path, subsystem):
    data = open(path, "rb").read()
    problems = []
    if data[:2] != b"MZ":
        return ["no MZ header"]
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return ["no PE signature"]
    machine, sections, _, _, _, opt_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    entry = struct.unpack_from("<I", data, opt + 16)[0]
    image_base = struct.unpack_from("<Q", data, opt + 24)[0]
    image_size = struct.unpack_from("<I", data, opt + 56)[0]
    sub = struct.unpack_from("<H", data, opt + 68)[0]
    count = struct.unpack_from("<I", data, opt + 108)[0]
    directories = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(count)]
    if machine != 0xAA64:
        problems.append("machine 0x%x, not 0xAA64" % machine)
    if magic != 0x20B:
        problems.append("magic 0x%x, not PE32+" % magic)
    if sub != SUBSYSTEMS[subsystem]:
        problems.append("subsystem %d, not %d" % (sub, SUBSYSTEMS[subsystem]))
    if characteristics & 0x1:
        problems.append("relocations stripped")
    if count > 1 and directories[1] != (0, 0):
        problems.append("import directory present")
    table = opt + opt_size
    layout = {}
    for index in range(sections):
        name, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * index)
        layout[name.rstrip(b"\0").decode()] = (rva, vsize, rawptr, rawsize)
    text = layout.get(".text")
    if text is None or not text[0] <= entry < text[0] + text[1]:
        problems.append("entry point 0x%x not inside .text" % entry)

    def read_rva(rva, size):
        for srva, vsize, rawptr, rawsize in layout.values():
            if srva <= rva and rva + size <= srva + max(vsize, rawsize):
                offset = rawptr + rva - srva
                return data[offset:offset + size] if rva + size <= srva + rawsize else b"\0" * size
        return None

    if count <= 5 or directories[5][1] == 0:
        problems.append("no base relocation directory")
        return problems
    rva, size = directories[5]
    blocks = read_rva(rva, size)
    fixups = 0
    offset = 0
    while blocks is not None and offset + 8 <= size:
        page, block = struct.unpack_from("<II", blocks, offset)
        if block < 8 or offset + block > size:
            problems.append("malformed relocation block at 0x%x" % (rva + offset))
            break
        for index in range((block - 8) // 2):
            word = struct.unpack_from("<H", blocks, offset + 8 + 2 * index)[0]
            kind, place = word >> 12, page + (word & 0xFFF)
            if kind == 0:
                continue
            if kind != 10:
                problems.append("relocation type %d at 0x%x" % (kind, place))
                continue
            value = read_rva(place, 8)
            if value is None:
                problems.append("relocation at 0x%x outside the image" % place)
                continue
            target = struct.unpack("<Q", value)[0] - image_base
            if not 0 <= target < image_size:
                problems.append("pointer at 0x%x leads outside the image (0x%x)" % (place, target))
            fixups += 1
        offset += block
    if fixups == 0:
        problems.append("no relocation to apply")
    return problems


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[1] not in SUBSYSTEMS:
        print(__doc__)
        return 2
    problems = check(args[0], args[1])
    if "--elf" in args:
        elf = args[args.index("--elf") + 1]
        nm = args[args.index("--nm") + 1] if "--nm" in args else "aarch64-linux-gnu-nm"
        undefined = subprocess.run([nm, "-u", elf], capture_output=True, text=True, check=True).stdout.split()
        print("undefined symbols of %s: %s" % (elf, " ".join(undefined) if undefined else "none"))
        if undefined:
            problems.append("undefined symbols: " + " ".join(undefined))
    for problem in problems:
        print("%s: %s" % (args[0], problem))
    if not problems:
        print("%s: PE32+ AArch64 %s image, relocatable, no imports" % (args[0], args[1]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
