#!/usr/bin/env python3
"""iperf3 from a client namespace to a server namespace (run as root): over
the plain veth, through the engine's mixed port (SOCKS5 by proxychains4, the
DIRECT road) and through the engine's TUN device (auto-route, DIRECT), with
1 and 4 streams, and the engine's CPU time per GB received. Then UDP: iperf3
-u at an unlimited rate (1200-byte datagrams), 1 and 4 streams, over the veth
and through the TUN device, datagrams per second delivered and loss.

  bench-tun.py [engine] [seconds]"""

import json
import os
import subprocess
import sys
import time

import benchlib

CLIENT, SERVER = "qtbc", "qtbs"


def sh(cmd, check=True):
    return subprocess.run(cmd, shell=True, check=check, capture_output=True, text=True)


def setup():
    for ns in (CLIENT, SERVER):
        sh(f"ip netns del {ns}", check=False)
        sh(f"ip netns add {ns}")
        sh(f"ip -n {ns} link set lo up")
    sh(f"ip link add qtbc0 type veth peer name qtbs0")
    sh(f"ip link set qtbc0 netns {CLIENT}")
    sh(f"ip link set qtbs0 netns {SERVER}")
    sh(f"ip -n {CLIENT} addr add 10.69.0.1/24 dev qtbc0")
    sh(f"ip -n {SERVER} addr add 10.69.0.2/24 dev qtbs0")
    sh(f"ip -n {CLIENT} link set qtbc0 up")
    sh(f"ip -n {SERVER} link set qtbs0 up")
    sh(f"ip -n {CLIENT} route add default via 10.69.0.2")


def teardown():
    for ns in (CLIENT, SERVER):
        sh(f"ip netns del {ns}", check=False)


def iperf_udp(streams, secs):
    """Datagrams per second the server received and the loss in percent."""
    out = sh(f"ip netns exec {CLIENT} iperf3 -c 10.69.0.2 -u -b 0 -l 1200 -t {secs} -P {streams} -J").stdout
    s = json.loads(out[out.index("{"):])["end"]["sum"]
    time.sleep(1)  # the server takes a moment before the next test
    return (s["packets"] - s["lost_packets"]) / s["seconds"], 100.0 * s["lost_packets"] / max(s["packets"], 1)


def iperf(prefix, streams, secs, pid):
    before = benchlib.cpu_seconds(pid)
    out = sh(f"ip netns exec {CLIENT} {prefix} iperf3 -c 10.69.0.2 -t {secs} -P {streams} -J").stdout
    after = benchlib.cpu_seconds(pid)
    recv = json.loads(out[out.index("{"):])["end"]["sum_received"]
    return recv["bits_per_second"], (after - before) / (recv["bytes"] / 1e9)


def main():
    if os.geteuid() != 0:
        print("bench-tun.py: skipped, network namespaces and a TUN device need root")
        return
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/default/bin/QuarnCore")
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    setup()
    iperf_server = subprocess.Popen(["ip", "netns", "exec", SERVER, "iperf3", "-s", "-B", "10.69.0.2"],
                                    stdout=subprocess.DEVNULL)
    config = {"mixed-port": 7890, "mode": "rule", "log-level": "warning", "rules": ["MATCH,DIRECT"],
              "tun": {"enable": False, "stack": "system", "auto-route": True, "auto-detect-interface": True,
                      "gso": bool(os.environ.get("TUN_GSO"))}}
    engine = benchlib.Engine(binary, config, prefix=("ip", "netns", "exec", CLIENT))
    proxychains = os.path.join(engine.home, "proxychains.conf")
    with open(proxychains, "w") as f:
        f.write("strict_chain\nquiet_mode\n[ProxyList]\nsocks5 127.0.0.1 7890\n")
    try:
        time.sleep(0.5)
        results = {}
        for streams in (1, 4):
            results[("veth", streams)] = iperf("", streams, secs, engine.pid)
            results[("mixed", streams)] = iperf(f"proxychains4 -q -f {proxychains}", streams, secs, engine.pid)
            results[("veth udp", streams)] = iperf_udp(streams, secs)
        engine.call("updateConfig", json.dumps({"tun": {"enable": True, "stack": "system"}}))
        for _ in range(100):
            if sh(f"ip -n {CLIENT} link show utun0", check=False).returncode == 0:
                break
            time.sleep(0.05)
        time.sleep(0.5)
        for streams in (1, 4):
            results[("tun", streams)] = iperf("", streams, secs, engine.pid)
        for streams in (1, 4):
            results[("tun udp", streams)] = iperf_udp(streams, secs)
        for streams in (1, 4):
            veth = results[("veth", streams)][0]
            mixed = results[("mixed", streams)][0]
            for road in ("veth", "mixed", "tun"):
                bps, cpu = results[(road, streams)]
                print(f"{streams} stream(s) {road:5}: {bps / 1e9:6.2f} Gbit/s, engine CPU {cpu:5.2f} s/GB, "
                      f"ratio to veth {bps / veth:4.2f}, to mixed {bps / mixed:4.2f}")
        for streams in (1, 4):
            veth = results[("veth udp", streams)][0]
            for road in ("veth", "tun"):
                pps, loss = results[(road + " udp", streams)]
                print(f"{streams} stream(s) {road:5} UDP: {pps / 1e3:7.1f} kpkt/s delivered, loss {loss:4.1f} %, "
                      f"ratio to veth {pps / veth:4.2f}")
    finally:
        engine.close()
        iperf_server.kill()
        teardown()


if __name__ == "__main__":
    main()
