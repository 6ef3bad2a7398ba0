#!/usr/bin/env bash
# Measures one iperf3 stream through a Trojan client to the trojan server: the
# engine's tunnel with a trojan node (zentra_trojan_bench_tool) against
# trojan's own client in forward mode, in the same run, both directions.
# Prints the rates, the client's CPU time per gigabyte carried, and the
# engine's rate as a share of trojan's.
#
#   scripts/bench-trojan.sh [build-dir] [seconds]
# PROXY_CPUS pins both clients, LOAD_CPUS iperf3 and the trojan server
# (bench-iperf-lib.sh); DIRS picks the directions among "upload download"
# (default both).
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
tool="$(find "$build" -name zentra_trojan_bench_tool -type f -perm -u+x | head -n1)"
if [ -z "$tool" ]; then
  echo "zentra_trojan_bench_tool not found under $build; build it with: cmake --build $build --target zentra_trojan_bench_tool" >&2
  exit 1
fi
for p in iperf3 trojan openssl; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/install-deps.sh" >&2; exit 1; }
done

source "$(dirname "$0")/bench-iperf-lib.sh"

bench_scratch

sni=bench.example.test
password=bench-password
bench_cert "$dir" "$sni"

iperf_port="$(free_port)"
"${LOAD_PIN[@]}" iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5  # a probe would take iperf3's one client slot

server_port="$(free_port)"
start_trojan_server "$dir" "$server_port" "$password"

engine_port="$(free_port)"
"${PROXY_PIN[@]}" "$tool" "$engine_port" "$iperf_port" "$server_port" "$password" "$sni" >/dev/null 2>&1 &
engine_pid=$!
pids+=($engine_pid)

forward_port="$(free_port)"
cat >"$dir/forward.json" <<JSON
{"run_type": "forward", "local_addr": "127.0.0.1", "local_port": $forward_port,
 "remote_addr": "127.0.0.1", "remote_port": $server_port,
 "target_addr": "127.0.0.1", "target_port": $iperf_port, "password": ["$password"], "log_level": 3,
 "ssl": {"verify": false, "verify_hostname": false, "sni": "$sni"},
 "tcp": {"no_delay": true}}
JSON
"${PROXY_PIN[@]}" trojan -c "$dir/forward.json" >/dev/null 2>&1 &
forward_pid=$!
pids+=($forward_pid)
# No probes: both clients would carry one to iperf3 and take its client slot.
sleep 1

for d in "" "-R"; do
  label="upload"
  [ -n "$d" ] && label="download"
  [[ " ${DIRS:-upload download} " == *" $label "* ]] || continue
  read -r e_bps e_cpu <<<"$(iperf_figures "$engine_port" "$d" "$engine_pid" "$secs")"
  read -r t_bps t_cpu <<<"$(iperf_figures "$forward_port" "$d" "$forward_pid" "$secs")"
  python3 - "$label" "$e_bps" "$e_cpu" "$t_bps" "$t_cpu" <<'PY'
import sys
label, e_bps, e_cpu, t_bps, t_cpu = sys.argv[1], *map(float, sys.argv[2:])
print(f"trojan {label} engine  {e_bps / 1e9:6.2f} Gbit/s  {e_cpu:6.2f} CPU s/GB")
print(f"trojan {label} trojan  {t_bps / 1e9:6.2f} Gbit/s  {t_cpu:6.2f} CPU s/GB")
print(f"trojan {label} ratio   {e_bps / t_bps:6.2f} (engine rate / trojan client rate)")
PY
done
