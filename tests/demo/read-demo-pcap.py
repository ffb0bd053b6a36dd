#!/usr/bin/env python3
"""The demo's capture as a reader the project did not write sees it: runs
the demo's Quorlin half (scripts/sample/run-quorlin) and reads its pcap
with tshark. Every frame decodes without a malformed or error note, every
IPv4, UDP and ICMP checksum is good, and the exchange is the one the demo
describes: DHCP discover/offer/request/ack, ARP, three pings answered (the
4000-byte one fragmented both ways and reassembled by tshark), a UDP echo
on port 7 with the same bytes back.

Exits 77 (skipped) when tshark is not installed.
usage: read-demo-pcap.py RUN_QUORLIN BUILD_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

FIELDS = ["frame.number", "ip.checksum.status", "udp.checksum.status", "icmp.checksum.status", "dhcp.option.dhcp", "icmp.type",
          "data.len", "ip.flags.mf", "arp.opcode", "udp.port", "echo.data"]


def main():
    run_quorlin, build = sys.argv[1], sys.argv[2]
    if shutil.which("tshark") is None:
        print("SKIPPED: tshark is not installed (apt-get install tshark)")
        return 77
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "quorlin.pcap")
        demo = subprocess.run([run_quorlin, build, pcap], capture_output=True, text=True, timeout=120)
        if demo.returncode != 0:
            print(demo.stdout + demo.stderr)
            return 1
        options = ["-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE"]
        read = subprocess.run(["tshark", "-r", pcap] + options + ["-T", "fields", "-E", "separator=|"] +
                              [arg for field in FIELDS for arg in ("-e", field)], capture_output=True, text=True)
        if read.returncode != 0:
            print("tshark cannot read the capture:\n" + read.stderr)
            return 1
        rows = [dict(zip(FIELDS, line.split("|"))) for line in read.stdout.splitlines()]
        notes = subprocess.run(["tshark", "-r", pcap] + options + ["-Y", "_ws.malformed || _ws.expert.severity >= error"],
                               capture_output=True, text=True).stdout
    problems = []
    if notes.strip():
        problems.append("frames tshark finds malformed or in error:\n" + notes)
    for row in rows:
        for field in ("ip.checksum.status", "udp.checksum.status", "icmp.checksum.status"):
            if row[field] not in ("", "1"):
                problems.append("frame %s: %s is %s (1 is good)" % (row["frame.number"], field, row[field]))
    dhcp = [row["dhcp.option.dhcp"] for row in rows if row["dhcp.option.dhcp"]]
    if dhcp != ["1", "2", "3", "5"]:
        problems.append("DHCP messages %s, not discover, offer, request, ack" % dhcp)
    if not any(row["arp.opcode"] == "1" for row in rows) or not any(row["arp.opcode"] == "2" for row in rows):
        problems.append("no ARP request and reply")
    requests = [row["data.len"] for row in rows if row["icmp.type"] == "8"]
    replies = [row["data.len"] for row in rows if row["icmp.type"] == "0"]
    if requests != ["56", "56", "4000"] or replies != requests:
        problems.append("echo requests %s and replies %s, not 56, 56 and 4000 bytes each" % (requests, replies))
    fragments = sum(1 for row in rows if row["ip.flags.mf"] == "1")
    if fragments != 4:
        problems.append("%d fragments with more to follow, not 2 each way" % fragments)
    echo = [row["echo.data"] for row in rows if "7" in row["udp.port"].split(",")]
    if len(echo) != 2 or echo[0] != echo[1] or not echo[0]:
        problems.append("the UDP echo on port 7 is not one datagram and the same bytes back: %s" % echo)
    for problem in problems:
        print(problem)
    print("%d frames read by tshark%s" % (len(rows), "" if problems else ": all as the demo says"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
