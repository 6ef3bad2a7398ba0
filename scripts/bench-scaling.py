#!/usr/bin/env python3
"""Throughput of the engine's port-forward relay and mixed-port SOCKS5 path
with 1 and 4 parallel TCP streams, against haproxy (nbthread = cores) and,
for SOCKS5, dante, all in the same run.

Each stream is an iperf3 client of its own against an iperf3 server of its
own (one iperf3 process is one thread, so four streams in one process would
measure iperf3). Port forwards and haproxy frontends map one port per
server; the SOCKS5 clients reach the mixed port through proxychains4. The
CPU column is the relay process's user+system time over the run, in cores:
above 1.0 the relay runs on more than one core at once (dante forks a
process per client, so its CPU is not summed).

    scripts/bench-scaling.py [path/to/QuarnCore] [seconds]

Needs iperf3, haproxy, danted and proxychains4 (scripts/install-deps.sh).
Everything listens on 127.0.0.1 ports picked at start.
"""

import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

STREAMS = (1, 4)
CPUS = os.cpu_count() or 2


def on_cpus(args, role):
    """`args` run under taskset on the cores of `role`: "proxy" (PROXY_CPUS,
    the engine and the peer it is measured against) or "load" (LOAD_CPUS,
    the clients and servers around them); unpinned when the variable is not
    set."""
    cpus = os.environ.get("PROXY_CPUS" if role == "proxy" else "LOAD_CPUS")
    return ["taskset", "-c", cpus, *args] if cpus else list(args)


def free_port():
    """A port free on 127.0.0.1 for both TCP and UDP, below the kernel's
    ephemeral range: a port the kernel hands out may later be taken by any
    socket bound to port 0 (an engine's outbound UDP sockets, a client's),
    and a peer that binds it then (an iperf3 server's UDP stream) fails."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    while True:
        port = random.randrange(10000, low)
        try:
            with socket.socket() as t, socket.socket(type=socket.SOCK_DGRAM) as u:
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_seconds(pids):
    """User+system seconds of the processes so far."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for pid in pids:
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total


def run_clients(ports, secs, wrap=()):
    """Starts one iperf3 client per port at once; the summed bits per second."""
    clients = [subprocess.Popen(on_cpus([*wrap, "iperf3", "-c", "127.0.0.1", "-p", str(p), "-t", str(secs), "-J"],
                                        "load"),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for p in ports]
    total = 0.0
    for c in clients:
        try:
            out, _ = c.communicate(timeout=secs + 30)
            if total is not None:
                total += json.loads(out)["end"]["sum_received"]["bits_per_second"]
        except (subprocess.TimeoutExpired, ValueError, KeyError):
            total = None
    for c in clients:  # a client that hung is ended rather than waited for
        if c.poll() is None:
            c.kill()
            c.wait()
    return total


def measure(label, ports, secs, relay_pid=None, wrap=()):
    rows = []
    for n in STREAMS:
        before = cpu_seconds([relay_pid]) if relay_pid else 0.0
        start = time.time()
        bps = run_clients(ports[:n], secs, wrap)
        cores = (cpu_seconds([relay_pid]) - before) / (time.time() - start) if relay_pid else None
        rows.append((label, n, bps, cores))
        print(f"  {label}, {n} stream(s): {'failed' if bps is None else f'{bps / 1e9:.2f} Gbit/s'}",
              file=sys.stderr, flush=True)
        time.sleep(1)  # an iperf3 server takes a moment before it accepts the next test
    return rows


def haproxy_config(home, fronts, servers):
    """A haproxy configuration (nbthread = cores) forwarding each front port to
    its server; its path."""
    path = os.path.join(home, "haproxy.cfg")
    with open(path, "w") as f:
        f.write(f"global\n  nbthread {CPUS}\n  maxconn 4096\n"
                "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n  timeout server 120s\n")
        for i, (front, srv) in enumerate(zip(fronts, servers)):
            f.write(f"listen l{i}\n  bind 127.0.0.1:{front}\n  server s 127.0.0.1:{srv}\n")
    return path


def dante_config(home, port):
    """A dante configuration serving SOCKS5 without authentication on the port;
    its path."""
    path = os.path.join(home, "danted.conf")
    with open(path, "w") as f:
        f.write(f"logoutput: /dev/null\ninternal: 127.0.0.1 port = {port}\nexternal: 127.0.0.1\n"
                "clientmethod: none\nsocksmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n")
    return path


def drain(sock):
    """Reads `sock` until it closes (the records the engine pushes to the app)."""
    try:
        while sock.recv(1 << 16):
            pass
    except OSError:
        pass


def stop(procs, home):
    """Ends the processes and removes the scratch directory."""
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()
    shutil.rmtree(home, ignore_errors=True)


def start_engine(engine, home, mixed, forwards, log_level="warning", udp_forwards=(), extra=None):
    """The engine with its mixed port, TCP port forwards and TCP+UDP port
    forwards (an iperf3 -u test keeps its control connection on TCP), and the
    keys of `extra` added to its configuration."""
    config = {"mixed-port": mixed, "mode": "rule", "log-level": log_level, "rule": ["MATCH,DIRECT"],
              "tunnels": [f"tcp,127.0.0.1:{f},127.0.0.1:{s}" for f, s in forwards] +
                         [f"tcp/udp,127.0.0.1:{f},127.0.0.1:{s}" for f, s in udp_forwards]}
    config.update(extra or {})
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump(config, f)
    path = os.path.join(home, "app.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    proc = subprocess.Popen(on_cpus([engine, path], "proxy"), stdout=open(os.path.join(home, "engine.log"), "w"),
                            stderr=subprocess.STDOUT)
    server.settimeout(10)
    conn, _ = server.accept()
    lines = conn.makefile("r", encoding="utf-8")

    def call(method, data=None):
        conn.sendall((json.dumps({"id": method, "method": method, "data": data}) + "\n").encode())
        for line in lines:
            reply = json.loads(line)
            if reply.get("id") == method:
                return reply.get("data")

    call("initKorvo", json.dumps({"home-dir": home, "version": 14}))
    if call("setupConfig", "{}"):
        raise SystemExit("setupConfig failed; see " + os.path.join(home, "engine.log"))
    call("startListener")
    return proc, conn


def main():
    engine = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore"
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    for tool in ("iperf3", "haproxy", "danted", "proxychains4"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            raise SystemExit(f"{tool} missing: run scripts/install-deps.sh")
    home = tempfile.mkdtemp(prefix="quarn-scaling-")
    n = max(STREAMS)
    servers = [free_port() for _ in range(n)]
    forwards = [free_port() for _ in range(n)]
    fronts = [free_port() for _ in range(n)]
    mixed, dante = free_port(), free_port()
    procs = []
    try:
        for p in servers:
            procs.append(subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(p)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        haproxy = subprocess.Popen(["haproxy", "-db", "-f", haproxy_config(home, fronts, servers)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(haproxy)
        danted = subprocess.Popen(["danted", "-f", dante_config(home, dante), "-N", str(n)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        procs.append(danted)

        proc, link = start_engine(engine, home, mixed, list(zip(forwards, servers)))
        procs.append(proc)
        for p in servers + fronts + forwards + [mixed, dante]:
            if not wait_port(p):
                raise SystemExit(f"nothing listens on 127.0.0.1:{p}; see {home}")

        def socks_wrap(port):
            conf = os.path.join(home, f"proxychains-{port}.conf")
            with open(conf, "w") as f:
                f.write(f"strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
                        f"[ProxyList]\nsocks5 127.0.0.1 {port}\n")
            return ("proxychains4", "-q", "-f", conf)

        rows = []
        rows += measure("loopback, no relay", servers, secs)
        rows += measure("haproxy port forward", fronts, secs, haproxy.pid)
        rows += measure("engine port forward", forwards, secs, proc.pid)
        rows += measure("dante SOCKS5", servers, secs, None, socks_wrap(dante))  # forks per client: CPU not summed
        rows += measure("engine mixed-port SOCKS5", servers, secs, proc.pid, socks_wrap(mixed))
        print(f"{CPUS} cores, {secs} s per run, engine {engine}")
        print(f"{'path':28} {'streams':>7} {'Gbit/s':>8} {'relay CPU (cores)':>18}")
        for label, streams, bps, cores in rows:
            rate = f"{bps / 1e9:8.2f}" if bps is not None else "  failed"
            cpu = f"{cores:18.2f}" if cores is not None else f"{'-':>18}"
            print(f"{label:28} {streams:7d} {rate} {cpu}")
        link.close()
    finally:
        stop(procs, home)


if __name__ == "__main__":
    main()
