#!/usr/bin/env bash
# Measures the engine's Shadowsocks server against ss-server of
# shadowsocks-libev in the same run: iperf3 through ss-tunnel (the
# port-forward client of shadowsocks-libev) -> the server -> iperf3, for
# aes-128-gcm and chacha20-ietf-poly1305, with one and four streams, and a
# UDP row (iperf3 -u: datagrams per second delivered and loss). Prints the
# rates, each server's CPU time per gigabyte and the engine's share of
# ss-server's rate.
#
#   scripts/bench-ss-server.sh [build-dir] [seconds]
# PROXY_CPUS and LOAD_CPUS (taskset core lists) pin both servers to the first
# and iperf3 and ss-tunnel to the second; unset, nothing is pinned.
set -euo pipefail
PROXY_PIN=() LOAD_PIN=()
if [[ -n ${PROXY_CPUS:-} ]]; then PROXY_PIN=(taskset -c "$PROXY_CPUS"); fi
if [[ -n ${LOAD_CPUS:-} ]]; then LOAD_PIN=(taskset -c "$LOAD_CPUS"); fi

build="${1:-build}"
secs="${2:-10}"
tool="$(find "$build" -name zentra_ss_server_bench_tool -type f -perm -u+x | head -n1)"
if [ -z "$tool" ]; then
  echo "zentra_ss_server_bench_tool not found under $build; build it with: cmake --build $build --target zentra_ss_server_bench_tool" >&2
  exit 1
fi
for p in iperf3 ss-server ss-tunnel; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/install-deps.sh" >&2; exit 1; }
done

source "$(dirname "$0")/bench-iperf-lib.sh"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

iperf_port="$(free_port)"
"${LOAD_PIN[@]}" iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

# "<bits/s> <CPU s/GB>" of a TCP run through port $1 with iperf3 options $2,
# the CPU time being that of server process $3.
tcp_row() { iperf_figures "$1" "$2" "$3" "$secs"; }

# "<datagrams/s delivered> <loss %> <CPU s/GB>" of a UDP run through port $1,
# server process $2.
udp_row() {
  local before after json
  before="$(cpu_ticks "$2")"
  json="$("${LOAD_PIN[@]}" iperf3 -c 127.0.0.1 -p "$1" -u -b 300M -l 1200 -t "$secs" -J)"
  after="$(cpu_ticks "$2")"
  python3 - "$before" "$after" "$(getconf CLK_TCK)" "$secs" <<PY
import json, sys
j = json.loads('''$json''')
s = j["end"]["sum"]
before, after, hz, secs = (int(x) for x in sys.argv[1:5])
got = s["packets"] - s["lost_packets"]
print(got / secs, s["lost_percent"], (after - before) / hz / max(got * 1200 / 1e9, 1e-9))
PY
}

for cipher in aes-128-gcm chacha20-ietf-poly1305; do
  peer_port="$(free_port)"
  "${PROXY_PIN[@]}" ss-server -s 127.0.0.1 -p "$peer_port" -k bench-password -m "$cipher" -u >/dev/null 2>&1 &
  peer_pid=$!
  pids+=($peer_pid)
  ours_port="$(free_port)"
  "${PROXY_PIN[@]}" "$tool" "$ours_port" "$cipher" bench-password >/dev/null 2>&1 &
  ours_pid=$!
  pids+=($ours_pid)
  wait_port "$peer_port"
  wait_port "$ours_port"
  declare -A via=()
  for side in peer ours; do
    server_port="$peer_port"
    [ "$side" = ours ] && server_port="$ours_port"
    local_port="$(free_port)"
    "${LOAD_PIN[@]}" ss-tunnel -s 127.0.0.1 -p "$server_port" -b 127.0.0.1 -l "$local_port" -k bench-password -m "$cipher" -u \
      -L "127.0.0.1:$iperf_port" >/dev/null 2>&1 &
    pids+=($!)
    via[$side]="$local_port"
  done
  sleep 1
  for streams in 1 4; do
    read -r pb pc <<<"$(tcp_row "${via[peer]}" "-P $streams" "$peer_pid")"
    read -r ob oc <<<"$(tcp_row "${via[ours]}" "-P $streams" "$ours_pid")"
    python3 -c "print(f'$cipher tcp x$streams  ss-server {$pb/1e9:6.2f} Gbit/s {$pc:5.2f} CPU s/GB   engine {$ob/1e9:6.2f} Gbit/s {$oc:5.2f} CPU s/GB   engine/ss-server {$ob/$pb:4.2f}')"
  done
  read -r pp pl pc <<<"$(udp_row "${via[peer]}" "$peer_pid")"
  read -r op ol oc <<<"$(udp_row "${via[ours]}" "$ours_pid")"
  python3 -c "print(f'$cipher udp     ss-server {$pp:9.0f} dgram/s loss {$pl:5.1f}% {$pc:5.2f} CPU s/GB   engine {$op:9.0f} dgram/s loss {$ol:5.1f}% {$oc:5.2f} CPU s/GB   engine/ss-server {$op/max($pp,1):4.2f}')"
done
