#!/usr/bin/env python3
"""vesperine-host end to end over the network and disk devices:

  tftp     the kernel from a real TFTP server (tftpd-hpa on 127.0.0.1 at
           the standard port 69), the device tree from a folder
  android  an Android boot image made with mkbootimg (kernel with an
           appended device tree, RAM disk, command line) on a GPT partition
           made with sfdisk, found through its Boot#### option: the kernel
           lands at the header's address, the device tree comes from the
           configuration table

Exits 77 (skipped) when a tool is missing or port 69 cannot be had.
usage: runner_e2e.py CASE VESPERINE_HOST SAMPLE_KERNEL_SCRIPT
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

VOLUME = "VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)"
DTS = '/dts-v1/; / { #address-cells = <2>; #size-cells = <2>; model = "e2e"; chosen { }; };'


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(77)


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None and not os.path.exists(tool):
            skip("%s is not installed (scripts/install-deps installs it)" % tool)


def run(host, args):
    result = subprocess.run([host] + args, capture_output=True, text=True, timeout=120)
    print("$ vesperine-host " + " ".join(args))
    print(result.stdout + result.stderr)
    return result


def decompile(blob):
    return subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", blob], capture_output=True, text=True, check=True).stdout


def tftp_server_command(folder):
    """in.tftpd of tftpd-hpa, or atftpd where that package took its place."""
    if os.path.realpath("/usr/sbin/in.tftpd") == "/usr/sbin/atftpd":
        return ["/usr/sbin/atftpd", "--daemon", "--no-fork", "--port", "69", "--bind-address", "127.0.0.1",
                "--user", "root", "--logfile", "/dev/null", folder]
    return ["/usr/sbin/in.tftpd", "-L", "-s", folder, "-a", "127.0.0.1:69", "-u", "root"]


def tftp_answers(port):
    """True once a read request for a missing file gets any reply."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.settimeout(0.2)
    try:
        for _ in range(15):
            probe.sendto(b"\0\x01no-such-file.probe\0octet\0", ("127.0.0.1", port))
            try:
                if len(probe.recv(600)) >= 4:
                    return True
            except socket.timeout:
                pass
        return False
    finally:
        probe.close()


def case_tftp(host, make_kernel, work):
    need("/usr/sbin/in.tftpd", "dtc")
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("127.0.0.1", 69))
    except OSError as error:
        skip("UDP port 69 on 127.0.0.1 is not available (%s)" % error)
    finally:
        probe.close()
    served = os.path.join(work, "tftp")
    folder = os.path.join(work, "fs")
    os.makedirs(served)
    os.makedirs(folder)
    subprocess.run([sys.executable, make_kernel, os.path.join(served, "Image"), "0x180000"], check=True)
    with open(os.path.join(folder, "fdt.dts"), "w") as out:
        out.write(DTS)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", os.path.join(folder, "fdt.dtb"), os.path.join(folder, "fdt.dts")], check=True)
    server = subprocess.Popen(tftp_server_command(served), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not tftp_answers(69):
            skip("the TFTP server on 127.0.0.1:69 answers no request (tftpd-hpa needs root to change to its user)")
        listing = run(host, ["--list", "--nic", "host", "--fs", folder, "--load-options", "x"]).stdout
        nic = re.search(r"^nic (\S+)", listing, re.M)
        if nic is None:
            print("no nic line in --list")
            return False
        options = '%s/IPv4(127.0.0.1,UDP,DHCP,0.0.0.0)/Image -d %s/fdt.dtb -c "console=ttyAMA0 tftp=1"' % (nic.group(1), VOLUME)
        result = run(host, ["--nic", "host", "--fs", folder, "--load-options", options, "--dump-dtb", os.path.join(work, "out.dtb")])
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)
    ok = result.returncode == 0 and re.search(r"Downloading the file <?Image>? from the TFTP server", result.stdout) is not None
    ok = ok and "[=======================================>]" in result.stdout
    ok = ok and re.search(r"^jump entry=0x[0-9a-f]*80000 ", result.stdout, re.M) is not None
    ok = ok and 'bootargs = "console=ttyAMA0 tftp=1"' in decompile(os.path.join(work, "out.dtb"))
    return ok


def case_android(host, make_kernel, work):
    need("mkbootimg", "sfdisk", "dtc")
    os.chdir(work)
    with open("board.dts", "w") as out:
        out.write(DTS)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "board.dtb", "board.dts"], check=True)
    dtb = open("board.dtb", "rb").read()
    # A kernel whose words at 300 and 304 add up to the offset of the device
    # tree appended to it.
    proper = 0x20000
    kernel = bytearray((i * 11 + 5) & 0xFF for i in range(proper))
    struct.pack_into("<II", kernel, 300, proper - 0x1000, 0x1000)
    open("Image", "wb").write(bytes(kernel) + dtb)
    ramdisk = bytes((i * 3 + 1) & 0xFF for i in range(0x3000))
    open("initrd", "wb").write(ramdisk)
    subprocess.run(["mkbootimg", "--kernel", "Image", "--ramdisk", "initrd", "--cmdline", "console=ttyAMA0 root=/dev/ram0",
                    "--base", "0x40000000", "--kernel_offset", "0x00080000", "--ramdisk_offset", "0x02000000",
                    "--pagesize", "2048", "--header_version", "0", "-o", "boot.img"], check=True)
    subprocess.run("truncate -s 8M disk.img && printf 'label: gpt\\nstart=2048, size=8192, "
                   "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=boot\\n' | sfdisk -q disk.img && "
                   "dd if=boot.img of=disk.img bs=512 seek=2048 conv=notrunc status=none", shell=True, check=True)
    listing = run(host, ["--list", "--disk", "disk.img", "--load-options", "x"]).stdout
    partition = re.search(r"^partition (\S+)", listing, re.M)
    if partition is None:
        print("no partition line in --list")
        return False
    path = partition.group(1) + "/Offset(0x0,0x0)"
    result = run(host, ["--disk", "disk.img", "--boot-option", "0," + path, "--serial-no", "E2E0001",
                        "--load-options", path + ' -c "console=ttyAMA0 android=1"', "--dump-dtb", "out.dtb", "--dump-ram", "0x40080000,0x%x,kernel.bin" % proper])
    ok = result.returncode == 0 and re.search(r"^jump entry=0x40080000 ", result.stdout, re.M) is not None
    ok = ok and os.path.exists("kernel.bin") and open("kernel.bin", "rb").read() == bytes(kernel)
    if ok:
        tree = decompile("out.dtb")
        print(tree)
        # The device tree is the one appended to the kernel (published as the
        # configuration table); the command line is the boot's own (-c): the
        # image's arguments are composed only for a host that asks for them.
        ok = 'model = "e2e"' in tree and 'bootargs = "console=ttyAMA0 android=1"' in tree
    return ok


def main():
    case = sys.argv[1]
    host, make_kernel = (os.path.abspath(path) for path in sys.argv[2:4])
    with tempfile.TemporaryDirectory() as work:
        ok = {"tftp": case_tftp, "android": case_android}[case](host, make_kernel, work)
    print("%s: %s" % (case, "passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
