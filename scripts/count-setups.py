#!/usr/bin/env python3
"""Counts what one SOCKS5 CONNECT set-up costs the engine, in figures that the
machine's load does not move: user-space instructions (callgrind), heap
allocations (scripts/alloc-count.c preloaded) or system calls (strace -c).
The engine runs as scripts/bench-peers.sh runs it (mixed port, "MATCH,DIRECT",
log level info, the app link read) on PROXY_CPUS (default 6,7); the load
tool's set-ups (64 in flight, to its echo server) on LOAD_CPUS (default 8,9).
A warm-up of set-ups comes first; then the count covers a fixed run and is
divided by the set-ups it completed. With "short", the runs are the load
tool's short transactions instead (8 client threads, each a CONNECT to a
loopback nginx, "GET /small HTTP/1.0" and the read to the server's close), as
the short-transaction row of scripts/bench-peers.sh makes them.

    count-setups.py <engine> instructions|allocations|syscalls [seconds] [short]

Needs valgrind, strace, cc (and nginx for "short"). Everything stays on
127.0.0.1."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("PROXY_CPUS", "6,7")
os.environ.setdefault("LOAD_CPUS", "8,9")
spec = importlib.util.spec_from_file_location("scaling", os.path.join(here, "bench-scaling.py"))
scaling = importlib.util.module_from_spec(spec)
spec.loader.exec_module(scaling)


def start_nginx(home, port):
    """A one-worker nginx on 127.0.0.1:`port` serving a 1 KiB "/small"."""
    www = os.path.join(home, "www")
    os.makedirs(www)
    os.chmod(home, 0o755)
    with open(os.path.join(www, "small"), "w") as f:
        f.write("x" * 1024)
    conf = os.path.join(home, "nginx.conf")
    temps = "".join(f"  {t}_temp_path {home}/{t};\n" for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write(f"worker_processes 1;\ndaemon off;\npid {home}/nginx.pid;\nerror_log {home}/nginx-error.log;\n"
                f"events {{}}\nhttp {{\n  access_log off;\n{temps}"
                f"  server {{ listen 127.0.0.1:{port}; root {www}; }}\n}}\n")
    return subprocess.Popen(scaling.on_cpus(["nginx", "-p", home, "-c", conf], "load"))


def main():
    engine, what = os.path.abspath(sys.argv[1]), sys.argv[2]
    secs = sys.argv[3] if len(sys.argv) > 3 else "10"
    short = len(sys.argv) > 4 and sys.argv[4] == "short"
    home = tempfile.mkdtemp(prefix="quarn-count-")
    load = os.path.join(home, "load")
    subprocess.run(["cc", "-O2", "-pthread", "-o", load, os.path.join(here, "bench-peers-load.c")], check=True)
    counter = os.path.join(home, "allocations")
    prefix = ""
    if what == "instructions":
        prefix = f"valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file={home}/callgrind.%p "
    elif what == "allocations":
        lib = os.path.join(home, "alloc-count.so")
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", lib, os.path.join(here, "alloc-count.c"), "-ldl"],
                       check=True)
        prefix = f"env ALLOC_COUNT_FILE={counter} LD_PRELOAD={lib} "
    elif what != "syscalls":
        raise SystemExit(__doc__)
    wrapper = os.path.join(home, "engine.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec {prefix}"{engine}" "$@"\n')
    os.chmod(wrapper, 0o755)
    mixed, echo = scaling.free_port(), scaling.free_port()
    # The echo server, or nginx in its place for short transactions.
    if short:
        procs = [start_nginx(home, echo)]
        scaling.wait_port(echo)
        mode = [load, "short", str(mixed), str(echo), "8"]
    else:
        procs = [subprocess.Popen(scaling.on_cpus([load, "echo", str(echo)], "load"))]
        mode = [load, "setups", str(mixed), str(echo), "64"]

    def setups(seconds):
        out = subprocess.run(scaling.on_cpus(mode + [str(seconds)], "load"),
                             capture_output=True, text=True, check=True).stdout.split()
        if int(out[1]):
            print(f"{out[1]} set-ups failed", file=sys.stderr)
        return int(out[0])

    try:
        proc, link = scaling.start_engine(wrapper, home, mixed, [], "info")
        procs.append(proc)
        threading.Thread(target=scaling.drain, args=(link,), daemon=True).start()
        scaling.wait_port(mixed)
        setups(8 if what == "instructions" else 3)
        time.sleep(1)
        pid = str(proc.pid)
        if what == "instructions":
            subprocess.run(["callgrind_control", "--zero", pid], capture_output=True, check=True)
            subprocess.run(["callgrind_control", "-i", "on", pid], capture_output=True, check=True)
            done = setups(secs)
            subprocess.run(["callgrind_control", "-i", "off", pid], capture_output=True, check=True)
            subprocess.run(["callgrind_control", "-d", pid], capture_output=True, check=True)
            time.sleep(1)
            dump = max((os.path.join(home, n) for n in os.listdir(home) if n.startswith("callgrind.")),
                       key=os.path.getmtime)
            totals = subprocess.run(["callgrind_annotate", dump], capture_output=True, text=True).stdout
            count = int(next(l for l in totals.splitlines() if "PROGRAM TOTALS" in l).split()[0].replace(",", ""))
            print(f"profile kept: {dump}")
        elif what == "allocations":
            def read():
                with open(counter, "rb") as f:
                    return int.from_bytes(f.read(8), "little")
            before = read()
            done = setups(secs)
            time.sleep(1)
            count = read() - before
        else:
            tids = ",".join(os.listdir(f"/proc/{pid}/task"))
            log = os.path.join(home, "strace.txt")
            st = subprocess.Popen(["strace", "-c", "-f", "-o", log, "-p", tids], stderr=subprocess.DEVNULL)
            time.sleep(2)
            done = setups(secs)
            time.sleep(1)
            st.send_signal(2)
            st.wait()
            count = int(next(l for l in open(log) if l.rstrip().endswith("total")).split()[3])
            # Each call's share, as strace -c counted them.
            for line in open(log):
                f = line.split()
                if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
                    print(f"  {f[-1]:24} {int(f[3]) / max(done, 1):6.2f}")
        print(f"{done} set-ups, {count / done:.1f} {what} per set-up")
        link.close()
    finally:
        keep = what == "instructions"
        for p in procs:
            # nginx's master stops its worker on a signal it handles.
            if "nginx" in p.args:
                p.terminate()
            else:
                p.kill()
        for p in procs:
            p.wait()
        if not keep:
            scaling.stop([], home)


if __name__ == "__main__":
    main()
