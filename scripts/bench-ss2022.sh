#!/usr/bin/env bash
# Measures a 2022 method against the classic AEAD of the same cipher on one
# path, in the same run: iperf3 -> the engine's tunnel with an ss node
# (zentra_ss_bench_tool) -> the engine's Shadowsocks server
# (zentra_ss_server_bench_tool) -> iperf3, for aes-128-gcm and
# 2022-blake3-aes-128-gcm, one and four streams, both directions. Prints the
# rates, the client's and the server's CPU time per gigabyte, and the 2022
# method's share of the classic one's rate.
#
#   scripts/bench-ss2022.sh [build-dir] [seconds]
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
client="$(find "$build" -name zentra_ss_bench_tool -type f -perm -u+x | head -n1)"
server="$(find "$build" -name zentra_ss_server_bench_tool -type f -perm -u+x | head -n1)"
if [ -z "$client" ] || [ -z "$server" ]; then
  echo "build them with: cmake --build $build --target zentra_ss_bench_tool zentra_ss_server_bench_tool" >&2
  exit 1
fi
command -v iperf3 >/dev/null || { echo "iperf3 missing: run scripts/install-deps.sh" >&2; exit 1; }

source "$(dirname "$0")/bench-iperf-lib.sh"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

iperf_port="$(free_port)"
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

# "<bits/s> <client CPU s/GB> <server CPU s/GB>" through port $1 with iperf3
# options $2, client process $3, server process $4.
row() {
  local cb sb ca sa json
  cb="$(cpu_ticks "$3")"
  sb="$(cpu_ticks "$4")"
  json="$(iperf3 -c 127.0.0.1 -p "$1" -t "$secs" $2 -J)"
  ca="$(cpu_ticks "$3")"
  sa="$(cpu_ticks "$4")"
  python3 - "$cb" "$ca" "$sb" "$sa" "$(getconf CLK_TCK)" <<PY
import json, sys
j = json.loads('''$json''')
bps = j["end"]["sum_received"]["bits_per_second"]
gb = j["end"]["sum_received"]["bytes"] / 1e9
cb, ca, sb, sa, hz = (int(x) for x in sys.argv[1:6])
print(bps, (ca - cb) / hz / gb, (sa - sb) / hz / gb)
PY
}

declare -A via=() cpid=() spid=()
for cipher in aes-128-gcm 2022-blake3-aes-128-gcm; do
  key=bench-password
  [ "$cipher" != aes-128-gcm ] && key="$(head -c 16 /dev/urandom | base64)"
  server_port="$(free_port)"
  "$server" "$server_port" "$cipher" "$key" >/dev/null 2>&1 &
  spid[$cipher]=$!
  pids+=($!)
  wait_port "$server_port"
  local_port="$(free_port)"
  "$client" "$local_port" "$iperf_port" "$server_port" "$cipher" "$key" >/dev/null 2>&1 &
  cpid[$cipher]=$!
  pids+=($!)
  via[$cipher]="$local_port"
done
sleep 1
for streams in 1 4; do
  for dir in "" "-R"; do
    label="upload"
    [ -n "$dir" ] && label="download"
    read -r ab ac as <<<"$(row "${via[aes-128-gcm]}" "-P $streams $dir" "${cpid[aes-128-gcm]}" "${spid[aes-128-gcm]}")"
    read -r nb nc ns <<<"$(row "${via[2022-blake3-aes-128-gcm]}" "-P $streams $dir" "${cpid[2022-blake3-aes-128-gcm]}" "${spid[2022-blake3-aes-128-gcm]}")"
    python3 -c "print(f'x$streams $label  aes-128-gcm {$ab/1e9:6.2f} Gbit/s client {$ac:5.2f} server {$as:5.2f} CPU s/GB   2022-blake3-aes-128-gcm {$nb/1e9:6.2f} Gbit/s client {$nc:5.2f} server {$ns:5.2f} CPU s/GB   2022/classic {$nb/$ab:4.2f}')"
  done
done
