#!/usr/bin/env python3
"""Memory of HTTP CONNECT tunnels: the engine's mixed port against tinyproxy,
in the same run, on loopback only.

Each round starts a fresh proxy, warms it with a few tunnels, then opens N
CONNECT tunnels to a local echo server (each carries a payload there and
back) and holds them open, closes them all, and (the engine only) asks for
"forceGc". Rows: resident memory per open tunnel, and memory kept after they
closed (resident after minus resident before). Rounds alternate engine and
peer; the figures are medians with their spread.

    python3 scripts/bench-memory.py [engine binary] [tunnels] [rounds] [payload bytes]
"""

import concurrent.futures
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import Engine, free_port, median_spread, raise_nofile, rss_kib, wait_port


# Connections the echo server holds open.
OPEN = [0]


def echo_server(port):
    """Echoes every connection; closes it when the client ends its side."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(4096)
    ls.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(ls, selectors.EVENT_READ)

    def loop():
        while True:
            for key, _ in sel.select():
                if key.fileobj is ls:
                    try:
                        while True:
                            c, _ = ls.accept()
                            c.setblocking(True)
                            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                            sel.register(c, selectors.EVENT_READ)
                            OPEN[0] += 1
                    except BlockingIOError:
                        pass
                    continue
                c = key.fileobj
                try:
                    d = c.recv(65536)
                except OSError:
                    d = b""
                if d:
                    c.sendall(d)
                else:
                    sel.unregister(c)
                    c.close()
                    OPEN[0] -= 1

    threading.Thread(target=loop, daemon=True).start()


def open_tunnel(proxy, target, payload):
    s = socket.create_connection(("127.0.0.1", proxy), timeout=20)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(f"CONNECT 127.0.0.1:{target} HTTP/1.1\r\nHost: 127.0.0.1:{target}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        d = s.recv(4096)
        if not d:
            raise RuntimeError("proxy closed the CONNECT")
        head += d
    status = head.split(b"\r\n", 1)[0]
    if b" 200 " not in status:
        raise RuntimeError(f"CONNECT answered {status!r}")
    s.sendall(payload)
    got = len(head.split(b"\r\n\r\n", 1)[1])
    while got < len(payload):
        d = s.recv(65536)
        if not d:
            raise RuntimeError("tunnel closed early")
        got += len(d)
    return s


def measure(pid, proxy, target, n, payload, reclaim):
    """(KiB per open tunnel, KiB kept after close, base KiB) of one proxy."""
    def open_many(count):
        # Opened 64 at a time: a peer may hold each exchange for tens of ms.
        with concurrent.futures.ThreadPoolExecutor(64) as pool:
            return list(pool.map(lambda _: open_tunnel(proxy, target, payload), range(count)))

    for s in open_many(20):
        s.close()
    time.sleep(1)
    reclaim()
    base = rss_kib(pid)
    tunnels = open_many(n)
    time.sleep(0.5)
    active = rss_kib(pid)
    for s in tunnels:
        s.close()
    # Every tunnel has ended at the proxy once its far end has closed too.
    end = time.time() + 60
    while OPEN[0] > 0 and time.time() < end:
        time.sleep(0.1)
    time.sleep(1)
    reclaim()
    time.sleep(0.5)
    after = rss_kib(pid)
    return (active - base) / n, after - base, base


def engine_round(binary, target, n, payload):
    port = free_port()
    engine = Engine(binary, {"mixed-port": port, "mode": "global", "rules": ["MATCH,DIRECT"]})
    try:
        wait_port(port)
        return measure(engine.pid, port, target, n, payload, lambda: engine.call("forceGc"))
    finally:
        engine.close()


def tinyproxy_round(work, target, n, payload):
    port = free_port()
    conf = os.path.join(work, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\nMaxClients {n + 100}\n"
                "LogLevel Critical\n")
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        return measure(proc.pid, port, target, n, payload, lambda: None)
    finally:
        proc.kill()
        proc.wait()


def main():
    raise_nofile()
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    payload = b"x" * (int(sys.argv[4]) if len(sys.argv) > 4 else 4096)
    target = free_port()
    echo_server(target)
    work = tempfile.mkdtemp(prefix="quarn-memory-")
    rows = {"engine": [], "tinyproxy": []}
    for _ in range(rounds):
        rows["engine"].append(engine_round(binary, target, n, payload))
        rows["tinyproxy"].append(tinyproxy_round(work, target, n, payload))

    def col(name, i, scale=1.0):
        return [r[i] / scale for r in rows[name]]

    print(f"{n} CONNECT tunnels, {len(payload)} bytes each way, {rounds} rounds; median (min–max)")
    print(f"{'row':38} {'engine':>18} {'tinyproxy':>18} {'ratio':>6}")
    for label, i, scale in (("resident before, MiB", 2, 1024), ("KiB per open tunnel", 0, 1),
                            ("kept after close, MiB", 1, 1024)):
        e, p = col("engine", i, scale), col("tinyproxy", i, scale)
        em, pm = sorted(e)[len(e) // 2], sorted(p)[len(p) // 2]
        ratio = f"{em / pm:.2f}" if abs(pm) > 1e-9 else "-"
        print(f"{label:38} {median_spread(e, 1):>18} {median_spread(p, 1):>18} {ratio:>6}")


if __name__ == "__main__":
    main()
