#!/usr/bin/env python3
"""The engine beside an app that stops reading: SOCKS5 set-ups through the
mixed port (bench-peers-load, CONC at a time) for SECONDS, while the app side
reads its socket for the first third, stops reading for the second and reads
again for the last. Prints the engine's resident memory at the start, its
peak while the app did not read and at the end, whether a reply sent while
the app did not read arrived, and the set-ups done. Loopback only.

  scripts/bench-stalled-app.py [build/default/bin/QuarnCore]

DURATION (seconds, default 90), CONC (default 16), PROXY_CPUS and LOAD_CPUS (taskset
core lists, default none) set the run.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = int(os.environ.get("DURATION", "90"))
CONC = int(os.environ.get("CONC", "16"))


def cpus(var):
    text = os.environ.get(var, "")
    if not text:
        return None
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore"
    work = tempfile.mkdtemp(prefix="quarn-stalled-")
    load = os.path.join(work, "bench-peers-load")
    subprocess.run(["cc", "-O2", "-pthread", "-o", load, os.path.join(HERE, "bench-peers-load.c")], check=True)
    load_cpus = cpus("LOAD_CPUS")
    pin = (lambda: os.sched_setaffinity(0, load_cpus)) if load_cpus else None
    echo_port = benchlib.free_port()
    echo = subprocess.Popen([load, "echo", str(echo_port)], preexec_fn=pin)
    benchlib.wait_port(echo_port)
    mixed = benchlib.free_port()
    engine = benchlib.Engine(binary, {"mixed-port": mixed, "log-level": "info", "rules": ["MATCH,DIRECT"]},
                            cpus=cpus("PROXY_CPUS"))
    engine.call("startLog")
    benchlib.wait_port(mixed)
    start_rss = benchlib.rss_kib(engine.pid)
    runner = subprocess.Popen([load, "setups", str(mixed), str(echo_port), str(CONC), str(SECONDS)],
                              stdout=subprocess.PIPE, text=True, preexec_fn=pin)
    third = SECONDS / 3
    time.sleep(third)
    engine.reading.clear()
    # A reply asked for while the app does not read: it must arrive later.
    engine.seq += 1
    ident = f"getIsInit#{engine.seq}"
    engine.conn.sendall(json.dumps({"id": ident, "method": "getIsInit"}).encode() + b"\n")
    peak = 0
    end = time.time() + third
    while time.time() < end:
        peak = max(peak, benchlib.rss_kib(engine.pid))
        time.sleep(0.25)
    engine.reading.set()
    with engine.replied:
        got = engine.replied.wait_for(lambda: ident in engine.replies, timeout=30)
    out = runner.communicate()[0].split()
    end_rss = benchlib.rss_kib(engine.pid)
    engine.close()
    echo.kill()
    print(f"set-ups: {out[0]} done, {out[1]} failed in {SECONDS} s ({CONC} at a time)")
    print(f"engine resident memory: {start_rss / 1024:.1f} MiB at the start, "
          f"{peak / 1024:.1f} MiB at most while the app did not read ({third:.0f} s), {end_rss / 1024:.1f} MiB at the end")
    print(f"the reply asked for meanwhile: {'arrived' if got else 'MISSING'}")
    return 0 if got else 1


if __name__ == "__main__":
    sys.exit(main())
