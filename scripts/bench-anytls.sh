#!/usr/bin/env bash
# Measures iperf3 through a port forward over AnyTLS (the engine's anytls node
# to the engine's own anytls inbound, zentra_anytls_bench_tool) beside the
# same forward through the engine's trojan node to the trojan server (plain
# TLS per connection), one and four streams, in the same run. Prints the
# rates, the CPU time per gigabyte of the engine process (the anytls tool
# holds both ends, the trojan tool the client only), and the rate ratio.
# Then a UDP row: iperf3 -u (300 Mbit/s offered, 1200-byte datagrams)
# through a TCP and UDP forward over the anytls node (UDP over TCP in a
# session stream, to the engine's anytls inbound in the same process) beside
# the same forward over the trojan node to the trojan server: datagrams per
# second delivered, loss and CPU time per gigabyte delivered.
#
#   scripts/bench-anytls.sh [build-dir] [seconds]
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
find_tool() { find "$build" -name "$1" -type f -perm -u+x | head -n1; }
anytls_tool="$(find_tool zentra_anytls_bench_tool)"
trojan_tool="$(find_tool zentra_trojan_bench_tool)"
if [ -z "$anytls_tool" ] || [ -z "$trojan_tool" ]; then
  echo "build zentra_anytls_bench_tool and zentra_trojan_bench_tool under $build first" >&2
  exit 1
fi
for p in iperf3 trojan openssl; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/install-deps.sh" >&2; exit 1; }
done

source "$(dirname "$0")/bench-iperf-lib.sh"

bench_scratch

iperf_port="$(free_port)"
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5  # a probe would take iperf3's one client slot

anytls_port="$(free_port)"
anytls_server="$(free_port)"
"$anytls_tool" "$anytls_port" "$iperf_port" "$anytls_server" >/dev/null 2>&1 &
anytls_pid=$!
pids+=($anytls_pid)
wait_port "$anytls_server"

sni=bench.example.test
password=bench-password
bench_cert "$dir" "$sni"
trojan_server="$(free_port)"
start_trojan_server "$dir" "$trojan_server" "$password"
trojan_port="$(free_port)"
"$trojan_tool" "$trojan_port" "$iperf_port" "$trojan_server" "$password" "$sni" >/dev/null 2>&1 &
trojan_pid=$!
pids+=($trojan_pid)
# No probes: either forward would carry one to iperf3 and take its client slot.
sleep 1

for streams in 1 4; do
  read -r a_bps a_cpu <<<"$(iperf_figures "$anytls_port" "-P $streams" "$anytls_pid" "$secs")"
  read -r t_bps t_cpu <<<"$(iperf_figures "$trojan_port" "-P $streams" "$trojan_pid" "$secs")"
  python3 - "$streams" "$a_bps" "$a_cpu" "$t_bps" "$t_cpu" <<'PY'
import sys
streams = sys.argv[1]
a_bps, a_cpu, t_bps, t_cpu = map(float, sys.argv[2:])
print(f"{streams} stream(s) anytls  {a_bps / 1e9:6.2f} Gbit/s  {a_cpu:6.2f} CPU s/GB (client and server)")
print(f"{streams} stream(s) trojan  {t_bps / 1e9:6.2f} Gbit/s  {t_cpu:6.2f} CPU s/GB (client)")
print(f"{streams} stream(s) ratio   {a_bps / t_bps:6.2f} (anytls rate / trojan rate)")
PY
done

# "<datagrams/s delivered> <loss %> <CPU s/GB>" of a UDP run through port $1,
# the CPU time being that of process $2.
udp_row() {
  local before after json
  before="$(cpu_ticks "$2")"
  json="$(iperf3 -c 127.0.0.1 -p "$1" -u -b 300M -l 1200 -t "$secs" -J)"
  after="$(cpu_ticks "$2")"
  python3 - "$before" "$after" "$(getconf CLK_TCK)" "$secs" <<PY
import json, sys
j = json.loads('''$json''')
# From what was sent and the bytes received: iperf3's own loss count only
# sees gaps between sequence numbers that arrived.
end = j["end"]
before, after, hz, secs = (int(x) for x in sys.argv[1:5])
got = end["sum_received"]["bytes"] // 1200
sent = end["sum_sent"]["packets"]
print(got / secs, 100.0 * max(sent - got, 0) / max(sent, 1), (after - before) / hz / max(got * 1200 / 1e9, 1e-9))
PY
}

udp_anytls_port="$(free_port)"
"$anytls_tool" udp "$udp_anytls_port" "$iperf_port" anytls "$(free_port)" >/dev/null 2>&1 &
udp_anytls_pid=$!
pids+=($udp_anytls_pid)
udp_trojan_port="$(free_port)"
"$anytls_tool" udp "$udp_trojan_port" "$iperf_port" trojan "$trojan_server" "$password" "$sni" >/dev/null 2>&1 &
udp_trojan_pid=$!
pids+=($udp_trojan_pid)
sleep 1
read -r a_pps a_loss a_cpu <<<"$(udp_row "$udp_anytls_port" "$udp_anytls_pid")"
read -r t_pps t_loss t_cpu <<<"$(udp_row "$udp_trojan_port" "$udp_trojan_pid")"
python3 - "$a_pps" "$a_loss" "$a_cpu" "$t_pps" "$t_loss" "$t_cpu" <<'PY'
import sys
a_pps, a_loss, a_cpu, t_pps, t_loss, t_cpu = map(float, sys.argv[1:])
print(f"udp anytls  {a_pps:9.0f} dgram/s  loss {a_loss:5.1f}%  {a_cpu:6.2f} CPU s/GB (client and server)")
print(f"udp trojan  {t_pps:9.0f} dgram/s  loss {t_loss:5.1f}%  {t_cpu:6.2f} CPU s/GB (client)")
print(f"udp ratio   {a_pps / max(t_pps, 1):6.2f} (anytls datagrams delivered / trojan's)")
PY
