#!/usr/bin/env python3
"""The Linux side of scripts/soak-reassembly.

Sends UDP datagrams to the echo service of quorlin-host as IPv4 fragments
built by hand (raw socket): random sizes and fragment sizes, fragments
shuffled, some sent twice, identifications drawn from a small pool so that
they are reused all the time, and a share of datagrams deliberately left
incomplete, so that stale pieces of one datagram lie in wait for the next
one with its identification. Each datagram carries its sequence number and
random bytes; every echo is compared with what was sent.

With --flood N, a second thread sends about N spoofed 8-byte first
fragments a second from the peer's address, with random identifications,
the whole time.

Prints one summary line and exits 1 when any echo came back altered, or
when fewer than --min-delivered of the complete datagrams came back.
"""
import argparse
import os
import random
import socket
import struct
import threading
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp(src, dst, sport, dport, data, with_checksum=True):
    length = 8 + len(data)
    pseudo = src + dst + struct.pack("!BBH", 0, 17, length)
    head = struct.pack("!HHHH", sport, dport, length, 0)
    # Without a checksum (0, RFC 768) nothing above IP can catch a datagram
    # reassembled from pieces of two.
    c = (checksum(pseudo + head + data) or 0xFFFF) if with_checksum else 0
    return struct.pack("!HHHH", sport, dport, length, c) + data


def ip_fragment(src, dst, ident, offset, more, payload, proto=17):
    flags = (0x2000 if more else 0) | (offset // 8)
    head = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, flags, 64, proto, 0, src, dst)
    c = checksum(head)
    return head[:10] + struct.pack("!H", c) + head[12:] + payload


def fragments(datagram, rng):
    """[(offset, more, bytes)] covering datagram, pieces a multiple of 8."""
    out = []
    offset = 0
    while offset < len(datagram):
        size = rng.randrange(64, 1481, 8)
        piece = datagram[offset:offset + size]
        out.append((offset, offset + size < len(datagram), piece))
        offset += size
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--local", required=True)
    ap.add_argument("--remote", required=True)
    ap.add_argument("--port", type=int, default=7)
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--ids", type=int, default=256, help="size of the identification pool")
    ap.add_argument("--incomplete", type=float, default=0.005)
    ap.add_argument("--duplicate", type=float, default=0.05)
    ap.add_argument("--min-delivered", type=float, default=0.95)
    ap.add_argument("--flood", type=int, default=0, metavar="PER_SECOND",
                    help="spoofed first fragments a second from the peer's address (0: none)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--no-udp-checksum", action="store_true",
                    help="send UDP checksum 0, so that a mixture reaches the echo and comes back altered")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    src = socket.inet_aton(args.local)
    dst = socket.inet_aton(args.remote)

    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind((args.local, 0))
    sport = rx.getsockname()[1]
    rx.settimeout(0.5)

    stop = threading.Event()
    flooded = [0]

    def flood():
        frng = random.Random(args.seed + 1)
        burst = max(1, args.flood // 100)
        while not stop.is_set():
            for _ in range(burst):
                raw.sendto(ip_fragment(src, dst, frng.randrange(65536), 0, True, os.urandom(8)), (args.remote, 0))
                flooded[0] += 1
            time.sleep(0.01)

    flooder = threading.Thread(target=flood, daemon=True) if args.flood else None
    if flooder:
        flooder.start()

    complete = delivered = altered = lost = incomplete = 0
    started = time.time()
    for seq in range(args.count):
        size = rng.randrange(1500, 9000)
        data = struct.pack("!I", seq) + rng.randbytes(size - 4)
        ident = 1 + seq % args.ids
        pieces = fragments(udp(src, dst, sport, args.port, data, not args.no_udp_checksum), rng)
        if rng.random() < args.duplicate:
            pieces.append(rng.choice(pieces))  # a retransmission: the same bytes again
        rng.shuffle(pieces)
        left_out = rng.random() < args.incomplete and len(pieces) > 1
        if left_out:
            pieces.pop(rng.randrange(len(pieces)))
            incomplete += 1
        for offset, more, piece in pieces:
            raw.sendto(ip_fragment(src, dst, ident, offset, more, piece), (args.remote, 0))
        if left_out:
            continue
        complete += 1
        deadline = time.time() + 0.5
        while True:
            try:
                reply = rx.recv(70000)
            except socket.timeout:
                lost += 1
                break
            if len(reply) >= 4 and struct.unpack("!I", reply[:4])[0] == seq:
                if reply == data:
                    delivered += 1
                else:
                    altered += 1
                break
            if time.time() > deadline:
                lost += 1
                break
    stop.set()
    took = time.time() - started
    print(f"soak: {complete} complete datagrams sent, {delivered} echoed intact, {altered} altered, {lost} lost; "
          f"{incomplete} left incomplete, {args.ids} identifications, {flooded[0]} flood fragments, {took:.1f} s")
    ok = altered == 0 and delivered >= args.min_delivered * complete
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
