#!/usr/bin/env python3
"""Asks DNS servers on loopback through one SOCKS5 UDP association.

Usage: socks_udp.py SOCKS_PORT TARGET...
Opens one association at the SOCKS server, sends an A query for probe.test
to each target in turn, and prints the first address of each answer on a
line of its own (or "none" when none came in 5 s). A target is a port of
127.0.0.1, or NAME:PORT, sent with the name as its address.
"""
import socket
import struct
import sys


def query(qid):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in b"probe.test".split(b"."):
        q += bytes([len(label)]) + label
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def main():
    socks_port = int(sys.argv[1])
    targets = sys.argv[2:]
    ctl = socket.create_connection(("127.0.0.1", socks_port), timeout=5)
    ctl.sendall(b"\x05\x01\x00")
    if ctl.recv(2) != b"\x05\x00":
        raise SystemExit("greeting refused")
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp.settimeout(5)
    ctl.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", udp.getsockname()[1]))
    reply = ctl.recv(262)
    if len(reply) < 10 or reply[1] != 0:
        raise SystemExit("associate refused")
    relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
    if relay[0] == "0.0.0.0":
        relay = ("127.0.0.1", relay[1])
    for i, target in enumerate(targets):
        if ":" in target:
            name, port = target.rsplit(":", 1)
            head = b"\x00\x00\x00\x03" + bytes([len(name)]) + name.encode() + struct.pack(">H", int(port))
        else:
            head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", int(target))
        answer = "none"
        for _ in range(3):
            udp.sendto(head + query(0x1000 + i), relay)
            try:
                data, _ = udp.recvfrom(4096)
            except socket.timeout:
                continue
            dns = data[10:]
            # The last four bytes of a one-answer A reply are its address.
            if len(dns) >= 16 and struct.unpack(">H", dns[6:8])[0] >= 1:
                answer = socket.inet_ntoa(dns[-4:])
            break
        print(answer, flush=True)


if __name__ == "__main__":
    main()
