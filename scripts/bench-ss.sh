#!/usr/bin/env bash
# Measures one iperf3 stream through a Shadowsocks client to ss-server, for
# each cipher: the engine's tunnel with an ss node (zentra_ss_bench_tool)
# against ss-tunnel of shadowsocks-libev, in the same run, both directions.
# Prints the rates and the client's CPU time per gigabyte carried.
#
#   scripts/bench-ss.sh [build-dir] [seconds]
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
tool="$(find "$build" -name zentra_ss_bench_tool -type f -perm -u+x | head -n1)"
if [ -z "$tool" ]; then
  echo "zentra_ss_bench_tool not found under $build; build it with: cmake --build $build --target zentra_ss_bench_tool" >&2
  exit 1
fi
for p in iperf3 ss-server ss-tunnel; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/install-deps.sh" >&2; exit 1; }
done

source "$(dirname "$0")/bench-lib.sh"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

iperf_port="$(free_port)"
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5  # a probe would take iperf3's one client slot

# Rate of one stream through port $1 ($2: "-R" or empty) and the CPU time
# per gigabyte of process $3.
measure() {
  local bps cpu
  read -r bps cpu <<<"$(iperf_rate "$@")"
  python3 -c "print(f'{$bps / 1e9:6.2f} Gbit/s  {$cpu:6.2f} CPU s/GB')"
}

for cipher in aes-128-gcm chacha20-ietf-poly1305; do
  ss_port="$(free_port)"
  ss-server -s 127.0.0.1 -p "$ss_port" -k bench-password -m "$cipher" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$ss_port"
  engine_port="$(free_port)"
  "$tool" "$engine_port" "$iperf_port" "$ss_port" "$cipher" bench-password >/dev/null 2>&1 &
  engine_pid=$!
  pids+=($engine_pid)
  tunnel_port="$(free_port)"
  ss-tunnel -s 127.0.0.1 -p "$ss_port" -b 127.0.0.1 -l "$tunnel_port" -k bench-password -m "$cipher" \
    -L "127.0.0.1:$iperf_port" >/dev/null 2>&1 &
  tunnel_pid=$!
  pids+=($tunnel_pid)
  # No probes: ss-tunnel would carry one to iperf3 and take its client slot.
  sleep 1
  for dir in "" "-R"; do
    label="upload"
    [ -n "$dir" ] && label="download"
    echo "$cipher $label engine     $(measure "$engine_port" "$dir" "$engine_pid")"
    echo "$cipher $label ss-tunnel  $(measure "$tunnel_port" "$dir" "$tunnel_pid")"
  done
done
