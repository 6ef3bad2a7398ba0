#!/usr/bin/env bash
# Measures iperf3 through a Shadowsocks node over kcptun to kcptun-server ->
# ss-server, one and four streams, both directions: the engine's tunnel with
# an ss node using the kcptun plug-in (zentra_ss_bench_tool) against
# ss-tunnel -> kcptun's own client, in the same run, to the same kcptun
# server. Prints the rates and the client side's CPU time per gigabyte (for
# the peer pair, ss-tunnel and kcptun-client together).
#
#   scripts/bench-ss-kcptun.sh [build-dir] [seconds]
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
tool="$(find "$build" -name zentra_ss_bench_tool -type f -perm -u+x | head -n1)"
if [ -z "$tool" ]; then
  echo "zentra_ss_bench_tool not found under $build; build it with: cmake --build $build --target zentra_ss_bench_tool" >&2
  exit 1
fi
for p in iperf3 ss-server ss-tunnel kcptun-server kcptun-client; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/install-deps.sh" >&2; exit 1; }
done

source "$(dirname "$0")/bench-iperf-lib.sh"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

free_udp_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_of() { local t=0; for p in "$@"; do t=$((t + $(cpu_ticks "$p"))); done; echo "$t"; }

iperf_port="$(free_port)"
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

cipher=aes-128-gcm
key="bench kcp key"
ss_port="$(free_port)"
ss-server -s 127.0.0.1 -p "$ss_port" -k bench-password -m "$cipher" >/dev/null 2>&1 &
pids+=($!)
wait_port "$ss_port"
kcp_port="$(free_udp_port)"
kcptun-server --listen "127.0.0.1:$kcp_port" --target "127.0.0.1:$ss_port" --key "$key" --crypt aes --mode fast \
  --quiet >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

engine_port="$(free_port)"
"$tool" "$engine_port" "$iperf_port" "$kcp_port" "$cipher" bench-password "{key: $key, crypt: aes, mode: fast}" \
  >/dev/null 2>&1 &
engine_pid=$!
pids+=($engine_pid)
kcp_local="$(free_port)"
kcptun-client --localaddr "127.0.0.1:$kcp_local" --remoteaddr "127.0.0.1:$kcp_port" --key "$key" --crypt aes \
  --mode fast --quiet >/dev/null 2>&1 &
kcp_client_pid=$!
pids+=($kcp_client_pid)
wait_port "$kcp_local"
tunnel_port="$(free_port)"
ss-tunnel -s 127.0.0.1 -p "$kcp_local" -b 127.0.0.1 -l "$tunnel_port" -k bench-password -m "$cipher" \
  -L "127.0.0.1:$iperf_port" >/dev/null 2>&1 &
tunnel_pid=$!
pids+=($tunnel_pid)
sleep 1

# "<bits per second> <CPU s/GB>" through port $1 with iperf3 flags $2, CPU
# of the processes $3...
figures() {
  local port="$1" flags="$2" before after json
  shift 2
  before="$(cpu_of "$@")"
  json="$(iperf3 -c 127.0.0.1 -p "$port" -t "$secs" $flags -J)"
  after="$(cpu_of "$@")"
  python3 - "$before" "$after" "$(getconf CLK_TCK)" <<PY
import json, sys
j = json.loads('''$json''')
bps = j["end"]["sum_received"]["bits_per_second"]
nbytes = j["end"]["sum_received"]["bytes"]
before, after, hz = (int(x) for x in sys.argv[1:4])
print(f"{bps / 1e6:8.1f} Mbit/s  {(after - before) / hz / (nbytes / 1e9):6.2f} CPU s/GB")
PY
}

for streams in 1 4; do
  for dir in "" "-R"; do
    label="upload"
    [ -n "$dir" ] && label="download"
    echo "$streams stream(s) $label engine               $(figures "$engine_port" "-P $streams $dir" "$engine_pid")"
    echo "$streams stream(s) $label ss-tunnel+kcp-client $(figures "$tunnel_port" "-P $streams $dir" "$tunnel_pid" "$kcp_client_pid")"
  done
done
