#!/usr/bin/env bash
# Measures a stream through the tunnel over loopback: iperf3 straight to its
# server, then the same run through zentra_tunnel_bench_tool (a fake inbound
# → tunnel, rule mode → DIRECT), and prints both rates and their ratio.
#
#   scripts/bench-tunnel.sh [build-dir] [seconds]
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
tool="$(find "$build" -name zentra_tunnel_bench_tool -type f -perm -u+x | head -n1)"
if [ -z "$tool" ]; then
  echo "zentra_tunnel_bench_tool not found under $build; build it with: cmake --build $build --target zentra_tunnel_bench_tool" >&2
  exit 1
fi
command -v iperf3 >/dev/null || { echo "iperf3 missing: run scripts/install-deps.sh" >&2; exit 1; }

server_port=25211
inbound_port=25212
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

iperf3 -s -B 127.0.0.1 -p "$server_port" >/dev/null 2>&1 &
pids+=($!)
"$tool" "$inbound_port" "$server_port" >/dev/null &
pids+=($!)
sleep 0.5

rate() {  # bits per second received, from iperf3's JSON summary
  iperf3 -c 127.0.0.1 -p "$1" -t "$secs" -J |
    python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))'
}

direct="$(rate "$server_port")"
tunneled="$(rate "$inbound_port")"
python3 - "$direct" "$tunneled" <<'PY'
import sys
d, t = (int(x) for x in sys.argv[1:3])
print(f"direct    {d / 1e9:8.2f} Gbit/s")
print(f"tunneled  {t / 1e9:8.2f} Gbit/s")
print(f"ratio     {t / d:8.3f} (tunneled / direct)")
PY
