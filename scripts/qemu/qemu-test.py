#!/usr/bin/env python3
"""Runs one image scenario under U-Boot's UEFI in QEMU and checks what the
console shows. Exits 77 (skipped) when QEMU or U-Boot is not installed.

usage: qemu-test.py CASE --images DIR --cache DIR [--work DIR]
cases: adapter-probe   the adapter supplies HOB list, DXE services and
                       device path from text to a later image
       vesperine       the adapter, then Vesperine boots Debian's kernel with
                       the test initramfs and a command line, the device tree
                       coming from the firmware's configuration table
       quorlin         the adapter, Quorlin and a probe application: the
                       driver's default DHCP policy leases QEMU's address,
                       and the probe pings QEMU's gateway
       quorlin-tap     the same on a TAP link in a network namespace: dnsmasq
                       leases the address and Linux pings the guest, plain
                       and with 8000 bytes
       booti           U-Boot's own booti of Debian's kernel with the test
                       initramfs (the reference the loader is timed against)
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BIOS = os.environ.get("UBOOT_BIOS", "/usr/lib/u-boot/qemu_arm64/u-boot.bin")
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


def run(work, files, commands, marker=None, timeout=240, extra=()):
    disk = os.path.join(work, "disk.img")
    subprocess.run([os.path.join(HERE, "make-disk"), disk] + ["%s=%s" % pair for pair in files], check=True)
    script = os.path.join(work, "commands.txt")
    with open(script, "w") as out:
        out.write("\n".join(commands) + "\n")
    env = dict(os.environ, QEMU_TIMEOUT=str(timeout))
    if marker:
        env["QEMU_MARKER"] = marker
    result = subprocess.run([os.path.join(HERE, "uboot.exp"), disk, script] + list(extra), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout + 60)
    text = result.stdout.decode("utf-8", "replace")
    with open(os.path.join(work, "console.log"), "w") as log:
        log.write(text)
    return result.returncode, text


def expect(text, patterns):
    missing = [p for p in patterns if not re.search(p, text, re.M)]
    for pattern in missing:
        print("missing from the console: %r" % pattern)
    return not missing


def case_adapter_probe(args, work):
    images = args.images
    code, text = run(work, [(os.path.join(images, "Adapter.efi"), "adapter.efi"),
                            (os.path.join(images, "ImageProbe.efi"), "probe.efi")],
                     ["virtio scan",
                      "load virtio 0:1 ${kernel_addr_r} adapter.efi", "bootefi ${kernel_addr_r}",
                      "load virtio 0:1 ${kernel_addr_r} probe.efi", "bootefi ${kernel_addr_r}",
                      "poweroff"], timeout=90,
                     extra=["-netdev", "user,id=n0,restrict=on", "-device", "virtio-net-device,netdev=n0"])
    ok = expect(text, [r"adapter: HOB list built from the memory map",
                       r"adapter: managed network, ARP and DHCPv4 drivers installed",
                       r"image probe: managed network bound",
                       r"image probe: ARP bound",
                       r"image probe: DHCPv4 bound",
                       r"image probe: system memory in the HOB list",
                       r"image probe: DXE services present",
                       r"image probe: device path from text present"])
    return ok and code == 0


def case_booti(args, work):
    image = kernel(args.cache)
    initrd = build_initramfs(args.cache)
    code, text = run(work, [(image, "Image"), (initrd, "initrd.gz")],
                     ["virtio scan",
                      "load virtio 0:1 ${kernel_addr_r} Image",
                      "load virtio 0:1 ${ramdisk_addr_r} initrd.gz",
                      "setenv bootargs \"%s\"" % CMDLINE,
                      "booti ${kernel_addr_r} ${ramdisk_addr_r}:${filesize} ${fdtcontroladdr}"],
                     marker="INITRAMFS-MARKER")
    ok = expect(text, [r"Linux version", r"INITRAMFS-MARKER",
                       re.escape("INITRAMFS-CMDLINE: [%s]" % CMDLINE)])
    timing = re.search(r"QEMU-TIMING: INITRAMFS-MARKER (\d+)", text)
    if timing:
        print("booti: QEMU start to the initramfs marker: %s ms" % timing.group(1))
    return ok and code == 0


def esp_device_path(args, work, files):
    """The device path text of the ESP's partition as the firmware names it,
    read by running the probe from a disk laid out exactly as the real run's."""
    code, text = run(os.path.join(work, "probe"), files + [(os.path.join(args.images, "ImageProbe.efi"), "probe.efi")],
                     ["virtio scan", "load virtio 0:1 ${kernel_addr_r} probe.efi", "bootefi ${kernel_addr_r}", "poweroff"],
                     timeout=90)
    found = re.search(r"image probe: device (\S+)", text)
    return found.group(1) if found else None


def case_vesperine(args, work):
    image = kernel(args.cache)
    initrd = build_initramfs(args.cache)
    files = [(image, "Image"), (initrd, "initrd.gz"),
             (os.path.join(args.images, "Adapter.efi"), "adapter.efi"),
             (os.path.join(args.images, "Vesperine-qemu-virt.efi"), "vesperine.efi")]
    os.makedirs(os.path.join(work, "probe"), exist_ok=True)
    device = esp_device_path(args, work, files)
    if device is None:
        print("the probe did not report the ESP's device path")
        return False
    options = '%s/\\Image -f %s/\\initrd.gz -c "%s"' % (device, device, CMDLINE)
    code, text = run(work, files + [(os.path.join(args.images, "ImageProbe.efi"), "probe.efi")],
                     ["virtio scan",
                      "load virtio 0:1 ${kernel_addr_r} adapter.efi", "bootefi ${kernel_addr_r}",
                      "setenv bootargs '%s'" % options,
                      "load virtio 0:1 ${kernel_addr_r} vesperine.efi",
                      "bootefi ${kernel_addr_r} ${fdtcontroladdr}"],
                     marker="INITRAMFS-MARKER")
    ok = expect(text, [r"Booting /vesperine.efi", r"Linux version", r"earlycon: pl11 at MMIO 0x0*9000000",
                       r"Memory: \d+K/10485\d\dK available", r"INITRAMFS-MARKER",
                       re.escape("INITRAMFS-CMDLINE: [%s]" % CMDLINE)])
    # Between the application's start and the kernel's first line, the
    # application prints nothing but its own report.
    between = text.split("Booting /vesperine.efi", 1)[-1].split("Booting Linux", 1)[0]
    unexpected = [line for line in between.splitlines() if re.search(r"(?i)error|fail|usage", line)]
    unexpected += [line for line in text.splitlines() if "Firmware Bug" in line]
    for line in unexpected:
        print("unexpected output before the kernel: %r" % line)
    timing = re.search(r"QEMU-TIMING: INITRAMFS-MARKER (\d+)", text)
    if timing:
        print("vesperine: QEMU start to the initramfs marker: %s ms" % timing.group(1))
    return ok and not unexpected and code == 0


def case_quorlin(args, work):
    images = args.images
    files = [(os.path.join(images, "Adapter.efi"), "adapter.efi"),
             (os.path.join(images, "Quorlin.efi"), "quorlin.efi"),
             (os.path.join(images, "QuorlinProbe.efi"), "qprobe.efi")]
    code, text = run(work, files,
                     ["virtio scan",
                      "load virtio 0:1 ${kernel_addr_r} adapter.efi", "bootefi ${kernel_addr_r}",
                      "load virtio 0:1 ${kernel_addr_r} quorlin.efi", "bootefi ${kernel_addr_r}",
                      "setenv bootargs 'ping=10.0.2.2 count=3'",
                      "load virtio 0:1 ${kernel_addr_r} qprobe.efi", "bootefi ${kernel_addr_r}",
                      "poweroff"], timeout=180,
                     extra=["-netdev", "user,id=n0,restrict=on", "-device", "virtio-net-device,netdev=n0"])
    ok = expect(text, [r"quorlin probe: IPv4 service found",
                       r"quorlin probe: address 10\.0\.2\.15/24",
                       r"quorlin probe: reply from 10\.0\.2\.2: bytes=56 seq=1",
                       r"quorlin probe: 3 sent, 3 received"])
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
        images = args.images
        files = [(os.path.join(images, "Adapter.efi"), "adapter.efi"),
                 (os.path.join(images, "Quorlin.efi"), "quorlin.efi"),
                 (os.path.join(images, "QuorlinProbe.efi"), "qprobe.efi")]
        disk = os.path.join(work, "disk.img")
        subprocess.run([os.path.join(HERE, "make-disk"), disk] + ["%s=%s" % pair for pair in files], check=True)
        script = os.path.join(work, "commands.txt")
        with open(script, "w") as out:
            out.write("\n".join(["virtio scan",
                                 "load virtio 0:1 ${kernel_addr_r} adapter.efi", "bootefi ${kernel_addr_r}",
                                 "load virtio 0:1 ${kernel_addr_r} quorlin.efi", "bootefi ${kernel_addr_r}",
                                 "setenv bootargs 'ping=10.90.0.1 count=3 serve=25'",
                                 "load virtio 0:1 ${kernel_addr_r} qprobe.efi", "bootefi ${kernel_addr_r}",
                                 "poweroff"]) + "\n")
        qemu = subprocess.Popen(["ip", "netns", "exec", ns, os.path.join(HERE, "uboot.exp"), disk, script,
                                 "-netdev", "tap,id=n0,ifname=%s,script=no,downscript=no" % tap,
                                 "-device", "virtio-net-device,netdev=n0"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=dict(os.environ, QEMU_TIMEOUT="200"))
        console = []
        address = None
        pings = {}
        for line in qemu.stdout:
            console.append(line)
            found = re.search(r"quorlin probe: address (\d+\.\d+\.\d+\.\d+)/", line)
            if found:
                address = found.group(1)
            if "quorlin probe: serving for" in line and address is not None:
                for size in ("56", "8000"):
                    result = netns("ping", "-c", "3", "-W", "3", "-s", size, address, check=False)
                    pings[size] = result
                    console.append(result.stdout)
        qemu.wait(timeout=60)
        text = "".join(console)
        with open(os.path.join(work, "console.log"), "w") as log:
            log.write(text)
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
        if qemu is not None and qemu.poll() is None:
            qemu.kill()
        if dnsmasq is not None:
            dnsmasq.terminate()
            dnsmasq.wait(timeout=10)
        subprocess.run(["ip", "netns", "del", ns])


CASES = {"adapter-probe": case_adapter_probe, "booti": case_booti, "vesperine": case_vesperine, "quorlin": case_quorlin,
         "quorlin-tap": case_quorlin_tap}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--images", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--work")
    args = parser.parse_args()
    if shutil.which("qemu-system-aarch64") is None or not os.path.exists(BIOS):
        skip("qemu-system-aarch64 or U-Boot for qemu_arm64 is not installed (scripts/install-deps installs them)")
    if shutil.which("expect") is None:
        skip("expect is not installed")
    work = args.work or os.path.join(args.cache, "run-" + args.case)
    os.makedirs(work, exist_ok=True)
    os.makedirs(args.cache, exist_ok=True)
    ok = CASES[args.case](args, work)
    print("%s: %s (console in %s)" % (args.case, "passed" if ok else "FAILED", os.path.join(work, "console.log")))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
