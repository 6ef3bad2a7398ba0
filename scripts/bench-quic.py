#!/usr/bin/env python3
"""The QUIC endpoint against the Go peer (quic-go) in one run, on loopback:

- download: SIZE bytes over one stream from the Go server, to our client and
  to the Go client; from our server and from the Go server to the Go client.
  MB/s and CPU seconds per GB of the side measured (client or server);
- handshakes: COUNT sequential connections to the Go server, full and
  resumed, from our client and from the Go client; and from the Go client to
  our server and to the Go server. Handshakes per second.

Each row runs ROUNDS times interleaved; medians with the spread are printed,
and the ratio ours / Go.

  scripts/bench-quic.py [build-dir]      env: SIZE (1 GiB), COUNT (300), ROUNDS (3)
"""

import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import cpu_seconds, median_spread  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
SIZE = int(os.environ.get("SIZE", str(1 << 30)))
COUNT = int(os.environ.get("COUNT", "300"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))


def find(name):
    for root, _, files in os.walk(build):
        if name in files:
            return os.path.join(root, name)
    sys.exit(f"{name} not found under {build}; build zentra_quic_bench_tool and zentra_testing_quicpeer")


PEER = find("quicpeer")
TOOL = find("zentra_quic_bench_tool")


class Server:
    """A server process that prints "READY <port>"."""

    def __init__(self, cmd):
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.p.stdout.readline()
        if not line.startswith("READY "):
            sys.exit(f"{cmd[0]} did not start: {line!r}")
        self.port = int(line.split()[1])

    def cpu(self):
        return cpu_seconds(self.p.pid)

    def stop(self):
        self.p.kill()
        self.p.wait()


def client(cmd):
    """Runs a client to its end; the fields it printed."""
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} {cmd[1]} failed: {p.stdout}{p.stderr}")
    return p.stdout.split()


def timed_client(cmd):
    """A client's figures and CPU seconds (from its rusage)."""
    before = os.times()
    fields = client(cmd)
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return fields, cpu


def rate(fields):
    """MB/s of a "BULK <n> <us>" line."""
    return int(fields[1]) / int(fields[2])


def per_second(fields):
    """Connections per second of a "HS <count> <us>" line."""
    return int(fields[1]) / (int(fields[2]) / 1e6)


def go_client_bulk(port):
    return [PEER, "-role", "bulk", "-connect", f"127.0.0.1:{port}", "-insecure", "-size", str(SIZE)]


def main():
    go = Server([PEER, "-role", "echo"])
    ours = Server([TOOL, "server"])
    rows = {k: [] for k in ("dl_client_ours", "dl_client_go", "cpu_client_ours", "cpu_client_go",
                             "dl_server_ours", "dl_server_go", "cpu_server_ours", "cpu_server_go",
                             "hs_full_ours", "hs_full_go", "hs_res_ours", "hs_res_go",
                             "hs_srv_ours", "hs_srv_go")}
    gb = SIZE / 1e9
    try:
        for _ in range(ROUNDS):
            f, cpu = timed_client([TOOL, "client", str(go.port), str(SIZE)])
            rows["dl_client_ours"].append(rate(f))
            rows["cpu_client_ours"].append(cpu / gb)
            f, cpu = timed_client(go_client_bulk(go.port))
            rows["dl_client_go"].append(rate(f))
            rows["cpu_client_go"].append(cpu / gb)
            for name, srv in (("ours", ours), ("go", go)):
                before = srv.cpu()
                f, _ = timed_client(go_client_bulk(srv.port))
                rows[f"dl_server_{name}"].append(rate(f))
                rows[f"cpu_server_{name}"].append((srv.cpu() - before) / gb)
            f = client([TOOL, "handshakes", str(go.port), str(COUNT)])
            rows["hs_full_ours"].append(per_second(f))
            f = client([PEER, "-role", "handshakes", "-connect", f"127.0.0.1:{go.port}", "-insecure",
                           "-count", str(COUNT)])
            rows["hs_full_go"].append(per_second(f))
            f = client([TOOL, "handshakes", str(go.port), str(COUNT), "resume"])
            rows["hs_res_ours"].append(per_second(f))
            f = client([PEER, "-role", "handshakes", "-connect", f"127.0.0.1:{go.port}", "-insecure",
                           "-count", str(COUNT), "-resume"])
            rows["hs_res_go"].append(per_second(f))
            for name, srv in (("ours", ours), ("go", go)):
                f = client([PEER, "-role", "handshakes", "-connect", f"127.0.0.1:{srv.port}", "-insecure",
                               "-count", str(COUNT)])
                rows[f"hs_srv_{name}"].append(per_second(f))
    finally:
        go.stop()
        ours.stop()

    def line(title, ours_key, go_key, unit, digits=0, lower_is_better=False):
        o, g = statistics.median(rows[ours_key]), statistics.median(rows[go_key])
        ratio = g / o if lower_is_better else o / g
        print(f"{title:<44} ours {median_spread(rows[ours_key], digits):>22} {unit:<9}"
              f" go {median_spread(rows[go_key], digits):>22}  ratio {ratio:.2f}")

    print(f"QUIC against quic-go, {SIZE >> 20} MiB downloads, {COUNT} handshakes, {ROUNDS} rounds (median, spread)")
    line("download, client side (from the Go server)", "dl_client_ours", "dl_client_go", "MB/s")
    line("  client CPU per GB", "cpu_client_ours", "cpu_client_go", "s/GB", 2, lower_is_better=True)
    line("download, server side (to the Go client)", "dl_server_ours", "dl_server_go", "MB/s")
    line("  server CPU per GB", "cpu_server_ours", "cpu_server_go", "s/GB", 2, lower_is_better=True)
    line("handshakes, full, client side", "hs_full_ours", "hs_full_go", "/s")
    line("handshakes, resumed, client side", "hs_res_ours", "hs_res_go", "/s")
    line("handshakes, full, server side (Go client)", "hs_srv_ours", "hs_srv_go", "/s")


if __name__ == "__main__":
    main()
