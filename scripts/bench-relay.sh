#!/usr/bin/env bash
# Measures Relay throughput over loopback: iperf3 straight to its server, then
# the same run through zentra_relay_tool (socket to socket through Relay), and
# prints both rates and their ratio. RELAY_TOOL names another tool with the
# same arguments (<listen-port> <target-port>) to measure instead.
#
#   scripts/bench-relay.sh [build-dir] [seconds]
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
name="${RELAY_TOOL:-zentra_relay_tool}"
tool="$(find "$build" -name "$name" -type f -perm -u+x | head -n1)"
if [ -z "$tool" ]; then
  echo "$name not found under $build; build it with: cmake --build $build --target $name" >&2
  exit 1
fi
command -v iperf3 >/dev/null || { echo "iperf3 missing: run scripts/install-deps.sh" >&2; exit 1; }

server_port=25201
relay_port=25202
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

iperf3 -s -B 127.0.0.1 -p "$server_port" >/dev/null 2>&1 &
pids+=($!)
"$tool" "$relay_port" "$server_port" >/dev/null &
pids+=($!)
sleep 0.5

rate() {  # bits per second received, from iperf3's JSON summary
  iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -J |
    python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
}

direct="$(rate "$server_port")"
relayed="$(rate "$relay_port")"
python3 - "$direct" "$relayed" <<'PY'
import sys
d, r = (int(x) for x in sys.argv[1:3])
print(f"direct   {d / 1e9:8.2f} Gbit/s")
print(f"relayed  {r / 1e9:8.2f} Gbit/s")
print(f"ratio    {r / d:8.3f} (relayed / direct)")
PY
