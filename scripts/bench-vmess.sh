#!/usr/bin/env bash
# Measures one iperf3 stream through a VMess client (aes-128-gcm, plain TCP)
# to a v2ray VMess server: the engine's tunnel with a vmess node
# (zentra_vmess_bench_tool) against v2ray's own VMess client to the same
# server, in the same run, both directions. Prints the rates, the client's CPU
# time per gigabyte carried, and the engine's rate as a share of v2ray's.
#
#   scripts/bench-vmess.sh [build-dir] [seconds]
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
tool="$(find "$build" -name zentra_vmess_bench_tool -type f -perm -u+x | head -n1)"
if [ -z "$tool" ]; then
  echo "zentra_vmess_bench_tool not found under $build; build it with: cmake --build $build --target zentra_vmess_bench_tool" >&2
  exit 1
fi
for p in iperf3 v2ray python3; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/install-deps.sh" >&2; exit 1; }
done

source "$(dirname "$0")/bench-iperf-lib.sh"

pids=()
dir="$(mktemp -d)"
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT

uuid="b831381d-6324-4d53-ad4f-8cda48b30811"
iperf_port="$(free_port)"
vmess_port="$(free_port)"
engine_port="$(free_port)"
client_port="$(free_port)"

iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
cat >"$dir/server.json" <<JSON
{"log":{"loglevel":"none"},
 "inbounds":[{"listen":"127.0.0.1","port":$vmess_port,"protocol":"vmess",
              "settings":{"clients":[{"id":"$uuid","alterId":0}]}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
cat >"$dir/client.json" <<JSON
{"log":{"loglevel":"none"},
 "inbounds":[{"listen":"127.0.0.1","port":$client_port,"protocol":"dokodemo-door",
              "settings":{"address":"127.0.0.1","port":$iperf_port,"network":"tcp"}}],
 "outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":$vmess_port,
              "users":[{"id":"$uuid","alterId":0,"security":"aes-128-gcm"}]}]}}]}
JSON
v2ray -config "$dir/server.json" >/dev/null 2>&1 &
pids+=($!)
wait_port "$vmess_port"
"$tool" "$engine_port" "$iperf_port" "$vmess_port" "$uuid" aes-128-gcm >/dev/null 2>&1 &
engine_pid=$!
pids+=($engine_pid)
v2ray -config "$dir/client.json" >/dev/null 2>&1 &
client_pid=$!
pids+=($client_pid)
# No probes: they would be carried to iperf3 and take its one client slot.
sleep 1.5

for way in "" "-R"; do
  label="upload"
  [ -n "$way" ] && label="download"
  read -r e_bps e_cpu <<<"$(iperf_figures "$engine_port" "$way" "$engine_pid" "$secs")"
  read -r v_bps v_cpu <<<"$(iperf_figures "$client_port" "$way" "$client_pid" "$secs")"
  python3 - "$label" "$e_bps" "$e_cpu" "$v_bps" "$v_cpu" <<'PY'
import sys
label = sys.argv[1]
e_bps, e_cpu, v_bps, v_cpu = (float(x) for x in sys.argv[2:6])
print(f"vmess aes-128-gcm {label:8s} engine {e_bps / 1e9:6.2f} Gbit/s {e_cpu:6.2f} CPU s/GB | "
      f"v2ray client {v_bps / 1e9:6.2f} Gbit/s {v_cpu:6.2f} CPU s/GB | ratio {e_bps / v_bps:5.2f}")
PY
done
