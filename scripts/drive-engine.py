#!/usr/bin/env python3
"""Stands in for the app: listens on a unix socket, starts the engine with its
path, initialises it and then relays action lines typed on standard input
(one JSON object per line, or just a method name) and prints every line the
engine sends."""

import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading


def main() -> int:
    engine = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore"
    home = tempfile.mkdtemp(prefix="quarn-home-")
    path = f"/tmp/QuarnCoreSocket_{random.randint(0, 9999)}.sock"
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    proc = subprocess.Popen([engine, path])
    conn, _ = server.accept()
    reader = conn.makefile("r", encoding="utf-8")

    def show() -> None:
        for line in reader:
            print("<", line.rstrip("\n"), flush=True)

    threading.Thread(target=show, daemon=True).start()
    seq = 0

    def send(method: str, data=None) -> None:
        nonlocal seq
        seq += 1
        line = json.dumps({"id": f"{method}#{seq}", "method": method, "data": data})
        print(">", line, flush=True)
        conn.sendall(line.encode() + b"\n")

    send("initKorvo", json.dumps({"home-dir": home, "version": 14}))
    send("getIsInit")
    send("startLog")
    send("forceGc")
    print(f"# engine pid {proc.pid}, home {home}; type a method name or an action line, Ctrl-D to quit", flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        if line.startswith("{"):
            conn.sendall(line.encode() + b"\n")
        else:
            send(line)
    conn.close()
    proc.wait(timeout=10)
    os.unlink(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
