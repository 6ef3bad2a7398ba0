#!/usr/bin/env python3
"""curl downloads through the engine's mixed port and a socks5 node whose
"smux" map carries them over one multiplexed connection, per session kind
(smux, yamux, h2mux), 1 and 16 at once, against the same node without "smux"
(1 and 16 plain connections), same run. The node's server is the
multiplexer's Go test peer (Debian's session libraries), which also relays
plain SOCKS5 requests; the web server is the same peer serving N bytes.
Prints throughput, the engine's and the node server's CPU time per GB
carried (plain connections are spliced in the kernel, in the engine and in
the server, multiplexed streams cannot be) with the cores the server kept
busy, and each muxed row as a share of the plain row with as many
downloads (goals: 1 stream >= 90%, 16 streams >= 80%). Beside each muxed row,
what the session libraries' own client reaches through the same server in
the same run (the server's own limit), and the engine's share of it.

Then the same rows engine to engine, the Go peer out of the path: the client
engine's shadowsocks node (aes-128-gcm, with and without "smux") → a second
engine's "shadowsocks" listener, whose bridge serves the multiplex marker →
DIRECT to the web server. Here plain is not spliced either (both hops
encrypt), so the ratios compare the multiplexer alone. One session is one
carrier connection whose cipher runs on one thread at each end, so 16 muxed
streams are also shown against one plain connection.

  bench-mux.py [engine] [seconds per row] [kind ...]

With kinds named, only their rows run (the plain rows always do). With
QUARN_BENCH_MUX_ROWS=go or e2e only those rows run. With
QUARN_BENCH_MUX_CPUS=LIST (say "4,5") both engines of the engine-to-engine rows
are pinned to those cores, for plain and muxed rows alike: at an equal CPU
budget the ratios show the multiplexer's own overhead rather than how many
cores it can spread over (the unpinned rows stay the goal's). With
QUARN_BENCH_PERF=DIR set, each muxed row's engine runs under
`perf record -g`, its profile written to DIR/<kind>-<n>.data."""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_SOURCE = os.path.join(HERE, "..", "core", "Korvo.Zentra", "transport", "mux", "testdata", "muxpeer")
KINDS = ("smux", "yamux", "h2mux")
TRIALS = 3


def build_peer(into):
    out = os.path.join(into, "muxpeer")
    env = dict(os.environ, GOPATH="/usr/share/gocode", GO111MODULE="off", GOFLAGS="",
               GOCACHE=os.path.join(into, "gocache"))
    subprocess.run(["go", "build", "-o", out, "."], cwd=PEER_SOURCE, env=env, check=True)
    return out


SS_CIPHER, SS_PASSWORD = "aes-128-gcm", "bench-password"


def node(peer_port, kind, ss=False):
    if ss:
        n = {"name": "node", "type": "ss", "server": "127.0.0.1", "port": peer_port, "cipher": SS_CIPHER,
             "password": SS_PASSWORD, "udp": False}
    else:
        n = {"name": "node", "type": "socks5", "server": "127.0.0.1", "port": peer_port, "udp": False}
    if kind != "plain":
        n["smux"] = {"enabled": True, "protocol": kind, "max-connections": 1}
    return n


def downloads(mixed, web, count, size):
    """`count` curl downloads of `size` bytes at once; bytes carried, seconds."""
    url = f"http://127.0.0.1:{web}/{size}"
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--socks5-hostname",
                               f"127.0.0.1:{mixed}", url], stdout=subprocess.PIPE, text=True)
             for _ in range(count)]
    got = 0
    for p in procs:
        out, _ = p.communicate()
        got += int(out or 0)
    elapsed = time.monotonic() - start
    if got != count * size:
        raise RuntimeError(f"{count} downloads of {size} bytes carried {got}")
    return got, elapsed


def engine_cpus():
    """The cores QUARN_BENCH_MUX_CPUS pins the engine-to-engine engines to, or None."""
    text = os.environ.get("QUARN_BENCH_MUX_CPUS", "")
    return {int(c) for c in text.split(",") if c.strip()} or None


def measure(binary, peer, peer_port, web, kind, count, size, ss=False, cpus=None):
    """Median over trials of (bytes/s, engine CPU s/GB, node server CPU s/GB), a fresh engine per kind
    and count. With `ss` the node is a shadowsocks one and `peer` the server engine."""
    perf_dir = os.environ.get("QUARN_BENCH_PERF") if kind != "plain" else None
    mixed = benchlib.free_port()
    config = {"mixed-port": mixed, "mode": "rule", "log-level": "warning", "rule": ["MATCH,node"],
              "proxies": [node(peer_port, kind, ss)]}
    engine = benchlib.Engine(binary, config, cpus=cpus)
    try:
        benchlib.wait_port(mixed)
        downloads(mixed, web, count, 1 << 20)  # opens the session
        perf = None
        if perf_dir:
            perf = subprocess.Popen(["perf", "record", "-g", "-q", "-o", os.path.join(perf_dir, f"{'e2e-' if ss else ''}{kind}-{count}.data"),
                                     "-p", str(engine.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        rates, cpus, peer_cpus = [], [], []
        for _ in range(TRIALS):
            before, peer_before = benchlib.cpu_seconds(engine.pid), benchlib.cpu_seconds(peer.pid)
            got, secs = downloads(mixed, web, count, size)
            after, peer_after = benchlib.cpu_seconds(engine.pid), benchlib.cpu_seconds(peer.pid)
            rates.append(got / secs)
            cpus.append((after - before) / (got / 1e9))
            peer_cpus.append((peer_after - peer_before) / (got / 1e9))
        if perf:
            perf.send_signal(2)
            perf.wait()
        return statistics.median(rates), statistics.median(cpus), statistics.median(peer_cpus)
    finally:
        engine.close()


def library_client(peer_bin, peer_port, web, kind, count, size):
    """Median bytes/s of the libraries' own client: `count` downloads of `size` bytes over one session."""
    rates = []
    for _ in range(TRIALS):
        out = subprocess.run([peer_bin, "-mode", "mux-download", "-connect", f"127.0.0.1:{peer_port}",
                              "-protocol", str(KINDS.index(kind)), "-target", f"127.0.0.1:{web}",
                              "-count", str(count), "-size", str(count * size)],
                             capture_output=True, text=True, check=True).stdout.split()
        rates.append(int(out[0]) / float(out[1]))
    return statistics.median(rates)


def engine_to_engine(binary, web, secs, kinds):
    """The rows through a second engine's shadowsocks listener instead of the Go server."""
    ss_port = benchlib.free_port()
    cpus = engine_cpus()
    if cpus:
        print(f"e2e rows with both engines pinned to cores {','.join(map(str, sorted(cpus)))} (equal CPU budget)")
    server = benchlib.Engine(binary, {
        "mixed-port": benchlib.free_port(), "mode": "rule", "log-level": "warning", "rule": ["MATCH,DIRECT"],
        "listeners": [{"name": "ss-in", "type": "shadowsocks", "listen": "127.0.0.1", "port": ss_port,
                       "cipher": SS_CIPHER, "password": SS_PASSWORD, "udp": False}],
    }, cpus=cpus)
    try:
        benchlib.wait_port(ss_port)
        rate, _, _ = measure(binary, server, ss_port, web, "plain", 1, 256 << 20, ss=True, cpus=cpus)
        per_download = {1: max(16 << 20, int(rate * secs)), 16: max(4 << 20, int(rate * secs / 8))}
        plain = {n: measure(binary, server, ss_port, web, "plain", n, per_download[n], ss=True, cpus=cpus)
                 for n in (1, 16)}
        for n in (1, 16):
            bps, cpu, peer_cpu = plain[n]
            print(f"e2e plain  {n:2} download(s): {bps * 8 / 1e9:6.2f} Gbit/s, client engine CPU {cpu:5.2f} s/GB, "
                  f"server engine {peer_cpu:5.2f} s/GB")
        for kind in kinds:
            for n in (1, 16):
                bps, cpu, peer_cpu = measure(binary, server, ss_port, web, kind, n, per_download[n], ss=True, cpus=cpus)
                goal = 0.9 if n == 1 else 0.8
                share = bps / plain[n][0]
                print(f"e2e {kind:6} {n:2} download(s): {bps * 8 / 1e9:6.2f} Gbit/s, client engine CPU {cpu:5.2f} s/GB, "
                      f"server engine {peer_cpu:5.2f} s/GB, {share * 100:5.1f}% of e2e plain "
                      f"(goal {goal * 100:.0f}%: {'met' if share >= goal else 'MISSED'})"
                      + (f", {bps / plain[1][0] * 100:5.1f}% of one plain connection" if n > 1 else ""), flush=True)
    finally:
        server.close()


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore")
    secs = float(sys.argv[2]) if len(sys.argv) > 2 else 3
    kinds = tuple(sys.argv[3:]) or KINDS
    for p in ("go", "curl"):
        if subprocess.run(["sh", "-c", f"command -v {p}"], capture_output=True).returncode != 0:
            print(f"bench-mux.py: {p} missing: run scripts/install-deps.sh")
            return
    work = tempfile.mkdtemp(prefix="quarn-bench-mux-")
    peer = build_peer(work)
    peer_port, web = benchlib.free_port(), benchlib.free_port()
    procs = [subprocess.Popen([peer, "-mode", "mux", "-relay", "-listen", f"127.0.0.1:{peer_port}"]),
             subprocess.Popen([peer, "-mode", "web", "-listen", f"127.0.0.1:{web}"])]
    try:
        benchlib.wait_port(peer_port)
        benchlib.wait_port(web)
        rows = os.environ.get("QUARN_BENCH_MUX_ROWS", "")
        if rows != "go":
            engine_to_engine(binary, web, secs, kinds)
        if rows == "e2e":
            return
        # Sizes that take about `secs` through a plain connection.
        probe_bytes = 256 << 20
        rate, _, _ = measure(binary, procs[0], peer_port, web, "plain", 1, probe_bytes)
        per_download = {1: max(16 << 20, int(rate * secs)), 16: max(4 << 20, int(rate * secs / 8))}
        plain = {n: measure(binary, procs[0], peer_port, web, "plain", n, per_download[n]) for n in (1, 16)}
        for n in (1, 16):
            bps, cpu, peer_cpu = plain[n]
            print(f"plain  {n:2} download(s): {bps * 8 / 1e9:6.2f} Gbit/s, engine CPU {cpu:5.2f} s/GB, "
                  f"server {peer_cpu:5.2f} s/GB ({peer_cpu * bps / 1e9:4.2f} cores)")
        for kind in kinds:
            for n in (1, 16):
                bps, cpu, peer_cpu = measure(binary, procs[0], peer_port, web, kind, n, per_download[n])
                goal = 0.9 if n == 1 else 0.8
                share = bps / plain[n][0]
                lib = library_client(peer, peer_port, web, kind, n, per_download[n])
                print(f"{kind:6} {n:2} download(s): {bps * 8 / 1e9:6.2f} Gbit/s, engine CPU {cpu:5.2f} s/GB, "
                      f"server {peer_cpu:5.2f} s/GB ({peer_cpu * bps / 1e9:4.2f} cores), {share * 100:5.1f}% of plain (goal {goal * 100:.0f}%: {'met' if share >= goal else 'MISSED'}); "
                      f"library client {lib * 8 / 1e9:6.2f} Gbit/s ({lib / plain[n][0] * 100:5.1f}% of plain), engine {bps / lib * 100:5.1f}% of it")
    finally:
        for p in procs:
            p.kill()
            p.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
