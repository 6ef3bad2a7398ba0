#!/usr/bin/env python3
"""Starts QuarnCore with a benchmark configuration (mixed port, a DIRECT port
forward to iperf3, and a second forward whose proxy is a SOCKS5 entry pointing
back at the mixed port: iperf3 -> forward -> SOCKS5 inbound -> tunnel ->
DIRECT), runs scripts/bench-inbound.sh against it and stops it.

  bench-inbound-engine.py [engine] [-- command ...]

runs the command instead of bench-inbound.sh, with MIXED, FWD, SOCKS_FWD,
IPERF and ENGINE_PID in its environment (scripts/bench-peers.sh uses it)."""

import json
import os
import socket
import subprocess
import sys
import tempfile

MIXED, FWD, SOCKS_FWD, IPERF = 17890, 16553, 16554, 15201


def main() -> int:
    args = sys.argv[1:]
    command = None
    if "--" in args:
        command = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    engine = args[0] if args else "build/default/bin/QuarnCore"
    home = tempfile.mkdtemp(prefix="quarn-bench-")
    config = {
        "mixed-port": MIXED, "mode": "rule", "log-level": "info", "rule": ["MATCH,DIRECT"],
        "proxies": [{"name": "loop-socks", "type": "socks5", "server": "127.0.0.1", "port": MIXED}],
        "tunnels": [f"tcp,127.0.0.1:{FWD},127.0.0.1:{IPERF}",
                    f"tcp,127.0.0.1:{SOCKS_FWD},127.0.0.1:{IPERF},loop-socks"],
    }
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump(config, f)
    path = os.path.join(home, "app.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    # On the cores PROXY_CPUS names, when set (scripts/bench-peers.sh).
    pin = ["taskset", "-c", os.environ["PROXY_CPUS"]] if os.environ.get("PROXY_CPUS") else []
    proc = subprocess.Popen([*pin, engine, path], stdout=open(os.path.join(home, "engine.log"), "w"))
    conn, _ = server.accept()
    lines = conn.makefile("r", encoding="utf-8")

    def call(method, data=None):
        conn.sendall((json.dumps({"id": method, "method": method, "data": data}) + "\n").encode())
        for line in lines:
            reply = json.loads(line)
            if reply.get("id") == method:
                return reply.get("data")

    call("initKorvo", json.dumps({"home-dir": home, "version": 14}))
    print("setupConfig:", repr(call("setupConfig", "{}")), flush=True)
    print("startListener:", call("startListener"), flush=True)
    env = dict(os.environ, MIXED=str(MIXED), FWD=str(FWD), SOCKS_FWD=str(SOCKS_FWD), IPERF=str(IPERF),
               ENGINE_PID=str(proc.pid))
    command = command or ["bash", os.path.join(os.path.dirname(__file__), "bench-inbound.sh")]
    rc = subprocess.call(command, env=env)
    proc.kill()
    proc.wait()
    return rc


if __name__ == "__main__":
    sys.exit(main())
