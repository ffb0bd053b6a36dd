#!/usr/bin/env python3
"""Checks an AArch64 UEFI image: PE32+ magic, machine 0xAA64, the expected
subsystem, no import directory, a base relocation directory whose every
entry lies inside the image and whose every relocated pointer points inside
the image, and an entry point inside .text. With --elf, also lists the
undefined symbols of the ELF link (there must be none).

The image is read twice: by the parser here (which shares its reading of
the format with scripts/elf2pe.py, the converter that wrote it) and by
llvm-readobj, a parser the project did not write. The same rules apply to
what llvm-readobj reports, and the two readings must agree on the header
fields, the sections and every base relocation.

usage: check-pe.py IMAGE.efi app|driver [--elf IMAGE.elf --nm NM]
"""
import re
import shutil
import struct
import subprocess
import sys

SUBSYSTEMS = {"app": 10, "driver": 11}


def check(path, subsystem):
    """(problems, facts): facts is what the image says, for the comparison."""
    data = open(path, "rb").read()
    problems = []
    facts = {}
    if data[:2] != b"MZ":
        return ["no MZ header"], None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return ["no PE signature"], None
    machine, sections, _, _, _, opt_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    entry = struct.unpack_from("<I", data, opt + 16)[0]
    image_base = struct.unpack_from("<Q", data, opt + 24)[0]
    image_size = struct.unpack_from("<I", data, opt + 56)[0]
    sub = struct.unpack_from("<H", data, opt + 68)[0]
    count = struct.unpack_from("<I", data, opt + 108)[0]
    directories = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(count)]
    facts.update(machine=machine, magic=magic, subsystem=sub, entry=entry, image_base=image_base, image_size=image_size,
                 imports=directories[1] if count > 1 else (0, 0), sections={}, relocations=set())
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
        facts["sections"][name.rstrip(b"\0").decode()] = (rva, vsize)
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
        return problems, facts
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
            facts["relocations"].add((kind, place))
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
    return problems, facts


RELOCATION_TYPES = {"DIR64": 10, "ABSOLUTE": 0, "HIGHLOW": 3}


def readobj(path):
    """The image as llvm-readobj reads it (the same fields as check())."""
    tool = shutil.which("llvm-readobj") or next((shutil.which("llvm-readobj-%d" % v) for v in range(20, 10, -1)
                                                 if shutil.which("llvm-readobj-%d" % v)), None)
    if tool is None:
        return None, "llvm-readobj is not installed (apt-get install llvm)"
    run = subprocess.run([tool, "--file-headers", "--sections", "--coff-imports", "--coff-basereloc", path],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return None, "llvm-readobj cannot read it: " + run.stderr.strip()
    out = run.stdout

    def field(name):
        found = re.search(r"^\s*%s: (?:\S+ \()?(0x[0-9A-Fa-f]+|\d+)\)?$" % name, out, re.M)
        return int(found.group(1), 0) if found else None

    sections = {}
    for name, vsize, rva in re.findall(r"Name: (\S+) \([0-9A-F ]+\)\n\s*VirtualSize: (0x[0-9A-F]+)\n\s*VirtualAddress: (0x[0-9A-F]+)", out):
        sections[name] = (int(rva, 16), int(vsize, 16))
    relocations = set()
    for kind, place in re.findall(r"Entry \{\n\s*Type: (\w+)\n\s*Address: (0x[0-9A-F]+)", out):
        if kind != "ABSOLUTE":
            relocations.add((RELOCATION_TYPES.get(kind, -1), int(place, 16)))
    return dict(machine=field("Machine"), magic=field("Magic"), subsystem=field("Subsystem"), entry=field("AddressOfEntryPoint"),
                image_base=field("ImageBase"), image_size=field("SizeOfImage"),
                imports=(field("ImportTableRVA"), field("ImportTableSize")), sections=sections, relocations=relocations,
                import_entries=len(re.findall(r"^Import \{", out, re.M))), None


def check_independently(path, subsystem, ours):
    """The project's rules on llvm-readobj's reading, and the agreement of
    the two readings."""
    theirs, why = readobj(path)
    if theirs is None:
        return [why]
    problems = []
    if theirs["machine"] != 0xAA64:
        problems.append("llvm-readobj: machine %s, not 0xAA64" % theirs["machine"])
    if theirs["magic"] != 0x20B:
        problems.append("llvm-readobj: not PE32+")
    if theirs["subsystem"] != SUBSYSTEMS[subsystem]:
        problems.append("llvm-readobj: subsystem %s, not %d" % (theirs["subsystem"], SUBSYSTEMS[subsystem]))
    if theirs["imports"] != (0, 0) or theirs["import_entries"]:
        problems.append("llvm-readobj: import directory present")
    text = theirs["sections"].get(".text")
    if text is None or theirs["entry"] is None or not text[0] <= theirs["entry"] < text[0] + text[1]:
        problems.append("llvm-readobj: entry point not inside .text")
    if not theirs["relocations"]:
        problems.append("llvm-readobj: no base relocation")
    if any(kind != 10 for kind, _ in theirs["relocations"]):
        problems.append("llvm-readobj: a base relocation that is not DIR64")
    if ours is not None:
        for key in ("machine", "magic", "subsystem", "entry", "image_base", "image_size", "sections"):
            if ours[key] != theirs[key]:
                problems.append("the readings disagree on %s: here %r, llvm-readobj %r" % (key, ours[key], theirs[key]))
        if ours["relocations"] != theirs["relocations"]:
            only_here = sorted(ours["relocations"] - theirs["relocations"])[:4]
            only_there = sorted(theirs["relocations"] - ours["relocations"])[:4]
            problems.append("the readings disagree on the base relocations (only here %s, only llvm-readobj %s)" % (only_here, only_there))
    return problems


def main():
    args = sys.argv[1:]
    if len(args) < 2 or args[1] not in SUBSYSTEMS:
        print(__doc__)
        return 2
    problems, facts = check(args[0], args[1])
    problems += check_independently(args[0], args[1], facts)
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
        print("%s: PE32+ AArch64 %s image, relocatable, no imports (llvm-readobj agrees)" % (args[0], args[1]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
