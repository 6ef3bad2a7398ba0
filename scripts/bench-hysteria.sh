#!/usr/bin/env bash
# Measures iperf3 through a port forward over Hysteria v1 (the engine's
# hysteria node, zentra_hysteria_bench_tool, Brutal at RATE, default
# "1 Gbps") to the Go test peer's Hysteria server role, one and four
# streams, upload and download (-R). Prints the rates and the CPU time per
# gigabyte of the engine process.
# With LOSS=N (root) the run happens in a network namespace made for it,
# where nftables drops N % of the packets of the server port, each way.
#
#   scripts/bench-hysteria.sh [build-dir] [seconds]
set -euo pipefail

source "$(dirname "$0")/bench-iperf-lib.sh"
bench_netns_for_loss zq-hy1 "$@"

build="${1:-build}"
secs="${2:-10}"
find_tool() { find "$build" -name "$1" -type f -perm -u+x | head -n1; }
tool="$(find_tool zentra_hysteria_bench_tool)"
peer="$(find_tool quicpeer)"
rate="${RATE-1 Gbps}"
if [ -z "$tool" ] || [ -z "$peer" ]; then
  echo "build zentra_hysteria_bench_tool and zentra_testing_quicpeer under $build first" >&2
  exit 1
fi
command -v iperf3 >/dev/null || { echo "iperf3 missing: run scripts/install-deps.sh" >&2; exit 1; }

bench_scratch

iperf_port="$(free_port)"
# A fresh iperf3 server for each row: one whose last test did not end
# stays busy.
iperf_pid=""
restart_iperf() {
  [ -n "$iperf_pid" ] && { kill "$iperf_pid" 2>/dev/null || true; wait "$iperf_pid" 2>/dev/null || true; }
  iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
  iperf_pid=$!
  pids+=($iperf_pid)
  sleep 0.5
}
restart_iperf
"$peer" -role hysteria -hy-auth bench-auth -certout "$dir/cert.pem" >"$dir/peer.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^READY ' "$dir/peer.out" && break; sleep 0.05; done
server_port="$(awk '/^READY /{print $2; exit}' "$dir/peer.out")"
[ -n "$server_port" ] || { echo "the Go peer did not start" >&2; exit 1; }
fwd_port="$(free_port)"
"$tool" "$fwd_port" "$iperf_port" "$server_port" "$rate" >/dev/null 2>&1 &
tool_pid=$!
pids+=($tool_pid)
sleep 1
bench_add_loss "on the server port" "udp sport $server_port" "udp dport $server_port"

for streams in 1 4; do
  for dirflag in "" "-R"; do
    way="up"
    [ -n "$dirflag" ] && way="down"
    restart_iperf
    before="$(cpu_ticks "$tool_pid")"
    if ! json="$(timeout $((secs + 20)) iperf3 -c 127.0.0.1 -p "$fwd_port" -t "$secs" -P "$streams" $dirflag -J)"; then
      echo "$streams stream(s) $way hysteria: the run did not finish"
      continue
    fi
    read -r bps cpu <<<"$(iperf_json_figures "$json" "$before" "$(cpu_ticks "$tool_pid")")"
    python3 - "$streams" "$way" "$bps" "$cpu" "$rate" <<'PY'
import sys
streams, way, bps, cpu, rate = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
print(f"{streams} stream(s) {way:4} hysteria ({rate}) {bps / 1e9:6.2f} Gbit/s  {cpu:6.2f} CPU s/GB (client)")
PY
  done
done
