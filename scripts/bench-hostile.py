#!/usr/bin/env python3
"""Measures the engine's mixed port under hostile load, on loopback only.

1. The hostile head: one HTTP request of 60,000 header lines and a
   300,000-token Connection header (about 2.6 MB) is sent while a second
   client's small proxied request is timed: the figure is how long the
   hostile request takes to be answered (431) and how long the small one
   waited meanwhile.
2. Slow clients: one bulk transfer through SOCKS5 CONNECT to a local sink,
   alone and beside 1,000 slow clients, alternated for several rounds: the
   bulk rate beside them should stay within 10 % of its rate alone. Two kinds
   of slow client: "handshake" clients dribble a SOCKS5 handshake a byte a
   second, "tunnel" clients have a tunnel open and send a byte a second
   through it. The load comes from scripts/loadgen.c (compiled here), in
   processes of their own pinned to CPUs apart from the proxy's, so that the
   driver is not the limit; microsocks under the same load is the peer.

    python3 scripts/bench-hostile.py [engine binary] [seconds per bulk run] [rounds]
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import Engine, build_loadgen, cpu_seconds, free_port, median_spread, raise_nofile, wait_port


def http_server(port):
    """Answers every request with a small 200; one thread per connection."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(128)

    def serve(c):
        try:
            buf = b""
            while True:
                d = c.recv(65536)
                if not d:
                    return
                buf += d
                while b"\r\n\r\n" in buf:
                    buf = buf.split(b"\r\n\r\n", 1)[1]
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        except OSError:
            pass
        finally:
            c.close()

    def loop():
        while True:
            c, _ = ls.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def small_request(mixed, web):
    s = socket.create_connection(("127.0.0.1", mixed), timeout=120)
    t0 = time.time()
    s.sendall(f"GET http://127.0.0.1:{web}/ HTTP/1.1\r\nHost: 127.0.0.1:{web}\r\n\r\n".encode())
    got = s.recv(4096)
    s.close()
    return time.time() - t0, got.split(b"\r\n", 1)[0].decode(errors="replace")


def hostile_head(mixed, web):
    head = f"GET http://127.0.0.1:{web}/ HTTP/1.1\r\nHost: 127.0.0.1:{web}\r\n"
    head += "".join(f"X-{i}: v\r\n" for i in range(60000))
    head += "Connection: " + ", ".join(f"X-{i % 60000}" for i in range(300000)) + "\r\n\r\n"
    data = head.encode()
    s = socket.create_connection(("127.0.0.1", mixed), timeout=300)
    t0 = time.time()
    sender = threading.Thread(target=lambda: _send_quietly(s, data), daemon=True)
    sender.start()
    result = {}
    waiter = threading.Thread(target=lambda: result.update(small=small_request(mixed, web)), daemon=True)
    time.sleep(0.05)
    waiter.start()
    try:
        status = s.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError as e:
        status = f"error {e}"
    took = time.time() - t0
    waiter.join(120)
    s.close()
    return len(data), took, status, result.get("small")


def _send_quietly(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass


# CPUs of the proxy under test, the bulk sender, its sink and the slow clients:
# apart when the machine has enough, so that the driver does not take the
# proxy's time.
def cpu_split():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 6:
        return (set(cpus),) * 4
    half = len(cpus) // 2
    return set(cpus[:half]), {cpus[half]}, {cpus[half + 1]}, set(cpus[half + 2:])


def pinned(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


class Load:
    """The slow clients, in their own process, until the block ends."""

    def __init__(self, loadgen, proxy, n, kind, dest, cpus):
        self.proc = subprocess.Popen([loadgen, "slow", str(proxy), str(n), kind, str(dest)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     preexec_fn=pinned(cpus))
        self.ready = int(self.proc.stdout.readline().split()[1])

    def __enter__(self):
        time.sleep(2)  # let the proxy settle with them
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(30)


def bulk(loadgen, proxy, sink, seconds, cpus, pid):
    """(MB/s, the proxy's CPU seconds per GB) of one bulk run."""
    before = cpu_seconds(pid)
    out = subprocess.run([loadgen, "bulk", str(proxy), str(sink), str(seconds)], capture_output=True, text=True,
                         check=True, preexec_fn=pinned(cpus))
    rate = float(out.stdout)
    return rate, (cpu_seconds(pid) - before) / (rate * seconds / 1000)


KINDS = ("handshake", "tunnel")


def slow_round(loadgen, proxy, pid, sinks, seconds, cpus, into):
    """Bulk runs alone, beside each kind of slow client, and alone again
    between them, added to `into`: the rates under "alone" and each kind, the
    ratio of each loaded run to the mean of the alone runs on either side
    under "% kind", the proxy's CPU seconds per GB under "cpu alone" and
    "cpu kind", and the clients that opened under "ready"."""
    bulk_sink, slow_sink = sinks
    _, bulk_cpus, _, load_cpus = cpus

    def run(label):
        rate, cpu = bulk(loadgen, proxy, bulk_sink, seconds, bulk_cpus, pid)
        into.setdefault(label, []).append(rate)
        into.setdefault(f"cpu {label}", []).append(cpu)
        return rate

    before = run("alone")
    for kind in KINDS:
        with Load(loadgen, proxy, 1000, kind, slow_sink, load_cpus) as load:
            into.setdefault("ready", {})[kind] = load.ready
            rate = run(kind)
        after = run("alone")
        into.setdefault(f"% {kind}", []).append(200 * rate / (before + after))
        before = after


def report_slow(name, r):
    print(f"{name}: bulk MB/s alone {median_spread(r['alone'])}, CPU s/GB {median_spread(r['cpu alone'], 2)}")
    for kind in KINDS:
        print(f"  beside {r['ready'][kind]} {kind} clients: {median_spread(r[kind])} MB/s, "
              f"{median_spread(r['% ' + kind])} % of alone, CPU s/GB {median_spread(r['cpu ' + kind], 2)}")


def main():
    raise_nofile()
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp(prefix="quarn-hostile-")
    loadgen = build_loadgen(work)
    cpus = cpu_split()
    proxy_cpus, bulk_cpus, sink_cpus, load_cpus = cpus
    mixed, web, bulk_sink, slow_sink, peer = (free_port() for _ in range(5))
    http_server(web)
    sinks = []
    for port, where in ((bulk_sink, sink_cpus), (slow_sink, load_cpus)):
        sinks.append(subprocess.Popen([loadgen, "sink", str(port)], stdout=subprocess.DEVNULL,
                                      preexec_fn=pinned(where)))
        wait_port(port)
    engine = Engine(binary, {"mixed-port": mixed, "mode": "global", "rules": ["MATCH,DIRECT"]}, cpus=proxy_cpus)
    microsocks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(peer)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, preexec_fn=pinned(proxy_cpus))
    try:
        wait_port(mixed)
        wait_port(peer)
        size, took, status, small = hostile_head(mixed, web)
        print(f"hostile head: {size / 1e6:.2f} MB answered \"{status}\" after {took:.2f} s; "
              f"a small request meanwhile: {small[0]:.3f} s, \"{small[1]}\"" if small else "small request: no answer")
        print(f"slow clients: {rounds} rounds of {seconds:g} s bulk runs; proxy on CPUs {sorted(proxy_cpus)}, "
              f"bulk on {sorted(bulk_cpus)}, its sink on {sorted(sink_cpus)}, slow clients on {sorted(load_cpus)}; median (min–max)")
        results = {"engine": {}, "microsocks": {}}
        for _ in range(rounds):
            for name, port, pid in (("engine", mixed, engine.pid), ("microsocks", peer, microsocks.pid)):
                slow_round(loadgen, port, pid, (bulk_sink, slow_sink), seconds, cpus, results[name])
        for name, r in results.items():
            report_slow(name, r)
    finally:
        engine.close()
        microsocks.kill()
        for p in sinks:
            p.kill()


if __name__ == "__main__":
    main()
