#!/usr/bin/env python3
"""Runs one image scenario under U-Boot's UEFI in QEMU and checks what the
console shows. QEMU runs on a pseudo-terminal driven from here (pexpect):
each command is typed at U-Boot's prompt only once the prompt is back.
Exits 77 (skipped) when QEMU, U-Boot or python3-pexpect is not installed.

usage: qemu-test.py CASE --images DIR --cache DIR [--work DIR]
cases: adapter-probe   the adapter supplies HOB list, DXE services and
                       device path from text to a later image
       vesperine       the adapter, then Vesperine boots Debian's kernel with
                       the test initramfs and a command line, the device tree
                       coming from the firmware's configuration table
       vesperine-gzip  the same with the kernel's gzip form (Image.gz)
       vesperine-short-form
                       the same with the files named by the short form
                       HD(1,GPT,...)/\\Image that efibootmgr writes
       vesperine-standalone
                       a Boot#### entry naming only the standalone image,
                       started by `bootefi bootmgr`, nothing loaded by hand
       quorlin         the adapter, Quorlin and a probe application: the
                       driver's default DHCP policy leases QEMU's address,
                       and the probe pings QEMU's gateway
       quorlin-tap     the same on a TAP link in a network namespace: dnsmasq
                       leases the address and Linux pings the guest, plain
                       and with 8000 bytes
       quorlin-watchdog
                       the probe serves for 330 s, past U-Boot's five-minute
                       watchdog, and ends on its own (about six minutes)
       booti           U-Boot's own booti of Debian's kernel with the test
                       initramfs (the reference the loader is timed against)
       vesperine-tftp  network boot through this tree's stack on a TAP link
                       in a network namespace: the adapter (MNP, ARP, DHCPv4,
                       UDPv4, MTFTPv4), Quorlin, then Vesperine with an IPv4
                       load option: dnsmasq leases, tftpd-hpa serves kernel
                       and initramfs, the device tree is U-Boot's
       booti-gzip      booti of Image.gz (U-Boot unpacks it itself)
"""
import argparse
import io
import os
import re
import shutil
import subprocess
import sys
import struct
import time
import uuid
import zlib

try:
    import pexpect
except ImportError:
    pexpect = None

HERE = os.path.dirname(os.path.abspath(__file__))
BIOS = os.environ.get("UBOOT_BIOS", "/usr/lib/u-boot/qemu_arm64/u-boot.bin")
GLOBAL_VARIABLE = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
CMDLINE = "earlycon console=ttyAMA0 quorlin-vesperine-test=1"


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(77)


def build_initramfs(cache):
    out = os.path.join(cache, "initrd.cpio.gz")
    init = os.path.join(cache, "init")
    source = os.path.join(HERE, "init.c")
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(source):
        subprocess.run(["aarch64-linux-gnu-gcc", "-static", "-nostdlib", "-ffreestanding", "-fno-stack-protector",
                        "-O2", "-o", init, source], check=True)
        subprocess.run([sys.executable, os.path.join(HERE, "make-initramfs.py"), init, out], check=True)
    return out


def kernel(cache):
    subprocess.run([os.path.join(HERE, "fetch-kernel"), cache], check=True)
    return os.path.join(cache, "Image")


class UBoot:
    """QEMU's virt machine running U-Boot, driven at its prompt.

    Each command is typed only once the prompt is back, and the console is
    read through one pseudo-terminal, so nothing is typed ahead of U-Boot.
    Everything QEMU prints is kept (text) and written to the work folder's
    console.log when the run ends."""

    def __init__(self, work, disk, extra=(), timeout=240, prefix=()):
        self.work = work
        self.timeout = timeout
        self.log = io.StringIO()
        argv = list(prefix) + ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "1024", "-nographic",
                               "-nic", "none", "-bios", BIOS, "-drive", "if=none,file=%s,format=raw,id=d0" % disk,
                               "-device", "virtio-blk-device,drive=d0"] + list(extra)
        self.start = time.monotonic()
        self.child = pexpect.spawn(argv[0], argv[1:], encoding="utf-8", codec_errors="replace", timeout=timeout,
                                   maxread=65536, dimensions=(50, 400))
        self.child.logfile_read = self.log
        self.failure = None
        self.marks = {}

    @property
    def text(self):
        return self.log.getvalue()

    def fail(self, why):
        if self.failure is None:
            self.failure = why
        return False

    def prompt(self):
        """Stops autoboot and waits for the first prompt."""
        which = self.child.expect(["Hit any key to stop autoboot", pexpect.TIMEOUT, pexpect.EOF], timeout=60)
        if which != 0:
            return self.fail("no U-Boot prompt" if which == 1 else "QEMU ended early")
        self.child.send(" ")
        return self.child.expect(["=> ", pexpect.TIMEOUT, pexpect.EOF], timeout=30) == 0 or self.fail("no prompt")

    def command(self, line, timeout=None):
        """Types one command and waits for the prompt to come back."""
        if self.failure:
            return False
        self.child.send(line + "\r")
        which = self.child.expect(["=> ", pexpect.TIMEOUT, pexpect.EOF], timeout=timeout or self.timeout)
        return which == 0 or self.fail("command %s: %s" % ("timed out" if which == 1 else "ended QEMU", line))

    def commands(self, lines):
        return self.prompt() and all(self.command(line) for line in lines)

    def launch(self, line):
        """Types a command that is not expected to return to the prompt."""
        if self.failure:
            return False
        self.child.send(line + "\r")
        return True

    def returned(self, timeout=30):
        """Waits for the prompt after a launched command came back."""
        if self.failure:
            return False
        which = self.child.expect(["=> ", pexpect.TIMEOUT, pexpect.EOF], timeout=timeout)
        return which == 0 or self.fail("no prompt after the command")

    def wait_for(self, pattern, timeout=None):
        """Waits for a pattern; fails on a return to the prompt, a reset or QEMU's end. Returns the match."""
        if self.failure:
            return None
        which = self.child.expect([pattern, "\\n=> ", "resetting \\.\\.\\.", pexpect.TIMEOUT, pexpect.EOF],
                                  timeout=timeout or self.timeout)
        if which == 0:
            self.marks[pattern] = time.monotonic() - self.start
            return self.child.match
        self.fail({1: "back at the U-Boot prompt", 2: "the machine reset", 3: "timed out waiting for %r" % pattern,
                   4: "QEMU ended before %r" % pattern}[which])
        return None

    def finish(self, timeout=None):
        """Waits for QEMU to end (the guest powers off); returns its exit status or None."""
        if not self.failure:
            which = self.child.expect(["\\n=> ", pexpect.TIMEOUT, pexpect.EOF], timeout=timeout or self.timeout)
            if which != 2:
                self.fail("back at the U-Boot prompt" if which == 0 else "timed out waiting for power-off")
        self.close()
        return None if self.failure else self.child.exitstatus

    def close(self):
        if self.child.closed:
            return
        if self.child.isalive():
            self.child.terminate(force=True)
        self.child.close()
        with open(os.path.join(self.work, "console.log"), "w") as log:
            log.write(self.text)
        if self.failure:
            print("QEMU run failed: %s" % self.failure)
            tail = self.text.splitlines()[-25:]
            print("last console lines:\n  " + "\n  ".join(tail))


def make_disk(work, files):
    disk = os.path.join(work, "disk.img")
    subprocess.run([os.path.join(HERE, "make-disk"), disk] + ["%s=%s" % pair for pair in files], check=True)
    return disk


def run(work, files, commands, marker=None, timeout=240, extra=()):
    """Types every command but the last at the prompt, launches the last one
    and waits for QEMU to end; with a marker, also for that line first.
    Returns (exit status or None, console text, seconds to the marker)."""
    machine = UBoot(work, make_disk(work, files), extra=extra, timeout=timeout)
    try:
        machine.commands(commands[:-1]) and machine.launch(commands[-1])
        if marker:
            machine.wait_for(marker)
        code = machine.finish()
    finally:
        machine.close()
    return code, machine.text, machine.marks.get(marker)


def expect(text, patterns):
    missing = [p for p in patterns if not re.search(p, text, re.M)]
    for pattern in missing:
        print("missing from the console: %r" % pattern)
    return not missing


def case_adapter_probe(args, work):
    images = args.images
    code, text, seconds = run(work, [(os.path.join(images, "Adapter.efi"), "adapter.efi"),
                            (os.path.join(images, "ImageProbe.efi"), "probe.efi")],
                     ["virtio scan",
                      "load virtio 0:1 ${kernel_addr_r} adapter.efi", "bootefi ${kernel_addr_r}",
                      "load virtio 0:1 ${kernel_addr_r} probe.efi", "bootefi ${kernel_addr_r}",
                      "poweroff"], timeout=90,
                     extra=["-netdev", "user,id=n0,restrict=on", "-device", "virtio-net-device,netdev=n0"])
    ok = expect(text, [r"adapter: the firmware has no HOB list; installed one built from its memory map",
                       r"adapter: managed network, ARP, DHCPv4, UDPv4 and MTFTPv4 drivers installed",
                       r"image probe: managed network bound",
                       r"image probe: ARP bound",
                       r"image probe: DHCPv4 bound",
                       r"image probe: system memory in the HOB list",
                       r"image probe: DXE services present",
                       r"image probe: device path from text present"])
    return ok and code == 0


def marker_time(name, seconds):
    if seconds is not None:
        print("%s: QEMU start to the initramfs marker: %d ms" % (name, seconds * 1000))


def booti(args, work, kernel_file):
    """U-Boot's own booti of the kernel (kernel_file in the cache: Image,
    or Image.gz, which booti unpacks through kernel_comp_addr_r)."""
    kernel(args.cache)
    image = os.path.join(args.cache, kernel_file)
    initrd = build_initramfs(args.cache)
    commands = ["virtio scan"]
    if kernel_file.endswith(".gz"):
        commands += ["setenv kernel_comp_addr_r 0x50000000", "setenv kernel_comp_size 0x4000000"]
    commands += ["load virtio 0:1 ${kernel_addr_r} %s" % kernel_file,
                 "load virtio 0:1 ${ramdisk_addr_r} initrd.gz",
                 "setenv bootargs \"%s\"" % CMDLINE,
                 "booti ${kernel_addr_r} ${ramdisk_addr_r}:${filesize} ${fdtcontroladdr}"]
    code, text, seconds = run(work, [(image, kernel_file), (initrd, "initrd.gz")], commands, marker="INITRAMFS-MARKER")
    ok = expect(text, [r"Linux version", r"INITRAMFS-MARKER",
                       re.escape("INITRAMFS-CMDLINE: [%s]" % CMDLINE)])
    marker_time("booti", seconds)
    return ok and code == 0


def case_booti(args, work):
    return booti(args, work, "Image")


def case_booti_gzip(args, work):
    return booti(args, work, "Image.gz")


def esp_device_path(args, work, files):
    """The device path text of the ESP's partition as the firmware names it,
    read by running the probe from a disk laid out exactly as the real run's."""
    os.makedirs(os.path.join(work, "probe"), exist_ok=True)
    code, text, seconds = run(os.path.join(work, "probe"), files + [(os.path.join(args.images, "ImageProbe.efi"), "probe.efi")],
                              ["virtio scan", "load virtio 0:1 ${kernel_addr_r} probe.efi", "bootefi ${kernel_addr_r}",
                               "poweroff"], timeout=90)
    found = re.search(r"image probe: device (\S+)", text)
    return found.group(1) if found else None


def check_linux(text, started):
    """The kernel came up with the memory, RAM disk and command line it was
    given, and between the application's start and the kernel's first
    line the application printed nothing but its own report."""
    ok = expect(text, [started, r"Linux version", r"earlycon: pl11 at MMIO 0x0*9000000",
                       r"Memory: \d+K/10485\d\dK available", r"INITRAMFS-MARKER",
                       re.escape("INITRAMFS-CMDLINE: [%s]" % CMDLINE)])
    between = re.split(started, text, 1)[-1].split("Booting Linux", 1)[0]
    unexpected = [line for line in between.splitlines() if re.search(r"(?i)error|fail|usage", line)]
    unexpected += [line for line in text.splitlines() if "Firmware Bug" in line]
    for line in unexpected:
        print("unexpected output before the kernel: %r" % line)
    return ok and not unexpected


def vesperine(args, work, kernel_file="Image", short_form=False):
    """The adapter, then Vesperine boots the kernel (named by the ESP's
    full device path, or by the short form HD(...)/\\FILE a boot option
    written by efibootmgr holds) with the test initramfs."""
    kernel(args.cache)
    image = os.path.join(args.cache, kernel_file)
    initrd = build_initramfs(args.cache)
    files = [(image, kernel_file), (initrd, "initrd.gz"),
             (os.path.join(args.images, "Adapter.efi"), "adapter.efi"),
             (os.path.join(args.images, "Vesperine-qemu-virt.efi"), "vesperine.efi")]
    device = esp_device_path(args, work, files)
    if device is None:
        print("the probe did not report the ESP's device path")
        return False
    if short_form:
        device = device[device.index("HD("):]
    options = '%s/\\%s -f %s/\\initrd.gz -c "%s"' % (device, kernel_file, device, CMDLINE)
    print("load options: %s" % options)
    code, text, seconds = run(work, files + [(os.path.join(args.images, "ImageProbe.efi"), "probe.efi")],
                              ["virtio scan",
                               "load virtio 0:1 ${kernel_addr_r} adapter.efi", "bootefi ${kernel_addr_r}",
                               "setenv bootargs '%s'" % options,
                               "load virtio 0:1 ${kernel_addr_r} vesperine.efi",
                               "bootefi ${kernel_addr_r} ${fdtcontroladdr}"],
                              marker="INITRAMFS-MARKER")
    ok = check_linux(text, r"Booting /vesperine.efi")
    marker_time("vesperine", seconds)
    return ok and code == 0


def case_vesperine(args, work):
    return vesperine(args, work)


def case_vesperine_gzip(args, work):
    return vesperine(args, work, kernel_file="Image.gz")


def case_vesperine_short_form(args, work):
    return vesperine(args, work, short_form=True)


def device_path_bytes(text):
    """The binary device path of the text forms the probe reports: VenHw,
    HD (GPT) and file path nodes, then the end node."""
    out = b""
    for node in re.findall(r"[A-Za-z]+\([^)]*\)|\\[^/]*", text):
        if node.startswith("\\"):
            name = (node + "\0").encode("utf-16-le")
            out += struct.pack("<BBH", 4, 4, 4 + len(name)) + name
            continue
        kind, fields = node.split("(", 1)
        fields = fields[:-1].split(",")
        if kind == "VenHw":
            data = bytes.fromhex(fields[1]) if len(fields) > 1 else b""
            body = uuid.UUID(fields[0]).bytes_le + data
            out += struct.pack("<BBH", 1, 4, 4 + len(body)) + body
        elif kind == "HD" and fields[1] == "GPT":
            body = struct.pack("<IQQ", int(fields[0]), int(fields[3], 0), int(fields[4], 0)) + uuid.UUID(fields[2]).bytes_le
            out += struct.pack("<BBH", 4, 1, 4 + len(body) + 2) + body + bytes([2, 2])
        else:
            raise ValueError("no binary form for %s" % node)
    return out + bytes([0x7F, 0xFF, 4, 0])


def uboot_variable_store(variables):
    """U-Boot's variable file (ubootefi.var on the ESP, read at its UEFI
    start): a header (reserved, magic, length, CRC-32 of the entries), then
    per variable its data length, attributes, time, vendor GUID, UTF-16
    name and data, each entry 8-byte aligned."""
    entries = b""
    for name, guid, attributes, data in variables:
        entry = struct.pack("<IIQ", len(data), attributes, 0) + uuid.UUID(guid).bytes_le + (name + "\0").encode("utf-16-le") + data
        entries += entry + b"\0" * (-len(entry) % 8)
    header_size = 24
    return struct.pack("<QQII", 0, 0x0161566966456255, header_size + len(entries), zlib.crc32(entries)) + entries


def boot_option(description, path, options):
    """An EFI_LOAD_OPTION: attributes (active), the device path's length,
    the description, the device path and the optional data."""
    return struct.pack("<IH", 1, len(path)) + (description + "\0").encode("utf-16-le") + path + options.encode("utf-16-le")


def case_vesperine_standalone(args, work):
    """A Boot#### entry naming only the standalone Vesperine image (with
    load options for the kernel by the short form efibootmgr writes) boots
    Debian's kernel through `bootefi bootmgr`, nothing loaded by hand: the
    image brings what U-Boot lacks and says what it fell back to."""
    kernel(args.cache)
    initrd = build_initramfs(args.cache)
    files = [(os.path.join(args.cache, "Image"), "Image"), (initrd, "initrd.gz"),
             (os.path.join(args.images, "VesperineStandalone-qemu-virt.efi"), "EFI/vesperine/vesperine.efi")]
    device = esp_device_path(args, work, files)
    if device is None:
        print("the probe did not report the ESP's device path")
        return False
    partition = device[device.index("HD("):]
    options = '%s/\\Image -f %s/\\initrd.gz -c "%s"' % (partition, partition, CMDLINE)
    # The variables a boot manager (efibootmgr) would have stored: Boot0001
    # naming the image by its full path, and BootOrder.
    image_path = device_path_bytes(device + "/\\EFI\\vesperine\\vesperine.efi")
    store = os.path.join(work, "ubootefi.var")
    with open(store, "wb") as out:
        out.write(uboot_variable_store([
            ("Boot0001", GLOBAL_VARIABLE, 7, boot_option("Linux", image_path, options)),
            ("BootOrder", GLOBAL_VARIABLE, 7, struct.pack("<H", 1))]))
    code, text, seconds = run(work, files + [(store, "ubootefi.var")],
                              ["virtio scan", "bootefi bootmgr ${fdtcontroladdr}"], marker="INITRAMFS-MARKER")
    ok = check_linux(text, r"Booting: Linux")
    ok = expect(text, [r"Vesperine: the firmware has no HOB list; using one built from its memory map",
                       r"Vesperine: the firmware has no DXE services table; using one with nothing to dispatch",
                       r"Vesperine: the firmware has no device path from text protocol; using its own"]) and ok
    marker_time("vesperine standalone", seconds)
    return ok and code == 0


def quorlin_files(args):
    return [(os.path.join(args.images, "Adapter.efi"), "adapter.efi"),
            (os.path.join(args.images, "Quorlin.efi"), "quorlin.efi"),
            (os.path.join(args.images, "QuorlinProbe.efi"), "qprobe.efi")]


def quorlin_commands(probe_options):
    """The adapter, Quorlin, then the probe with its options."""
    return ["virtio scan",
            "load virtio 0:1 ${kernel_addr_r} adapter.efi", "bootefi ${kernel_addr_r}",
            "load virtio 0:1 ${kernel_addr_r} quorlin.efi", "bootefi ${kernel_addr_r}",
            "setenv bootargs '%s'" % probe_options,
            "load virtio 0:1 ${kernel_addr_r} qprobe.efi", "bootefi ${kernel_addr_r}"]


USER_NETWORK = ["-netdev", "user,id=n0,restrict=on", "-device", "virtio-net-device,netdev=n0"]


def case_quorlin(args, work):
    code, text, seconds = run(work, quorlin_files(args), quorlin_commands("ping=10.0.2.2 count=3") + ["poweroff"],
                              timeout=180, extra=USER_NETWORK)
    ok = expect(text, [r"quorlin probe: IPv4 service found",
                       r"quorlin probe: address 10\.0\.2\.15/24",
                       r"quorlin probe: reply from 10\.0\.2\.2: bytes=56 seq=1",
                       r"quorlin probe: 3 sent, 3 received"])
    return ok and code == 0


def case_quorlin_watchdog(args, work):
    """The probe serves for 330 s, past the five-minute watchdog U-Boot arms
    before it starts an image: it disarms the watchdog, so it ends on its
    own instead of the machine being reset."""
    code, text, seconds = run(work, quorlin_files(args), quorlin_commands("ping=10.0.2.2 count=1 serve=330") + ["poweroff"],
                              timeout=420, extra=USER_NETWORK)
    ok = expect(text, [r"quorlin probe: serving for 330 s", r"quorlin probe: \d+ udp datagrams echoed"])
    return ok and code == 0


def case_quorlin_tap(args, work):
    """Quorlin under U-Boot on a TAP link in a network namespace: dnsmasq
    there leases the address, and Linux pings the guest, plain and with
    8000 bytes (fragmented both ways)."""
    for tool in ("ip", "dnsmasq", "ping"):
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        skip("needs root and /dev/net/tun for a network namespace with a TAP device")
    ns = "qvq%d" % os.getpid()
    tap = "qtap0"

    def netns(*command, check=True):
        return subprocess.run(["ip", "netns", "exec", ns] + list(command), check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    if subprocess.run(["ip", "netns", "add", ns]).returncode != 0:
        skip("cannot make a network namespace")
    dnsmasq = None
    qemu = None
    try:
        netns("ip", "link", "set", "lo", "up")
        netns("ip", "tuntap", "add", "dev", tap, "mode", "tap")
        netns("ip", "addr", "add", "10.90.0.1/24", "dev", tap)
        netns("ip", "link", "set", tap, "up")
        dnsmasq = subprocess.Popen(["ip", "netns", "exec", ns, "dnsmasq", "--keep-in-foreground", "--port=0",
                                    "--interface=" + tap, "--bind-interfaces", "--leasefile-ro",
                                    "--dhcp-range=10.90.0.50,10.90.0.60,255.255.255.0,1h",
                                    "--pid-file=" + os.path.join(work, "dnsmasq.pid")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        qemu = UBoot(work, make_disk(work, quorlin_files(args)), timeout=200, prefix=["ip", "netns", "exec", ns],
                     extra=["-netdev", "tap,id=n0,ifname=%s,script=no,downscript=no" % tap,
                            "-device", "virtio-net-device,netdev=n0"])
        commands = quorlin_commands("ping=10.90.0.1 count=3 serve=25")
        qemu.commands(commands[:-1])
        qemu.launch(commands[-1])
        found = qemu.wait_for(r"quorlin probe: address (\d+\.\d+\.\d+\.\d+)/")
        address = found.group(1) if found else None
        pings = {}
        if address and qemu.wait_for(r"quorlin probe: serving for"):
            for size in ("56", "8000"):
                pings[size] = netns("ping", "-c", "3", "-W", "3", "-s", size, address, check=False)
        qemu.wait_for(r"quorlin probe: \d+ udp datagrams echoed", timeout=60)
        qemu.returned() and qemu.launch("poweroff")
        qemu.finish(timeout=30)
        text = qemu.text + "".join(result.stdout for result in pings.values())
        ok = expect(text, [r"quorlin probe: address 10\.90\.0\.(5\d|60)/24",
                           r"quorlin probe: 3 sent, 3 received"])
        for size in ("56", "8000"):
            result = pings.get(size)
            if result is None or result.returncode != 0 or " 0% packet loss" not in result.stdout:
                print("Linux's ping of the guest with %s bytes failed" % size)
                ok = False
            else:
                print("Linux pinged the guest with %s bytes: no loss" % size)
        return ok
    finally:
        if qemu is not None:
            qemu.close()
        if dnsmasq is not None:
            dnsmasq.terminate()
            dnsmasq.wait(timeout=10)
        subprocess.run(["ip", "netns", "del", ns])

class TapNamespace:
    """A network namespace with a TAP device at 10.90.0.1/24 and dnsmasq
    leasing 10.90.0.50-60 on it; QEMU runs inside it (prefix) on the TAP.
    Servers started with start() end with it. Skips the case when the
    machine cannot provide it."""

    def __init__(self, work, tag):
        for tool in ("ip", "dnsmasq"):
            if shutil.which(tool) is None:
                skip("%s is not installed" % tool)
        if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
            skip("needs root and /dev/net/tun for a network namespace with a TAP device")
        self.work = work
        self.ns = "%s%d" % (tag, os.getpid())
        self.tap = "qtap0"
        self.processes = []
        if subprocess.run(["ip", "netns", "add", self.ns]).returncode != 0:
            skip("cannot make a network namespace")
        self.prefix = ["ip", "netns", "exec", self.ns]
        self.qemu_args = ["-netdev", "tap,id=n0,ifname=%s,script=no,downscript=no" % self.tap,
                          "-device", "virtio-net-device,netdev=n0"]
        try:
            self.run("ip", "link", "set", "lo", "up")
            self.run("ip", "tuntap", "add", "dev", self.tap, "mode", "tap")
            self.run("ip", "addr", "add", "10.90.0.1/24", "dev", self.tap)
            self.run("ip", "link", "set", self.tap, "up")
            self.start(["dnsmasq", "--keep-in-foreground", "--port=0", "--interface=" + self.tap, "--bind-interfaces",
                        "--leasefile-ro", "--dhcp-range=10.90.0.50,10.90.0.60,255.255.255.0,1h",
                        "--pid-file=" + os.path.join(work, "dnsmasq.pid")])
        except Exception:
            self.close()
            raise

    def run(self, *command, check=True):
        return subprocess.run(self.prefix + list(command), check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def start(self, command):
        self.processes.append(subprocess.Popen(self.prefix + command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def wait_udp(self, port, seconds=10):
        """Waits until something listens on UDP port in the namespace."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if (":%d " % port) in self.run("ss", "-uln", check=False).stdout:
                return True
            time.sleep(0.1)
        return False

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        self.processes = []
        subprocess.run(["ip", "netns", "del", self.ns])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def tftp_folder(work, files):
    """A world-readable folder holding files (pairs of source and name)."""
    folder = os.path.join(work, "tftp")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    for source, name in files:
        shutil.copyfile(source, os.path.join(folder, name))
        os.chmod(os.path.join(folder, name), 0o644)
    return folder


# The IPv4 node of a network boot path: server 10.90.0.1, address by DHCP.
TFTP_NODE = "IPv4(10.90.0.1,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"


def boot_network_path(qemu):
    """Runs the probe and returns the network controller's device path
    text, or None. (The layers above MNP bind when the loader connects the
    controller.)"""
    if not qemu.command("load virtio 0:1 ${kernel_addr_r} probe.efi") or not qemu.command("bootefi ${kernel_addr_r}"):
        return None
    found = re.findall(r"image probe: network (\S+)", qemu.text)
    if not found:
        qemu.fail("the probe saw no network controller")
        return None
    return found[-1]


def case_vesperine_tftp(args, work):
    """Vesperine boots Debian's kernel over the network through this
    tree's stack: DHCP from dnsmasq, kernel and initramfs by TFTP from
    tftpd-hpa (lock-step), the device tree from U-Boot's table."""
    if not os.path.exists("/usr/sbin/in.tftpd"):
        skip("tftpd-hpa is not installed")
    image = kernel(args.cache)
    initrd = build_initramfs(args.cache)
    with TapNamespace(work, "qvt") as net:
        folder = tftp_folder(work, [(image, "Image"), (initrd, "initrd.gz")])
        net.start(["/usr/sbin/in.tftpd", "-L", "-a", "10.90.0.1:69", "-s", folder])
        if not net.wait_udp(69):
            print("tftpd-hpa did not start")
            return False
        images = args.images
        files = [(os.path.join(images, "Adapter.efi"), "adapter.efi"), (os.path.join(images, "Quorlin.efi"), "quorlin.efi"),
                 (os.path.join(images, "ImageProbe.efi"), "probe.efi"),
                 (os.path.join(images, "Vesperine-qemu-virt.efi"), "vesperine.efi")]
        qemu = UBoot(work, make_disk(work, files), timeout=300, prefix=net.prefix, extra=net.qemu_args)
        try:
            qemu.commands(["virtio scan", "load virtio 0:1 ${kernel_addr_r} adapter.efi", "bootefi ${kernel_addr_r}",
                           "load virtio 0:1 ${kernel_addr_r} quorlin.efi", "bootefi ${kernel_addr_r}"])
            path = boot_network_path(qemu)
            if path is not None:
                options = '%s/%s/Image -f %s/%s/initrd.gz -c "%s"' % (path, TFTP_NODE, path, TFTP_NODE, CMDLINE)
                qemu.command("setenv bootargs '%s'" % options)
                qemu.command("load virtio 0:1 ${kernel_addr_r} vesperine.efi")
                qemu.launch("bootefi ${kernel_addr_r} ${fdtcontroladdr}")
                qemu.wait_for(r"INITRAMFS-MARKER")
            code = qemu.finish()
        finally:
            qemu.close()
        text = qemu.text
        ok = expect(text, [r"Downloading the file <Image> from the TFTP server",
                           r"Downloading the file <initrd\.gz> from the TFTP server",
                           r"\]\s+\d+ Kb", r"Linux version", r"INITRAMFS-MARKER",
                           re.escape("INITRAMFS-CMDLINE: [%s]" % CMDLINE)])
        for line in text.splitlines():
            if "Failed to download" in line or "DHCP configuration failed" in line:
                print("unexpected: %r" % line)
                ok = False
        if "INITRAMFS-MARKER" in qemu.marks:
            print("vesperine-tftp: QEMU start to the initramfs marker: %d ms" % (qemu.marks["INITRAMFS-MARKER"] * 1000))
        return ok and code == 0


CASES = {"adapter-probe": case_adapter_probe, "booti": case_booti, "booti-gzip": case_booti_gzip,
         "vesperine": case_vesperine, "vesperine-gzip": case_vesperine_gzip, "vesperine-short-form": case_vesperine_short_form,
         "vesperine-standalone": case_vesperine_standalone,
         "quorlin": case_quorlin, "quorlin-tap": case_quorlin_tap, "quorlin-watchdog": case_quorlin_watchdog,
         "vesperine-tftp": case_vesperine_tftp}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--images", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--work")
    args = parser.parse_args()
    if shutil.which("qemu-system-aarch64") is None or not os.path.exists(BIOS):
        skip("qemu-system-aarch64 or U-Boot for qemu_arm64 is not installed (scripts/install-deps installs them)")
    if pexpect is None:
        skip("python3-pexpect is not installed (scripts/install-deps installs it)")
    work = args.work or os.path.join(args.cache, "run-" + args.case)
    os.makedirs(work, exist_ok=True)
    os.makedirs(args.cache, exist_ok=True)
    ok = CASES[args.case](args, work)
    print("%s: %s (console in %s)" % (args.case, "passed" if ok else "FAILED", os.path.join(work, "console.log")))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
