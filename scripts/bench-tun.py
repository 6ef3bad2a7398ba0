#!/usr/bin/env python3
"""iperf3 from a client namespace to a server namespace (run as root): over
the plain veth, through the engine's mixed port (SOCKS5 by proxychains4, the
DIRECT road) and through the engine's TUN device (auto-route, DIRECT), with
1 and 4 streams, and the engine's CPU time per GB received. Then UDP: iperf3
-u at an unlimited rate (1200-byte datagrams), 1 and 4 streams, over the veth
and through the TUN device, datagrams per second delivered, loss and the
engine's CPU time per datagram delivered; both ways, the second ("back",
iperf3 -R) carrying the datagrams to the client as the engine's replies. For
the UDP rows the loss is split by where it happened, from the kernel's
counters (shares of what iperf3 sent): the TUN device's queue toward the
engine, the engine itself, and the receiving sockets.

  bench-tun.py [engine ...] [seconds]

Several engines (an older build kept aside and a new one, say) are measured
in turn within each round, the veth rows between them, and the medians of
the rounds are printed with their spreads (min-max). Environment: REPS
(rounds, default 1), ROWS (comma list of tcp, udp; default both),
PROXY_CPUS and LOAD_CPUS (taskset core lists: the engine on PROXY_CPUS,
iperf3's client and server on LOAD_CPUS; unset, nothing is pinned), TUN_GSO=1
for the GSO form, TUN_TXQLEN to set the TUN device's queue length once the
engine made it (kept as the engine set it when unset), UDP_PROFILE a command
run beside each one-stream UDP row through the engine ({pid}, {secs} and
{row} filled in; perf record -p {pid} -- sleep {secs}, say), waited for
after the row."""

import json
import os
import statistics
import subprocess
import sys
import time

import benchlib

# Names of this run's own: another run's namespaces are left alone.
CLIENT, SERVER = f"qtbc{os.getpid()}", f"qtbs{os.getpid()}"
REPS = int(os.environ.get("REPS", "1"))
ROWS = os.environ.get("ROWS", "tcp,udp").split(",")
PROXY_CPUS = os.environ.get("PROXY_CPUS")
LOAD_CPUS = os.environ.get("LOAD_CPUS")


def cpu_set(text):
    """The cores of a taskset list ("3,4", "5-8")."""
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def sh(cmd, check=True):
    return subprocess.run(cmd, shell=True, check=check, capture_output=True, text=True)


def load(cmd):
    """A command of the load side: iperf3 in the client namespace, pinned."""
    pin = f"taskset -c {LOAD_CPUS} " if LOAD_CPUS else ""
    return f"{pin}ip netns exec {CLIENT} {cmd}"


def setup():
    for ns in (CLIENT, SERVER):
        sh(f"ip netns del {ns}", check=False)
        sh(f"ip netns add {ns}")
        sh(f"ip -n {ns} link set lo up")
    sh(f"ip link add qtbc0 netns {CLIENT} type veth peer name qtbs0 netns {SERVER}")
    sh(f"ip -n {CLIENT} addr add 10.69.0.1/24 dev qtbc0")
    sh(f"ip -n {SERVER} addr add 10.69.0.2/24 dev qtbs0")
    sh(f"ip -n {CLIENT} link set qtbc0 up")
    sh(f"ip -n {SERVER} link set qtbs0 up")
    sh(f"ip -n {CLIENT} route add default via 10.69.0.2")


def teardown():
    for ns in (CLIENT, SERVER):
        sh(f"ip netns del {ns}", check=False)


def wait_listening(port):
    """Until something listens on `port` in the client namespace."""
    for _ in range(200):
        if f":{port} " in sh(f"ip netns exec {CLIENT} ss -Hltn", check=False).stdout:
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port} in the client namespace")


def udp_counts(ns):
    """The UDP counters of a namespace (/proc/net/snmp)."""
    lines = [l.split() for l in sh(f"ip netns exec {ns} cat /proc/net/snmp").stdout.splitlines() if l.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def link_counts(ns, dev):
    """Packets and drops of a link, both ways; empty when it is not there."""
    r = sh(f"ip -n {ns} -s -j link show {dev}", check=False)
    if r.returncode != 0:
        return {}
    st = json.loads(r.stdout)[0]["stats64"]
    return {f"{way}_{k}": st[way][k] for way in ("rx", "tx") for k in ("packets", "dropped")}


def drop_counts():
    return {"srv": udp_counts(SERVER), "cli": udp_counts(CLIENT), "tun": link_counts(CLIENT, "utun0")}


def loss_sites(before, after, sent, got, reverse):
    """Where the datagrams that did not arrive were lost, in percent of
    `sent`: the TUN device's queue toward the engine, the engine, and the
    receiving sockets (the sink's, and on the way back the engine's own)."""
    d = {side: {k: after[side].get(k, 0) - before[side].get(k, 0) for k in after[side]} for side in after}
    pct = lambda n: 100.0 * max(n, 0) / max(sent, 1)
    if not reverse:
        socket = d["srv"].get("RcvbufErrors", 0)
        ring = d["tun"].get("tx_dropped", 0)
        engine = d["tun"].get("tx_packets", 0) - d["srv"].get("InDatagrams", 0) - socket if d["tun"] else 0
    else:
        socket = d["cli"].get("RcvbufErrors", 0)
        ring = d["tun"].get("rx_dropped", 0)
        engine = sent - got - socket - ring if d["tun"] else 0
    return {"ring": pct(ring), "engine": pct(engine), "socket": pct(socket)}


def iperf_udp(streams, secs, pid=None, reverse=False):
    """Datagrams per second the receiving end got, the loss in percent, the
    engine's CPU time per datagram received (µs) and the loss by site (see
    `loss_sites`). `reverse`: the server sends, so the datagrams reach the
    client as the engine's replies."""
    before = benchlib.cpu_seconds(pid) if pid else 0
    counts = drop_counts()
    profile = None
    if pid and streams == 1 and os.environ.get("UDP_PROFILE"):
        row = "back" if reverse else "forward"
        profile = subprocess.Popen(os.environ["UDP_PROFILE"].format(pid=pid, secs=secs, row=row), shell=True)
    out = sh(load(f"iperf3 -c 10.69.0.2 -u -b 0 -l 1200 -t {secs} -P {streams} -J{' -R' if reverse else ''}")).stdout
    if profile:
        profile.wait()
    after = benchlib.cpu_seconds(pid) if pid else 0
    j = json.loads(out[out.index("{"):])
    if "sum" not in j["end"]:
        raise RuntimeError(f"iperf3 -u failed: {j.get('error', out[-300:])}")
    # Counted from what was sent and the bytes received: iperf3's own loss
    # count only sees gaps between sequence numbers that arrived, so a flow
    # that starves after its first datagrams would count as delivered.
    end = j["end"]
    time.sleep(1)  # the server takes a moment before the next test
    got = end["sum_received"]["bytes"] // 1200
    sent = end["sum_sent"]["packets"]
    sites = loss_sites(counts, drop_counts(), sent, got, reverse)
    return (got / end["sum_received"]["seconds"], 100.0 * max(sent - got, 0) / max(sent, 1),
            1e6 * (after - before) / max(got, 1), sites)


def iperf(prefix, streams, secs, pid):
    before = benchlib.cpu_seconds(pid) if pid else 0
    out = sh(load(f"{prefix} iperf3 -c 10.69.0.2 -t {secs} -P {streams} -J")).stdout
    after = benchlib.cpu_seconds(pid) if pid else 0
    recv = json.loads(out[out.index("{"):])["end"]["sum_received"]
    return recv["bits_per_second"], (after - before) / (recv["bytes"] / 1e9)


def note(text):
    print(text, file=sys.stderr, flush=True)


def engine_rows(binary, secs, out):
    """One round of the rows through one engine, added to `out`."""
    config = {"mixed-port": 7890, "mode": "rule", "log-level": "warning", "rules": ["MATCH,DIRECT"],
              "tun": {"enable": False, "stack": "system", "auto-route": True, "auto-detect-interface": True,
                      "gso": bool(os.environ.get("TUN_GSO"))}}
    engine = benchlib.Engine(binary, config, cpus=cpu_set(PROXY_CPUS) if PROXY_CPUS else None,
                             prefix=("ip", "netns", "exec", CLIENT))
    proxychains = os.path.join(engine.home, "proxychains.conf")
    with open(proxychains, "w") as f:
        f.write("strict_chain\nquiet_mode\n[ProxyList]\nsocks5 127.0.0.1 7890\n")
    try:
        wait_listening(7890)
        if "tcp" in ROWS:
            for streams in (1, 4):
                out.setdefault(("mixed", streams), []).append(
                    iperf(f"proxychains4 -q -f {proxychains}", streams, secs, engine.pid))
        engine.call("updateConfig", json.dumps({"tun": {"enable": True, "stack": "system"}}))
        for _ in range(200):
            if sh(f"ip -n {CLIENT} link show utun0", check=False).returncode == 0:
                break
            time.sleep(0.05)
        else:
            raise RuntimeError(f"{binary} made no TUN device")
        if os.environ.get("TUN_TXQLEN"):
            sh(f"ip -n {CLIENT} link set utun0 txqueuelen {int(os.environ['TUN_TXQLEN'])}")
        time.sleep(0.5)  # the routes follow the device
        if "tcp" in ROWS:
            for streams in (1, 4):
                out.setdefault(("tun", streams), []).append(iperf("", streams, secs, engine.pid))
        if "udp" in ROWS:
            for streams in (1, 4):
                out.setdefault(("tun udp", streams), []).append(iperf_udp(streams, secs, engine.pid))
                note(f"{binary}: {streams} UDP stream(s) {out[('tun udp', streams)][-1]}")
            for streams in (1, 4):
                out.setdefault(("tun udp back", streams), []).append(iperf_udp(streams, secs, engine.pid, True))
                note(f"{binary}: {streams} UDP stream(s) back {out[('tun udp back', streams)][-1]}")
    finally:
        # Switched off first, so that the engine takes its routing rules
        # away (a killed one leaves them, and the next engine's are refused).
        engine.call("updateConfig", json.dumps({"tun": {"enable": False}}))
        engine.close()
        for _ in range(200):
            if sh(f"ip -n {CLIENT} link show utun0", check=False).returncode != 0:
                break
            time.sleep(0.05)


def med(values, i):
    vals = [v[i] for v in values]
    return statistics.median(vals), min(vals), max(vals)


def main():
    if os.geteuid() != 0:
        print("bench-tun.py: skipped, network namespaces and a TUN device need root")
        return
    args = sys.argv[1:]
    secs = int(args.pop()) if args and args[-1].isdigit() else 5
    binaries = [os.path.abspath(a) for a in args] or [os.path.abspath("build/default/bin/QuarnCore")]
    names = [os.path.basename(os.path.dirname(os.path.dirname(b))) if len(binaries) > 1 else "" for b in binaries]
    if len(set(names)) < len(names):
        names = [f"engine {i + 1}" for i in range(len(binaries))]
    setup()
    pin = ["taskset", "-c", LOAD_CPUS] if LOAD_CPUS else []
    iperf_server = subprocess.Popen([*pin, "ip", "netns", "exec", SERVER, "iperf3", "-s", "-B", "10.69.0.2"],
                                    stdout=subprocess.DEVNULL)
    results = [{} for _ in binaries]
    veth = {}
    try:
        time.sleep(0.5)
        for _ in range(REPS):
            for i, binary in enumerate(binaries):
                if "tcp" in ROWS:
                    for streams in (1, 4):
                        veth.setdefault(("veth", streams), []).append(iperf("", streams, secs, None))
                if "udp" in ROWS:
                    for streams in (1, 4):
                        veth.setdefault(("veth udp", streams), []).append(iperf_udp(streams, secs))
                        veth.setdefault(("veth udp back", streams), []).append(iperf_udp(streams, secs, None, True))
                engine_rows(binary, secs, results[i])
        for i, name in enumerate(names):
            label = f"{name}: " if name else ""
            for streams in (1, 4) if "tcp" in ROWS else ():
                base = med(veth[("veth", streams)], 0)[0]
                mixed = med(results[i][("mixed", streams)], 0)[0]
                for road, rows in (("veth", veth), ("mixed", results[i]), ("tun", results[i])):
                    bps, lo, hi = med(rows[(road, streams)], 0)
                    cpu = med(rows[(road, streams)], 1)[0]
                    print(f"{label}{streams} stream(s) {road:5}: {bps / 1e9:6.2f} Gbit/s ({lo / 1e9:.2f}-{hi / 1e9:.2f}), "
                          f"engine CPU {cpu:5.2f} s/GB, ratio to veth {bps / base:4.2f}, to mixed {bps / mixed:4.2f}")
            for streams, back in [(n, b) for b in ("", " back") for n in (1, 4)] if "udp" in ROWS else ():
                base = med(veth[("veth udp" + back, streams)], 0)[0]
                for road, rows in (("veth", veth), ("tun", results[i])):
                    key = (road + " udp" + back, streams)
                    pps, lo, hi = med(rows[key], 0)
                    loss = med(rows[key], 1)
                    cpu = med(rows[key], 2)[0]
                    cpu_text = f", engine CPU {cpu:5.2f} µs/datagram" if road == "tun" else ""
                    way = "UDP back" if back else "UDP"
                    sites = {k: statistics.median(v[3][k] for v in rows[key]) for k in rows[key][0][3]}
                    site_text = (f"device {sites['ring']:.1f}, engine {sites['engine']:.1f}, socket {sites['socket']:.1f}"
                                 if road == "tun" else f"socket {sites['socket']:.1f}")
                    print(f"{label}{streams} stream(s) {road:5} {way}: {pps / 1e3:7.1f} kpkt/s delivered "
                          f"({lo / 1e3:.1f}-{hi / 1e3:.1f}), loss {loss[0]:4.1f} % ({loss[1]:.1f}-{loss[2]:.1f}; "
                          f"{site_text}){cpu_text}, ratio to veth {pps / base:4.2f}")
    finally:
        iperf_server.kill()
        iperf_server.wait()
        teardown()


if __name__ == "__main__":
    main()
