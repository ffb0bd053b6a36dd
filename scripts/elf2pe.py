#!/usr/bin/env python3
"""Converts a position-independent AArch64 ELF image (linked with
cmake/efi-image.ld) into a PE32+ UEFI image.

The ELF holds two loadable output sections, .text (code and read-only data)
and .data (data, GOT and zero-filled data), and the dynamic relocations in
.rela.dyn. Every dynamic relocation must be R_AARCH64_RELATIVE: each becomes
a PE base relocation of type DIR64 after the addend is written into its
place, so the firmware's loader rebases the image exactly as the dynamic
loader would have. Anything else (an import, a symbol reference) is an
error: the images link against nothing at run time.
"""
import struct
import sys

R_AARCH64_NONE = 0
R_AARCH64_RELATIVE = 1027
SHF_ALLOC = 0x2
SHT_NOBITS = 8

SUBSYSTEMS = {"app": 10, "driver": 11, "runtime": 12}
SECTION_ALIGN = 0x1000
FILE_ALIGN = 0x200


def align(value, boundary):
    return (value + boundary - 1) & ~(boundary - 1)


def fail(message):
    sys.stderr.write("elf2pe: %s\n" % message)
    sys.exit(1)


def read_elf(data):
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail("not a little-endian ELF64 file")
    (e_type, e_machine, _v, e_entry, _phoff, e_shoff, _flags, _ehsize, _phentsize,
     _phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
    if e_machine != 183:
        fail("not an AArch64 ELF file")
    sections = []
    for index in range(e_shnum):
        fields = struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + index * e_shentsize)
        sections.append(dict(zip(
            ("name", "type", "flags", "addr", "offset", "size", "link", "info", "align", "entsize"), fields)))
    names = sections[e_shstrndx]
    for section in sections:
        start = names["offset"] + section["name"]
        section["name"] = data[start:data.index(b"\0", start)].decode()
    return e_entry, {s["name"]: s for s in sections}, sections


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in SUBSYSTEMS:
        fail("usage: elf2pe.py INPUT.elf OUTPUT.efi app|driver|runtime")
    data = open(sys.argv[1], "rb").read()
    entry, by_name, sections = read_elf(data)

    text, dat = by_name.get(".text"), by_name.get(".data")
    if text is None or dat is None:
        fail("the image needs a .text and a .data section")
    allowed = {".text", ".data", ".dynamic", ".rela.dyn", ".dynsym", ".dynstr", ".hash", ".gnu.hash"}
    for section in sections:
        if section["flags"] & SHF_ALLOC and section["size"] and section["name"] not in allowed:
            fail("unexpected loadable section %s (the linker script must place it)" % section["name"])
    if text["addr"] % SECTION_ALIGN or dat["addr"] % SECTION_ALIGN or dat["addr"] < text["addr"] + text["size"]:
        fail("sections are not laid out as the linker script places them")
    if not text["addr"] <= entry < text["addr"] + text["size"]:
        fail("entry point 0x%x is outside .text" % entry)

    # The memory image from the start of .text to the end of .data.
    base = text["addr"]
    end = dat["addr"] + dat["size"]
    image = bytearray(end - base)
    for section in (text, dat):
        if section["type"] != SHT_NOBITS:
            image[section["addr"] - base:section["addr"] - base + section["size"]] = \
                data[section["offset"]:section["offset"] + section["size"]]

    # Dynamic relocations become DIR64 base relocations.
    places = []
    rela = by_name.get(".rela.dyn")
    if rela is not None:
        for offset in range(rela["offset"], rela["offset"] + rela["size"], 24):
            r_offset, r_info, r_addend = struct.unpack_from("<QQq", data, offset)
            kind = r_info & 0xFFFFFFFF
            if kind == R_AARCH64_NONE:
                continue
            if kind != R_AARCH64_RELATIVE or (r_info >> 32) != 0:
                fail("relocation of type %d at 0x%x refers to a symbol: the image would import it" % (kind, r_offset))
            if not (base <= r_offset and r_offset + 8 <= end) or r_offset % 8:
                fail("relocation at 0x%x is outside the image or unaligned" % r_offset)
            if not 0 <= r_addend < align(end, SECTION_ALIGN):
                fail("relocation at 0x%x points outside the image" % r_offset)
            struct.pack_into("<Q", image, r_offset - base, r_addend)
            places.append(r_offset)
    places.sort()

    blocks = bytearray()
    page_index = 0
    while page_index < len(places):
        page = places[page_index] & ~0xFFF
        entries = []
        while page_index < len(places) and places[page_index] & ~0xFFF == page:
            entries.append((10 << 12) | (places[page_index] & 0xFFF))
            page_index += 1
        if len(entries) % 2:
            entries.append(0)  # IMAGE_REL_BASED_ABSOLUTE pads the block to 4 bytes
        blocks += struct.pack("<II", page, 8 + 2 * len(entries))
        blocks += struct.pack("<%dH" % len(entries), *entries)
    if not blocks:
        blocks = struct.pack("<IIHH", 0, 12, 0, 0)  # a directory that relocates nothing

    text_size = dat["addr"] - text["addr"]
    data_size = dat["size"]
    reloc_rva = align(end, SECTION_ALIGN)
    image_size = align(reloc_rva + len(blocks), SECTION_ALIGN)

    header_size = align(0x40 + 4 + 20 + 240 + 3 * 40, FILE_ALIGN)
    if header_size > base:
        fail(".text must start at or above 0x%x" % header_size)
    raw = []
    pointer = header_size
    for size in (text_size, data_size, len(blocks)):
        raw.append((pointer, align(size, FILE_ALIGN)))
        pointer += align(size, FILE_ALIGN)

    out = bytearray(pointer)
    struct.pack_into("<2s58xI", out, 0, b"MZ", 0x40)
    coff = 0x44
    out[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", out, coff, 0xAA64, 3, 0, 0, 0, 240, 0x0226)
    opt = coff + 20
    struct.pack_into("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", out, opt,
                     0x20B, 2, 40,
                     align(text_size, FILE_ALIGN), align(data_size, FILE_ALIGN) + align(len(blocks), FILE_ALIGN), 0,
                     entry, text["addr"], 0,
                     SECTION_ALIGN, FILE_ALIGN, 0, 0, 0, 0, 0, 0, 0,
                     image_size, header_size, 0, SUBSYSTEMS[sys.argv[3]], 0,
                     0x10000, 0x10000, 0x10000, 0, 0, 16)
    directories = opt + 112
    struct.pack_into("<II", out, directories + 5 * 8, reloc_rva, len(blocks))
    table = directories + 16 * 8
    layout = [(b".text", text_size, text["addr"], 0x60000020),
              (b".data", data_size, dat["addr"], 0xC0000040),
              (b".reloc", len(blocks), reloc_rva, 0x42000040)]
    for index, (name, size, rva, flags) in enumerate(layout):
        struct.pack_into("<8sIIIIIIHHI", out, table + index * 40, name, size, rva,
                         raw[index][1], raw[index][0], 0, 0, 0, 0, flags)
    out[raw[0][0]:raw[0][0] + text_size] = image[0:text_size]
    out[raw[1][0]:raw[1][0] + data_size] = image[text_size:text_size + data_size]
    out[raw[2][0]:raw[2][0] + len(blocks)] = blocks
    open(sys.argv[2], "wb").write(out)


if __name__ == "__main__":
    main()
