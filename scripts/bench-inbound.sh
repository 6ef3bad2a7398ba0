#!/usr/bin/env bash
# Benchmarks of the local inbounds, run by hand (not part of CTest):
#   iperf3 through a port forward, as a ratio to iperf3 straight on loopback;
#   wrk through the HTTP proxy to a local web server (requests/s, p99);
#   resident memory of the engine while 9,900 proxied SOCKS5 connections
#   (handshake and one exchange done) are held idle through the mixed port,
#   and after they close.
#   with SOCKS_FWD set, iperf3 through a forward whose proxy is a SOCKS5
#   entry for the mixed port (SOCKS5 inbound -> tunnel -> DIRECT).
# scripts/bench-inbound-engine.py starts an engine set up for all of it.
# Needs a running engine with "mixed-port" $MIXED and a "tunnels" entry
# tcp,127.0.0.1:$FWD,127.0.0.1:$IPERF (DIRECT), and iperf3, wrk, cc, python3.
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

# Proxied connections held idle: each has done its SOCKS5 handshake through the
# mixed port to an echo server (DIRECT) and one exchange, as an idle client
# connection of a browser has. Two descriptors each in the engine, so 9,900
# stay within a 20,000 descriptor limit.
HELD=${HELD:-9900}
ECHO=${ECHO:-15202}
load=$(mktemp /tmp/quarn-load-XXXXXX)
cc -O2 -o "$load" "$(dirname "$0")/bench-peers-load.c"
"$load" echo "$ECHO" & echo_pid=$!
sleep 0.3
before=$(awk '/VmRSS/{print $2}' "/proc/$PID/status")
coproc HOLD { "$load" hold "$MIXED" "$ECHO" "$HELD"; }
read -r _ held failed <&"${HOLD[0]}"
sleep 2
with=$(awk '/VmRSS/{print $2}' "/proc/$PID/status")
echo >&"${HOLD[1]}"
read -r _ <&"${HOLD[0]}"
wait "$HOLD_PID" 2>/dev/null || true
sleep 5
after=$(awk '/VmRSS/{print $2}' "/proc/$PID/status")
kill "$echo_pid"
rm -f "$load"
python3 -c "print(f'engine RSS: {$before} kB before, {$with} kB with $held proxied SOCKS5 connections held idle ($failed failed), {($with-$before)/max($held,1):.1f} KiB each; {$after} kB after they closed')"
