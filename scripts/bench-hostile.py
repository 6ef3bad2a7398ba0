#!/usr/bin/env python3
"""Measures the engine's mixed port under hostile load, on loopback only.

1. The hostile head: one HTTP request of 60,000 header lines and a
   300,000-token Connection header (about 2.6 MB) is sent while a second
   client's small proxied request is timed: the figure is how long the
   hostile request takes to be answered (431) and how long the small one
   waited meanwhile.
2. Slow clients: one bulk transfer through SOCKS5 CONNECT to a local sink,
   alone and then beside 1,000 clients that each dribble a byte of their
   handshake every second: the bulk rate with them should stay within 10 %
   of its rate alone.

    python3 scripts/bench-hostile.py [build/default/bin/QuarnCore] [seconds]
"""

import json
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Engine:
    def __init__(self, binary, config):
        self.home = tempfile.mkdtemp(prefix="quarn-bench-")
        with open(os.path.join(self.home, "config.json"), "w") as f:
            json.dump(config, f)
        path = os.path.join(self.home, "app.sock")
        server = socket.socket(socket.AF_UNIX)
        server.bind(path)
        server.listen(1)
        self.proc = subprocess.Popen([binary, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server.settimeout(10)
        self.conn, _ = server.accept()
        self.reader = self.conn.makefile("r")
        self.seq = 0
        self.call("initKorvo", json.dumps({"home-dir": self.home, "version": 14}))
        self.call("setupConfig", json.dumps({"test-url": "", "selected-map": {}}))
        self.call("startListener")

    def call(self, method, data=None):
        self.seq += 1
        ident = f"{method}#{self.seq}"
        self.conn.sendall(json.dumps({"id": ident, "method": method, "data": data}).encode() + b"\n")
        for line in self.reader:
            j = json.loads(line)
            if j.get("id") == ident:
                return j["data"]
        return None

    def close(self):
        self.proc.kill()
        self.proc.wait()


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


def sink_server(port):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)

    def loop():
        while True:
            c, _ = ls.accept()

            def drain(c=c):
                while c.recv(1 << 20):
                    pass
                c.close()

            threading.Thread(target=drain, daemon=True).start()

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


def bulk(mixed, sink, seconds):
    s = socket.create_connection(("127.0.0.1", mixed), timeout=30)
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", sink))
    s.recv(10)
    chunk = b"\0" * (1 << 20)
    sent = 0
    t0 = time.time()
    while time.time() - t0 < seconds:
        s.sendall(chunk)
        sent += len(chunk)
    took = time.time() - t0
    s.close()
    return sent / took / 1e6


def slow_clients(mixed, n, stop):
    conns = []
    for _ in range(n):
        try:
            conns.append(socket.create_connection(("127.0.0.1", mixed), timeout=5))
        except OSError:
            break
    greeting = b"\x05\x01\x00\x05\x01\x00\x03"
    step = 0
    while not stop.is_set():
        for c in conns:
            try:
                c.send(greeting[step % len(greeting):step % len(greeting) + 1])
            except OSError:
                pass
        step += 1
        stop.wait(1)
    for c in conns:
        c.close()
    return len(conns)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5
    mixed, web, sink = free_port(), free_port(), free_port()
    http_server(web)
    sink_server(sink)
    engine = Engine(binary, {"mixed-port": mixed, "mode": "global", "rules": ["MATCH,DIRECT"]})
    try:
        size, took, status, small = hostile_head(mixed, web)
        print(f"hostile head: {size / 1e6:.2f} MB answered \"{status}\" after {took:.2f} s; "
              f"a small request meanwhile: {small[0]:.3f} s, \"{small[1]}\"" if small else "small request: no answer")
        alone = bulk(mixed, sink, seconds)
        print(f"bulk alone: {alone:.0f} MB/s")
        stop = threading.Event()
        res = {}
        t = threading.Thread(target=lambda: res.update(n=slow_clients(mixed, 1000, stop)), daemon=True)
        t.start()
        time.sleep(3)
        beside = bulk(mixed, sink, seconds)
        stop.set()
        t.join(30)
        print(f"bulk beside {res.get('n', '?')} slow clients: {beside:.0f} MB/s ({100 * beside / alone:.0f} % of alone)")
    finally:
        engine.close()


if __name__ == "__main__":
    main()
