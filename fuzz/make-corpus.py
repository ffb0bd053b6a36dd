#!/usr/bin/env python3
"""Writes small valid seed inputs for the fuzz targets into OUT/<target>/.

usage: fuzz/make-corpus.py OUT
"""
import os
import struct
import subprocess
import sys
import tempfile


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ip(proto, payload, frag=0, ident=7, src=(10, 0, 0, 9), dst=(10, 0, 0, 2), options=b""):
    hl = 20 + len(options)
    head = struct.pack("!BBHHHBBH4B4B", 0x40 | hl // 4, 0, hl + len(payload), ident, frag, 64, proto, 0, *src, *dst)
    head += options
    head = head[:10] + struct.pack("!H", csum(head)) + head[12:]
    return head + payload


def icmp(kind, code, rest, data=b""):
    msg = struct.pack("!BBHI", kind, code, 0, rest) + data
    return msg[:2] + struct.pack("!H", csum(msg)) + msg[4:]


def igmp(kind, resp, group):
    msg = struct.pack("!BBH4B", kind, resp, 0, *group)
    return msg[:2] + struct.pack("!H", csum(msg)) + msg[4:]


def rec(control, datagram):
    return struct.pack("!BH", control, len(datagram)) + datagram


def ipv4_seeds():
    udp = struct.pack("!HHHH", 1000, 2000, 16, 0) + b"payload!"
    body = bytes(range(200))
    yield "udp", rec(1 | 8, ip(17, udp))
    yield "echo", rec(1 | 8, ip(1, icmp(8, 0, 0x00010001, b"ping")))
    yield "unreach", rec(1 | 8, ip(1, icmp(3, 3, 0, ip(17, udp, src=(10, 0, 0, 2), dst=(10, 0, 0, 9))[:28])))
    yield "igmp", rec(1 | 16 | 4, ip(2, igmp(0x11, 100, (0, 0, 0, 0)), dst=(224, 0, 0, 1)))
    yield "report", rec(1 | 16, ip(2, igmp(0x16, 0, (224, 0, 0, 1)), dst=(224, 0, 0, 1)))
    yield "frags", (rec(1 | 8, ip(17, body[:64], frag=0x2000)) + rec(1 | 8, ip(17, body[64:128], frag=0x2000 | 8))
                    + rec(1 | 8 | 4, ip(17, body[128:], frag=16)))
    yield "overlap", (rec(1 | 8, ip(17, body[:96], frag=0x2000 | 4)) + rec(1 | 8, ip(17, body[:64], frag=0x2000))
                      + rec(1 | 8, ip(17, body[:40], frag=12)))
    yield "options", rec(1 | 8, ip(17, udp, options=b"\x94\x04\0\0"))
    piece = lambda off, data, more: rec(0x20 | (0x40 if more else 0), struct.pack("!H", off) + data)
    yield "pieces", piece(2, body[16:48], True) + piece(0, body[:24], True) + piece(6, body[48:80], False)
    yield "pieces-gap", piece(0, body[:16], True) + piece(4, body[32:64], False) + rec(4, b"")
    yield "bcast", rec(1 | 2, ip(17, udp, dst=(255, 255, 255, 255)))


def cmdline_seeds():
    def words(*ws):
        return b"".join(w.encode("utf-16-le") + b"\0\0" for w in ws)[:-2]
    yield "plain", b"\x00\x00" + words("cmd", "-f", "-v", "value", "pos", "-t", "12:30", "-d", "a", "b", "-m", "x", "y")
    yield "custom", b"\x03\x02\x01\x03" + words("-x", "-p", "cmd", "-x", "1", "-pabc", "-5", "-b")
    yield "start", b"\x01\x00" + words("cmd", "-sprefix", "--long", "v", "-", "-q")


def vesperine_seeds():
    for name, text in (("full", ' -f "Fv(1234)/kernel" -i initrd -c "console=ttyAMA0 root=/dev/vda ^"q^""'),
                       ("atag", " -a 1234 -f k -c x"), ("dtb", " -d fdt.dtb -f kernel")):
        yield name, b"\x00" + text.encode("utf-16-le") + b"\0\0"
        yield name + "-tokens", b"\x01" + text.encode("utf-16-le")


def dtb(source):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.dtb")
        subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", path, "-"], input=source.encode(), check=True,
                       stderr=subprocess.DEVNULL)
        return open(path, "rb").read()


def fdt_seeds():
    board = """/dts-v1/;
/ { #address-cells = <2>; #size-cells = <2>;
  chosen { bootargs = "old"; };
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x10000000>; };
  cpus { #address-cells = <2>; #size-cells = <0>;
    cpu@0 { device_type = "cpu"; reg = <0 0>; enable-method = "spin-table"; }; }; };
"""
    trees = {"board": dtb(board), "empty": dtb("/dts-v1/;\n/ { };\n"),
             "reserve": dtb("/dts-v1/;\n/memreserve/ 0x48000000 0x1000;\n/ { chosen { }; };\n")}
    for name, blob in trees.items():
        for flags in (0, 3, 6, 9):
            yield "%s-%d" % (name, flags), bytes([flags, 4]) + blob


def link_seeds():
    def arp(op, smac, sip, tip):
        return struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, op, smac, bytes(sip), bytes(6), bytes(tip))
    peer = bytes([2, 0, 0, 0, 0, 9])
    yield "request", rec(1 | 2, arp(1, peer, (10, 0, 0, 9), (10, 0, 0, 2)))
    yield "reply", rec(1 | 8, arp(2, bytes([2, 0, 0, 0, 0, 0x4D]), (10, 0, 0, 77), (10, 0, 0, 2)))
    nic = bytes([2, 0, 0, 0, 0, 1])
    yield "ipv4", rec(0, nic + peer + b"\x08\x00" + ip(17, b"12345678"))


def dhcp_message(options):
    head = struct.pack("!BBBBIHH4s4s4s4s16s64s128s", 2, 1, 6, 0, 0x1234, 0, 0, bytes(4), bytes([10, 0, 0, 2]),
                       bytes([10, 0, 0, 1]), bytes(4), bytes([2, 0, 0, 0, 0, 1]) + bytes(10), b"", b"")
    return head + b"\x63\x82\x53\x63" + options


def dhcp_seeds():
    offer = bytes([53, 1, 2, 54, 4, 10, 0, 0, 1, 51, 4, 0, 0, 14, 16, 1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 1, 255])
    yield "offer", bytes([16, 51, 12, 3]) + dhcp_message(offer)
    yield "overload", bytes([4, 3, 67, 0]) + dhcp_message(bytes([53, 1, 5, 52, 1, 3, 255]))


def dhcp_client_seeds():
    def reply(kind):
        m = bytearray(dhcp_message(bytes([53, 1, kind, 54, 4, 10, 0, 0, 1, 51, 4, 0, 0, 0, 120, 58, 4, 0, 0, 0, 60,
                                          1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 1, 6, 4, 10, 0, 0, 1, 255])))
        m[16:20] = bytes([10, 0, 0, 100])
        return bytes(m)
    yield "bind", rec(1 | 2, reply(2)) + rec(1 | 2 | 4, reply(5))
    yield "renew", rec(1 | 2, reply(2)) + rec(1 | 2, reply(5)) + rec(1 | 8, reply(5)) + rec(1 | 8, reply(6))
    yield "nak", rec(1 | 2, reply(2)) + rec(1 | 2, reply(6))


def bootfile_seeds():
    def image(kernel, ramdisk, page=2048):
        head = b"ANDROID!" + struct.pack("<8I", kernel, 0x40080000, ramdisk, 0x42000000, 0, 0, 0x40000100, page)
        head += bytes(8) + b"product".ljust(16, b"\0") + b"console=ttyAMA0".ljust(512, b"\0") + bytes(32)
        body = bytearray(kernel)
        if kernel > 308:
            struct.pack_into("<II", body, 300, kernel // 2, 0)
        pad = lambda b: bytes(b).ljust((len(b) + page - 1) // page * page, b"\0")
        return pad(head) + pad(body) + pad(bytes(range(256)) * (ramdisk // 256) + bytes(ramdisk % 256))
    optional = "root=/dev/ram".encode("utf-16-le")
    yield "android", bytes([2, len(optional)]) + optional + image(4096, 300)
    yield "android-any", bytes([6, 0]) + image(1024, 0)
    option = struct.pack("<IH", 1, 4) + "Boot".encode("utf-16-le") + b"\0\0" + bytes([0x7F, 0xFF, 4, 0]) + b"xy"
    yield "option", bytes([1, 0]) + option


def partition_seeds():
    blocks = 80
    disk = bytearray(blocks * 512)
    # Protective MBR, then a GPT with 4 entries of 128 bytes at block 2 and
    # its backup at the end; the target puts the checksums right (flags 2|4).
    disk[446:462] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, 0xEE, 0, 0, 0, 1, blocks - 1)
    disk[510:512] = b"\x55\xAA"
    def header(lba, alt, entries):
        return struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, lba, alt, 34, blocks - 34,
                           bytes(range(16)), entries, 4, 128, 0)
    entry = struct.pack("<16s16sQQQ72s", bytes([0xAF] * 16), bytes(range(16, 32)), 40, 60, 0,
                        "part".encode("utf-16-le"))
    disk[512:512 + 92] = header(1, blocks - 1, 2)
    disk[1024:1024 + 128] = entry
    disk[(blocks - 2) * 512:(blocks - 2) * 512 + 128] = entry
    disk[(blocks - 1) * 512:(blocks - 1) * 512 + 92] = header(blocks - 1, 1, blocks - 2)
    yield "gpt", bytes([6]) + bytes(disk)
    mbr = bytearray(64 * 512)
    mbr[446:462] = struct.pack("<BBBBBBBBII", 0x80, 0, 2, 0, 0x83, 0, 0, 0, 8, 16)
    mbr[462:478] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, 0x05, 0, 0, 0, 30, 30)
    mbr[510:512] = b"\x55\xAA"
    mbr[30 * 512 + 446:30 * 512 + 462] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, 0x83, 0, 0, 0, 2, 10)
    mbr[30 * 512 + 510:30 * 512 + 512] = b"\x55\xAA"
    yield "mbr", bytes([0]) + bytes(mbr)


def hii_seeds():
    lang = b"en-US\0"
    blocks = b"\x14" + "Hello".encode("utf-16-le") + b"\0\0" + b"\x14" + "World".encode("utf-16-le") + b"\0\0" + b"\x00"
    head_size = 4 + 4 + 4 + 32 + 2 + len(lang)
    body = struct.pack("<II", head_size, head_size) + bytes(32) + struct.pack("<H", 1) + lang + blocks
    package = struct.pack("<I", (len(body) + 4) | (0x04 << 24)) + body
    end = struct.pack("<I", 4 | (0xDF << 24))
    plist = bytes(range(16)) + struct.pack("<I", 20 + len(package) + len(end)) + package + end
    yield "strings", bytes([0, 0]) + plist
    header = "GUID=00112233445566778899aabbccddeeff&NAME=0041&PATH=7fff0400"
    yield "to-block", bytes([1, 8]) + (header + "&OFFSET=0&WIDTH=4&VALUE=12345678&OFFSET=4&WIDTH=2&VALUE=ab").encode("utf-16-le")
    # IFR (mode 3): a form set with one form, a text, a numeric question
    # without storage and a checkbox in a buffer store, each scope closed.
    def op(code, body, scope=False):
        return bytes([code, (len(body) + 2) | (0x80 if scope else 0)]) + body
    end = op(0x29, b"")
    guid = bytes(range(16))
    store = op(0x24, guid + struct.pack("<HH", 1, 4) + b"Cfg\0")  # EFI_IFR_VARSTORE: guid, id, size, name
    question = lambda qid, store_id, offset: struct.pack("<HHHHHB", 1, 2, qid, store_id, offset, 0)
    numeric = op(0x07, question(1, 0, 0) + bytes([0x00]) + bytes([0, 100, 1]), scope=True) + end
    checkbox = op(0x06, question(2, 1, 0) + bytes([0]), scope=True) + end
    text = op(0x03, struct.pack("<HHH", 1, 2, 0))
    form = op(0x01, struct.pack("<HH", 1, 1), scope=True) + text + numeric + checkbox + end
    formset = op(0x0E, guid + struct.pack("<HHB", 1, 2, 0), scope=True) + store + form + end
    yield "forms", bytes([3, 0x19]) + formset
    yield "forms-numeric", bytes([3, 0x09]) + formset
    yield "to-config", bytes([2, 0]) + (header + "&OFFSET=0&WIDTH=4&OFFSET=2&WIDTH=3").encode("utf-16-le") + b"\0\0" + bytes(range(8))


def ip4config_seeds():
    items = [(1, struct.pack("<I", 0)), (2, bytes([10, 0, 0, 2, 255, 255, 255, 0])), (3, bytes([10, 0, 0, 1])),
             (4, bytes([10, 0, 0, 53, 8, 8, 8, 8]))]
    offset = 4 + 12 * len(items)
    entries, data = b"", b""
    for kind, value in items:
        entries += struct.pack("<HHII", offset + len(data), 0, len(value), kind)
        data += value
    record = struct.pack("<HH", 0, len(items)) + entries + data
    yield "static", bytes([1]) + record
    yield "dhcp", bytes([1]) + struct.pack("<HHHHII", 0, 1, 16, 0, 4, 1) + struct.pack("<I", 1)


def varstore_seeds():
    # [store file][flags]: FuzzedDataProvider takes the flags byte from the
    # end (bit 0 fixes the CRC, bit 3: a text for the name and GUID parsers
    # comes first, up to a backslash and one more byte); see
    # fuzz/varstore/FuzzVarStore.cpp.
    def store(records):
        body = b"HVARSTO1" + struct.pack("<I", len(records))
        for guid, attributes, name, data in records:
            text = name.encode("utf-16-le")
            body += guid + struct.pack("<III", attributes, len(name), len(data)) + text + data
        return body + b"\0\0\0\0"
    ip4 = bytes.fromhex("d16e445b0be3aa4f871a3654eca36080")
    record = next(d for n, d in ip4config_seeds() if n == "static")[1:]
    yield "ip4-record", store([(ip4, 3, "0251524C0001", record)]) + b"\x01"
    yield "two", store([(bytes(range(16)), 7, "Boot0001", b"\x01\x00"), (ip4, 3, "Lang", b"en")]) + b"\x01"
    yield "texts", b"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\\ " + store([]) + b"\x09"
    yield "name", b"Boot0001\\ " + store([]) + b"\x0D"


def devicepath_seeds():
    acpi = bytes([2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0])
    pci = bytes([1, 1, 6, 0, 0, 1])
    mac = bytes([3, 11, 37, 0]) + bytes(range(32)) + b"\x01"
    end = bytes([0x7F, 0xFF, 4, 0])
    yield "mac", b"\x00" + acpi + pci + mac + end
    yield "file", b"\x01" + bytes([4, 4, 14, 0]) + "a.efi".encode("utf-16-le") + b"\0\0" + end


def devicepath_text_seeds():
    for name, text in (("pci-mac", "PciRoot(0x0)/Pci(0x2,0x0)/MAC(020000004E01,0x1)/IPv4(10.0.0.2,UDP,DHCP,0.0.0.0)"),
                       ("file", "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/\\EFI\\BOOT\\Image"),
                       ("hd", "PciRoot(0x0)/Pci(0x1,0x0)/HD(1,GPT,00112233-4455-6677-8899-AABBCCDDEEFF,0x800,0x1000)"),
                       ("uri", "MAC(525400123456,0x1)/IPv4(0.0.0.0)/Uri(http://10.0.0.1/Image)")):
        yield "text-" + name, b"\x01" + text.encode("utf-16-le")
    for name, data in devicepath_seeds():
        yield "bytes-" + name, bytes([data[0] & ~1 | 2]) + data[1:]


def netbuffer_seeds():
    # Byte code: [op % 13][operands]; see fuzz/netbuffer/FuzzNetBuffer.cpp.
    yield "alloc-grow-trim", bytes([0, 64, 5, 0, 40, 0, 5, 0, 8, 1, 6, 0, 4, 0, 7, 0, 2, 20, 8, 0, 10])
    yield "clone-fragment", bytes([0, 100, 5, 0, 90, 0, 2, 0, 4, 0, 10, 30, 16, 3, 1, 8, 10, 0, 1, 0])
    yield "external-list", bytes([9, 3, 20, 30, 40, 8, 0, 9, 2, 5, 6, 0, 0, 12, 2, 0, 3, 1, 4, 16, 0, 10, 2, 3])


def android_image_seeds():
    for name, data in bootfile_seeds():
        if name.startswith("android"):
            yield name, bytes([1, 0]) + data[2 + data[1]:]
    optional = "androidboot.mode=fuzz".encode("utf-16-le")
    image = next(d for n, d in bootfile_seeds() if n == "android")
    yield "android-optional", bytes([3, len(optional)]) + image[2 + image[1]:] + optional


def unpack_seeds():
    import gzip
    image = bytearray(4096)
    image[56:60] = b"ARM\x64"
    packed = gzip.compress(bytes(image), mtime=0)
    yield "gzip", packed
    zboot = bytearray(0x40)
    zboot[0:8] = b"MZ\0\0zimg"
    zboot[8:16] = struct.pack("<II", 0x40, len(packed))
    zboot[24:29] = b"gzip\0"
    yield "zboot", bytes(zboot) + packed
    yield "zstd", b"\x28\xb5\x2f\xfd" + bytes(60)
    yield "cut", packed[:20]


def udp4_seeds():
    ports = lambda src, dst: struct.pack("!HH", src, dst)
    yield "to-port", rec(1, ports(5000, 69) + b"hello")
    yield "raw", rec(0, struct.pack("!HHHH", 5000, 69, 13, 0) + b"hello")
    yield "long-lie", rec(0, struct.pack("!HHHH", 5000, 69, 40, 0) + b"hello")
    yield "bcast-any", rec(1 | 4, ports(68, 3000) + b"x" * 40) + rec(1 | 8, ports(7, 3000) + b"late")
    yield "closed", rec(1, ports(5000, 4444) + b"anyone?")
    yield "icmp-own", rec(2 | 0x10, struct.pack("!BBHI", 3, 3, 0, 0)) + rec(2 | 0x10, struct.pack("!BBHI", 11, 0, 0, 0))
    yield "queued", b"".join(rec(1 | (8 if i == 3 else 0), ports(5000, 69) + bytes([i]) * 100) for i in range(5))
    yield "proto", rec(3, b"\x06" + b"not udp")


def tftp_seeds():
    # FuzzedDataProvider reads integers from the end and texts from the front
    # (a text ends at a backslash and the byte after it).
    data = struct.pack("!H", 3) + struct.pack("!H", 1) + bytes(512)
    yield "size", b"tsize\\ 100000\\ blksize\\ 1428\\ " + data * 3 + b"\x02"
    yield "no-size", b"blksize\\ 512\\ " + data * 2 + b"\x01"


def kernel_seeds():
    # FuzzedDataProvider: flags, image size, the offset choice and the cut
    # come from the end (read backwards); the kernel's length too; the
    # kernel's bytes from the front, the RAM disk after them.
    def image(text_offset, image_size, payload=2048):
        head = struct.pack("<IIQQQQQQII", 0x14000010, 0, text_offset, image_size, 0xA, 0, 0, 0, 0x644D5241, 0)
        return head + bytes(range(256)) * (payload // 256)
    def seed(flags, kernel, initrd=b""):
        # Integers are taken from the end, last byte first.
        tail = struct.pack("<H", len(kernel))[::-1] + b"\x01" + struct.pack("<I", 0)[::-1] + bytes([flags])
        return kernel + initrd + tail
    yield "image", seed(0, image(0x80000, 0x10000))
    yield "image-offset0", seed(0, image(0, 0x10000))
    yield "old-header", seed(0, image(0, 0))
    uimage = bytes([0x27, 0x05, 0x19, 0x56]) + bytes(60) + bytes(range(256)) * 4
    yield "uimage-initrd", seed(0x10, uimage, bytes(range(256)) * 3)
    yield "raw", seed(0, bytes(range(256)) * 2)


def load_path_seeds():
    # FuzzedDataProvider from the end: the flags byte (bit 0: end node),
    # the prefix choice; a memory-mapped choice (9) takes the range's start
    # and length (two bytes each) before them. Raw node bytes go in front.
    for choice in range(9):
        yield "prefix-%d" % choice, bytes([choice, 1])
    yield "memmap", struct.pack(">H", 1000) + struct.pack(">H", 16) + bytes([9, 1])
    yield "file-node", bytes([4, 4, 14, 0]) + "Image".encode("utf-16-le") + b"\0\0" + bytes([10, 0])


def lease_seeds():
    # Options first (the rest of the input), the flags byte last.
    dns = bytes([6, 8, 10, 0, 0, 53, 8, 8, 8, 8])
    yield "plausible", bytes([53, 1, 5, 54, 4, 10, 0, 0, 1]) + dns + bytes([255]) + bytes([7])
    yield "given", dns + bytes([255]) + struct.pack(">III", 0x0A000001, 0xFFFF0000, 0xC0A80105)[::-1] + bytes([0])
    yield "bad-dns", bytes([6, 5, 1, 2, 3, 4, 5, 255]) + bytes([7])


def config_form_seeds():
    u = lambda text: text.encode("utf-16-le")
    # The mode byte is the last one.
    yield "address", u("192.168.0.10") + b"\x00"
    yield "list", u("10.0.0.53 8.8.8.8") + b"\x00"
    def field(text, chars):
        return u(text).ljust(chars * 2, b"\0")
    record = bytes([1, 0]) + field("10.0.0.7", 16) + field("255.255.255.0", 16) + field("10.0.0.1", 16) + field("10.0.0.53", 255)
    yield "record", record + b"\x01"
    header = "GUID=4727949b4e15294da436bf7100c8b53b&NAME=004900500034005f0043004f004e0046004900470032005f004900460052005f004e00560044004100540041&PATH=7fff0400"
    yield "request", u(header) + b"\x02"
    yield "route", u(header + "&OFFSET=0&WIDTH=2&VALUE=0001") + b"\x02"


def mtftp4_seeds():
    # Records [control][length][datagram]; control bit 1 makes the bytes the
    # next DATA block, bit 2 lets a second pass (see fuzz/mtftp4).
    oack = struct.pack("!H", 6) + b"blksize\0" + b"512\0" + b"windowsize\0" + b"4\0"
    block = lambda n: bytes(4) + bytes(range(256)) * (n // 256) + bytes(n % 256)
    yield "oack-data", rec(0, oack) + rec(2, block(512)) + rec(2, block(100)) + rec(4, b"")
    yield "error", rec(0, struct.pack("!HH", 5, 1) + b"File not found\0")
    yield "stranger", rec(1, struct.pack("!HH", 3, 1) + bytes(512)) + rec(2 | 4, bytes(4 + 20))


def main():
    out = sys.argv[1]
    targets = {"fuzz_ip4_receive": ipv4_seeds, "fuzz_shell_cmdline": cmdline_seeds,
               "fuzz_vesperine_options": vesperine_seeds, "fuzz_vesperine_fdt": fdt_seeds,
               "fuzz_link_frames": link_seeds, "fuzz_dhcp4_options": dhcp_seeds,
               "fuzz_dhcp4_client": dhcp_client_seeds, "fuzz_bootfiles": bootfile_seeds,
               "fuzz_disk_partitions": partition_seeds, "fuzz_hii": hii_seeds,
               "fuzz_ip4config_store": ip4config_seeds, "fuzz_varstore": varstore_seeds,
               "fuzz_devicepath_within": devicepath_seeds, "fuzz_devicepath": devicepath_text_seeds,
               "fuzz_netbuffer": netbuffer_seeds, "fuzz_android_boot_image": android_image_seeds,
               "fuzz_vesperine_unpack": unpack_seeds,
               "fuzz_udp4_receive": udp4_seeds, "fuzz_tftp_loader": tftp_seeds, "fuzz_mtftp4_replies": mtftp4_seeds, "fuzz_kernel_boot": kernel_seeds, "fuzz_load_device_path": load_path_seeds, "fuzz_ip4config_lease": lease_seeds, "fuzz_ip4config_form": config_form_seeds}
    for target, seeds in targets.items():
        os.makedirs(os.path.join(out, target), exist_ok=True)
        for name, data in seeds():
            with open(os.path.join(out, target, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
