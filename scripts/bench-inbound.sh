#!/usr/bin/env bash
# Benchmarks of the local inbounds, run by hand (not part of CTest):
#   iperf3 through a port forward, as a ratio to iperf3 straight on loopback;
#   wrk through the HTTP proxy to a local web server (requests/s, p99);
#   resident memory of the engine while 10,000 idle connections are held open
#   through the mixed port.
#   with SOCKS_FWD set, iperf3 through a forward whose proxy is a SOCKS5
#   entry for the mixed port (SOCKS5 inbound -> tunnel -> DIRECT).
# scripts/bench-inbound-engine.py starts an engine set up for all of it.
# Needs a running engine with "mixed-port" $MIXED and a "tunnels" entry
# tcp,127.0.0.1:$FWD,127.0.0.1:$IPERF (DIRECT), and iperf3, wrk, python3.
set -euo pipefail
MIXED=${MIXED:-7890}
FWD=${FWD:-6553}
IPERF=${IPERF:-5201}
WEB=${WEB:-8089}
PID=${ENGINE_PID:?set ENGINE_PID to the engine process id}

iperf3 -s -1 -p "$IPERF" -B 127.0.0.1 >/dev/null & sleep 0.5
direct=$(iperf3 -c 127.0.0.1 -p "$IPERF" -t 5 -J | python3 -c 'import json,sys;print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])')
iperf3 -s -1 -p "$IPERF" -B 127.0.0.1 >/dev/null & sleep 0.5
forwarded=$(iperf3 -c 127.0.0.1 -p "$FWD" -t 5 -J | python3 -c 'import json,sys;print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])')
python3 -c "print(f'iperf3 direct {$direct/1e9:.2f} Gbit/s, forwarded {$forwarded/1e9:.2f} Gbit/s, ratio {$forwarded/$direct:.2f}')"
if [ -n "${SOCKS_FWD:-}" ]; then
  # A forward whose proxy is a SOCKS5 entry for the mixed port: the traffic
  # crosses the SOCKS5 inbound, the tunnel and DIRECT.
  iperf3 -s -1 -p "$IPERF" -B 127.0.0.1 >/dev/null & sleep 0.5
  if socks=$(iperf3 -c 127.0.0.1 -p "$SOCKS_FWD" -t 5 -J | python3 -c 'import json,sys;print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])'); then
    python3 -c "print(f'iperf3 through SOCKS5 inbound {$socks/1e9:.2f} Gbit/s, ratio {$socks/$direct:.2f}')"
  else
    echo "iperf3 through SOCKS5 inbound failed"
    pkill -f "iperf3 -s -1 -p $IPERF" 2>/dev/null || true
  fi
fi

python3 -m http.server "$WEB" --bind 127.0.0.1 >/dev/null 2>&1 & web=$!
sleep 0.5
cat >/tmp/wrk-proxy.lua <<LUA
wrk.path = "http://127.0.0.1:$WEB/"
wrk.headers["Proxy-Connection"] = "keep-alive"
wrk.headers["Host"] = "127.0.0.1:$WEB"
LUA
wrk -t2 -c32 -d10s --latency -s /tmp/wrk-proxy.lua "http://127.0.0.1:$MIXED" | grep -E 'Requests/sec|99%'
kill "$web"

before=$(awk '/VmRSS/{print $2}' "/proc/$PID/status")
python3 - "$MIXED" <<'PY'
import socket, sys, time, resource
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
port = int(sys.argv[1]); held = []
for _ in range(10000):
    s = socket.create_connection(("127.0.0.1", port)); held.append(s)
time.sleep(2)
import os
rss = open(f"/proc/{os.environ['ENGINE_PID']}/status").read().split("VmRSS:")[1].split("\n")[0].strip()
print(f"engine RSS with 10000 idle connections: {rss}")
PY
echo "engine RSS before: ${before} kB"
