#!/usr/bin/env python3
"""iperf3 through TUIC, engine to engine: a client engine's port forward whose
proxy is a tuic node, to a server engine's "tuic" listener, to iperf3 on
loopback (no other TUIC program is packaged to compare with, so the figures
are set against iperf3 straight on loopback). One stream each way for
versions 5 and 4, with the CPU time of both engines per gigabyte carried.
Each run has its own iperf3 server and client engine; the server engine is
shared. Then UDP in "quic" relay mode (each datagram and each answer on a
stream of its own), versions 5 and 4: DATAGRAMS (default 100,000) datagrams
of 500 bytes through a SOCKS5 UDP association of the client engine to a UDP
echo, eight in flight, with the resident memory of both engines before, after
every fifth of them and once the association has closed. While the flow runs
each side grows by the QUIC library's record of every one-way stream the
other side opened (ngtcp2 0.12 frees one only with its connection, about a
quarter KiB each); the client drops such a connection once it rests, so both
come back after the close.

  scripts/bench-tuic.py [engine] [seconds]"""

import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

UUID = "8e1a2f00-0000-4000-8000-000000000001"


def iperf(port, seconds, reverse):
    args = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-J"]
    if reverse:
        args.append("-R")
    out = json.loads(subprocess.run(args, capture_output=True, text=True).stdout)
    if "error" in out:
        raise RuntimeError(out["error"])
    end = out["end"]["sum_received"]
    return end["bits_per_second"], end["bytes"]


def main() -> int:
    engine = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore"
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    tuic_port = benchlib.free_port()
    server = benchlib.Engine(engine, {
        "mixed-port": benchlib.free_port(), "mode": "rule", "log-level": "warning", "rule": ["MATCH,DIRECT"],
        "listeners": [{"name": "tuic-in", "type": "tuic", "listen": "127.0.0.1", "port": tuic_port,
                       "token": ["tok"], "users": {UUID: "secret"}}],
    })
    nodes = {
        "v5": {"uuid": UUID, "password": "secret"},
        "v4": {"token": "tok"},
    }
    rc = 0
    try:
        for reverse in (False, True):
            with IperfServer() as port:
                direct, _ = iperf(port, seconds, reverse)
            print(f"loopback {'download' if reverse else 'upload  '} {direct / 1e9:6.2f} Gbit/s", flush=True)
        # Each run has an iperf3 server and a client engine of its own.
        for version, extra in nodes.items():
            for reverse in (False, True):
                label = "download" if reverse else "upload  "
                with IperfServer() as port:
                    forward = benchlib.free_port()
                    node = dict({"name": "node", "type": "tuic", "server": "127.0.0.1", "port": tuic_port,
                                 "skip-cert-verify": True}, **extra)
                    client = benchlib.Engine(engine, {
                        "mixed-port": benchlib.free_port(), "mode": "rule", "log-level": "warning",
                        "rule": ["MATCH,node"], "proxies": [node],
                        "tunnels": [f"tcp,127.0.0.1:{forward},127.0.0.1:{port},node"],
                    })
                    try:
                        # No probe of the forward: it would reach iperf3 and take its one client slot.
                        time.sleep(1)
                        c0, s0 = benchlib.cpu_seconds(client.pid), benchlib.cpu_seconds(server.pid)
                        bps, nbytes = iperf(forward, seconds, reverse)
                        c1, s1 = benchlib.cpu_seconds(client.pid), benchlib.cpu_seconds(server.pid)
                        gb = nbytes / 1e9
                        print(f"tuic {version} {label} {bps / 1e9:6.2f} Gbit/s  client {(c1 - c0) / gb:5.2f} CPU s/GB"
                              f"  server {(s1 - s0) / gb:5.2f} CPU s/GB", flush=True)
                    except RuntimeError as e:
                        print(f"tuic {version} {label} failed: {e}", flush=True)
                        rc = 1
                    finally:
                        time.sleep(1)  # the test's connections end before the engine does
                        client.close()
        for version, extra in nodes.items():
            quic_udp_memory(engine, server, tuic_port, version, extra)
    finally:
        server.close()
    return rc


def quic_udp_memory(engine, server, tuic_port, version, extra):
    count = int(os.environ.get("DATAGRAMS", "100000"))
    echo = benchlib.UdpEcho()
    mixed = benchlib.free_port()
    node = dict({"name": "node", "type": "tuic", "server": "127.0.0.1", "port": tuic_port, "skip-cert-verify": True,
                 "udp-relay-mode": "quic"}, **extra)
    client = benchlib.Engine(engine, {"mixed-port": mixed, "mode": "rule", "log-level": "warning",
                                      "rule": ["MATCH,node"], "proxies": [node]})
    try:
        benchlib.wait_port(mixed)
        control, relay = benchlib.socks5_udp_associate(mixed)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.settimeout(2)
        payload = benchlib.socks5_udp_head(echo.port) + b"q" * 500

        def rss():
            return f"client {benchlib.rss_kib(client.pid) / 1024:6.1f} MiB  server {benchlib.rss_kib(server.pid) / 1024:6.1f} MiB"

        print(f"tuic {version} quic-mode UDP, before:        {rss()}", flush=True)
        window, sent, answered, lost = 8, 0, 0, 0
        start = time.time()
        while answered + lost < count:
            while sent < count and sent - answered - lost < window:
                udp.sendto(payload, relay)
                sent += 1
            try:
                udp.recv(2048)
                answered += 1
            except socket.timeout:
                lost += sent - answered - lost
            if (answered + lost) % (count // 5) == 0:
                print(f"tuic {version} quic-mode UDP, {answered + lost:7,} sent: {rss()}  ({lost} unanswered)",
                      flush=True)
        rate = count / (time.time() - start)
        control.close()
        udp.close()
        time.sleep(10)  # the association's close ends its session
        print(f"tuic {version} quic-mode UDP, closed +10 s:  {rss()}  ({rate:,.0f} datagrams/s)", flush=True)
    finally:
        client.close()
        echo.close()


class IperfServer:
    """An iperf3 server for one test on a loopback port of its own."""

    def __enter__(self):
        self.port = benchlib.free_port()
        self.proc = subprocess.Popen(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        return self.port

    def __exit__(self, *_):
        self.proc.kill()
        self.proc.wait()


if __name__ == "__main__":
    sys.exit(main())
