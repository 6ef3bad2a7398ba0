#!/usr/bin/env python3
"""Memory of idle proxied SOCKS5 connections: the engine's mixed port against
microsocks, in the same run, on loopback only.

Each round starts a fresh proxy, warms it with a few connections, then opens
N SOCKS5 CONNECTs to a local echo server (each carries a payload there and
back) and holds them idle, closes them all, waits 5 s, and (the engine only)
asks for "forceGc". Rows: resident memory per held connection, and the share
of that growth given back 5 s after the close and after "forceGc". Rounds
alternate engine and peer; the figures are medians with their spread.

A last round holds ANSWER_HELD (default 10,000) idle connections through the
engine and meanwhile times the app's own calls (traffic, memory, proxies, the
connection list, a proxy change), each in turn for ANSWER_SECS (default 5)
seconds: the row is the slowest answer of each call, from the call until its
whole reply line has arrived.

Exits 1 when the engine misses a goal: at most 12 KiB per idle connection, at
least 50 % given back within 5 s of the close and 80 % after "forceGc", every
answer within 100 ms while the connections are held.

    python3 scripts/bench-memory.py [engine binary] [connections] [rounds] [payload bytes]
"""

import concurrent.futures
import os
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import HERE, Engine, free_port, median_spread, raise_nofile, rss_kib, wait_port

GOAL_KIB_PER_CONN = 12.0
GOAL_BACK_AFTER_CLOSE = 50.0
GOAL_BACK_AFTER_GC = 80.0
GOAL_ANSWER_MS = 100.0
ANSWER_HELD = int(os.environ.get("ANSWER_HELD", "10000"))
ANSWER_SECS = float(os.environ.get("ANSWER_SECS", "5"))
# The calls the app makes while it runs: its one-second refresh, the
# connections page and a proxy change.
ANSWER_CALLS = (("getTraffic", None), ("getTotalTraffic", None), ("getMemory", None), ("getProxies", None),
                ("getConnections", None), ("changeProxy", '{"group-name": "GLOBAL", "proxy-name": "DIRECT"}'))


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
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise RuntimeError("proxy refused the SOCKS5 greeting")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target))
    reply = b""
    while len(reply) < 10:
        d = s.recv(10 - len(reply))
        if not d:
            raise RuntimeError("proxy closed the CONNECT")
        reply += d
    if reply[1] != 0:
        raise RuntimeError(f"CONNECT answered {reply[1]}")
    s.sendall(payload)
    got = 0
    while got < len(payload):
        d = s.recv(65536)
        if not d:
            raise RuntimeError("tunnel closed early")
        got += len(d)
    return s


def measure(pid, proxy, target, n, payload, reclaim):
    """(KiB per held connection, % given back 5 s after the close, % after
    reclaim, base KiB) of one proxy."""
    def open_many(count):
        # Opened 64 at a time: a peer may hold each exchange for tens of ms.
        with concurrent.futures.ThreadPoolExecutor(64) as pool:
            return list(pool.map(lambda _: open_tunnel(proxy, target, payload), range(count)))

    for s in open_many(20):
        s.close()
    time.sleep(1)
    if reclaim:
        reclaim()
    time.sleep(0.5)
    base = rss_kib(pid)
    tunnels = open_many(n)
    time.sleep(1)
    held = rss_kib(pid)
    for s in tunnels:
        s.close()
    # Every connection has ended at the proxy once its far end has closed too.
    end = time.time() + 60
    while OPEN[0] > 0 and time.time() < end:
        time.sleep(0.1)
    time.sleep(5)
    after_close = rss_kib(pid)
    after_gc = after_close
    if reclaim:
        reclaim()
        time.sleep(1)
        after_gc = rss_kib(pid)
    grown = max(held - base, 1)

    def back(after):
        return 100.0 * (held - after) / grown

    return (held - base) / n, back(after_close), back(after_gc), base


def engine_round(binary, target, n, payload):
    port = free_port()
    engine = Engine(binary, {"mixed-port": port, "mode": "global", "rules": ["MATCH,DIRECT"]})
    try:
        wait_port(port)
        return measure(engine.pid, port, target, n, payload, lambda: engine.call("forceGc"))
    finally:
        engine.close()


def answer_round(binary, n):
    """({call: slowest answer in ms}, connections held) while the engine holds
    up to n idle connections. The C load tool opens and holds them, and echoes
    at their far end: Python's threads would be the bottleneck at this count."""
    work = tempfile.mkdtemp(prefix="quarn-answers-")
    load = os.path.join(work, "load")
    subprocess.run(["cc", "-O2", "-o", load, os.path.join(HERE, "bench-peers-load.c")], check=True)
    echo_port, port = free_port(), free_port()
    echo = subprocess.Popen([load, "echo", str(echo_port)])
    engine = Engine(binary, {"mixed-port": port, "mode": "global", "rules": ["MATCH,DIRECT"]})
    holder = None
    try:
        wait_port(port)
        wait_port(echo_port)
        holder = subprocess.Popen([load, "hold", str(port), str(echo_port), str(n)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        held = int(holder.stdout.readline().split()[1])
        time.sleep(1)
        worst = {name: 0.0 for name, _ in ANSWER_CALLS}
        end = time.time() + ANSWER_SECS
        while time.time() < end:
            for name, data in ANSWER_CALLS:
                _, took = engine.timed_call(name, data)
                worst[name] = max(worst[name], took * 1e3)
            time.sleep(0.05)
        return worst, held
    finally:
        if holder:
            holder.kill()
            holder.wait()
        engine.close()
        echo.kill()
        echo.wait()
        shutil.rmtree(work, ignore_errors=True)


def microsocks_round(target, n, payload):
    port = free_port()
    proc = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        return measure(proc.pid, port, target, n, payload, None)
    finally:
        proc.kill()
        proc.wait()


def main():
    raise_nofile()
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    payload = b"x" * (int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    target = free_port()
    echo_server(target)
    rows = {"engine": [], "microsocks": []}
    for _ in range(rounds):
        rows["engine"].append(engine_round(binary, target, n, payload))
        rows["microsocks"].append(microsocks_round(target, n, payload))

    def col(name, i, scale=1.0):
        return [r[i] / scale for r in rows[name]]

    def median(values):
        return sorted(values)[len(values) // 2]

    print(f"{n} idle SOCKS5 connections, {len(payload)} bytes each way, {rounds} rounds; median (min–max)")
    print(f"{'row':42} {'engine':>18} {'microsocks':>18} {'goal':>8}")
    table = (("resident before, MiB", 3, 1024, ""), ("KiB per idle connection", 0, 1, f"<= {GOAL_KIB_PER_CONN:g}"),
             ("% given back 5 s after the close", 1, 1, f">= {GOAL_BACK_AFTER_CLOSE:g}"),
             ("% given back after forceGc", 2, 1, f">= {GOAL_BACK_AFTER_GC:g}"))
    for label, i, scale, goal in table:
        print(f"{label:42} {median_spread(col('engine', i, scale), 1):>18} "
              f"{median_spread(col('microsocks', i, scale), 1):>18} {goal:>8}")
    missed = []
    if median(col("engine", 0)) > GOAL_KIB_PER_CONN:
        missed.append("memory per idle connection")
    if median(col("engine", 1)) < GOAL_BACK_AFTER_CLOSE:
        missed.append("given back after the close")
    if median(col("engine", 2)) < GOAL_BACK_AFTER_GC:
        missed.append("given back after forceGc")
    worst, held = answer_round(binary, ANSWER_HELD) if ANSWER_HELD > 0 else ({}, 0)
    if held < ANSWER_HELD:
        print(f"only {held} of {ANSWER_HELD} connections were held for the answer times")
    for name, ms in worst.items():
        print(f"{'slowest ' + name + f' ({held} held), ms':42} {ms:>18.1f} {'-':>18} {f'<= {GOAL_ANSWER_MS:g}':>8}")
    if any(ms > GOAL_ANSWER_MS for ms in worst.values()):
        missed.append("answers while connections are held")
    if missed:
        print("goals missed: " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
