#!/usr/bin/env python3
""""getProxies" of a large file proxy provider, and the actions answered
meanwhile, on loopback only.

The engine, pinned to two CPUs, is set up with a file proxy provider of N
entries (default 100,000; socks5 entries to 127.0.0.1:1, never dialed) used
by one select group. Once the provider has loaded, "getProxies" is called
ROUNDS times (default 3); during each call a second client of the same
socket asks "getIsInit" (which takes no lock) back to back. Rows: the time
of each "getProxies" from the call until its whole reply line had arrived
(median and spread), the reply's size and proxy count, and the slowest
"getIsInit" answer while a "getProxies" was running (answers that arrived
before the "getProxies" reply: later ones queue behind its line).

Exits 1 when the engine misses a goal: "getProxies" under 2 s, every other
action answered within 100 ms meanwhile.

    python3 scripts/bench-getproxies.py [engine binary] [entries] [rounds]
"""

import json
import os
import sys
import tempfile
import threading
import time

from benchlib import Engine, median_spread


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "default", "bin", "QuarnCore")
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3

    safe = tempfile.mkdtemp(prefix="quarn-bench-getproxies-")
    path = os.path.join(safe, "big.yaml")
    with open(path, "w") as f:
        f.write("proxies:\n")
        for i in range(entries):
            f.write(f"- {{name: p{i}, type: socks5, server: 127.0.0.1, port: 1}}\n")
    os.environ["SAFE_PATHS"] = safe
    config = {
        "mode": "rule",
        "log-level": "warning",
        "proxy-providers": {"big": {"type": "file", "path": path, "health-check": {"enable": False}}},
        "proxy-groups": [{"name": "G", "type": "select", "use": ["big"]}],
        "rule": ["MATCH,DIRECT"],
    }
    cpus = {0, 1} if os.cpu_count() and os.cpu_count() > 2 else None
    engine = Engine(binary, config, cpus=cpus)
    try:
        give_up = time.time() + 120
        while time.time() < give_up:
            listed = json.loads(engine.call("getExternalProviders") or "[]")
            if listed and listed[0].get("count") == entries:
                break
            time.sleep(0.1)
        else:
            print("the provider did not load")
            return 1

        times, slowest, size, count = [], 0.0, 0, 0
        for _ in range(rounds):
            running = threading.Event()
            running.set()
            probes = []

            def probe():
                while running.is_set():
                    probes.append(engine.stamped_call("getIsInit"))

            t = threading.Thread(target=probe)
            t.start()
            data, sent, arrived = engine.stamped_call("getProxies")
            running.clear()
            t.join()
            times.append(arrived - sent)
            # The answers given while the reply was being built: those after
            # it wait behind its megabytes on the one socket, and for this
            # side to read them.
            slowest = max([slowest] + [a - s for _, s, a in probes if a < arrived])
            count = len(data) if isinstance(data, dict) else 0
            size = len(json.dumps(data))
        print(f"entries                      {entries}")
        print(f"getProxies                   {median_spread([t * 1000 for t in times])} ms, {count} proxies, "
              f"{size / 1e6:.1f} MB")
        print(f"slowest getIsInit meanwhile  {slowest * 1000:.1f} ms")
        ok = count >= entries and max(times) < 2.0 and slowest < 0.1
        print("goals met" if ok else "GOAL MISSED: getProxies under 2 s, other actions within 100 ms")
        return 0 if ok else 1
    finally:
        engine.close()


if __name__ == "__main__":
    sys.exit(main())
