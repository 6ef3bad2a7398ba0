#!/usr/bin/env bash
# Measures iperf3 through a port forward over Hysteria2 (the engine's
# hysteria2 node to the engine's own hysteria2 inbound,
# zentra_hysteria2_bench_tool; Brutal at RATE, default "4 Gbps", or BBR with
# RATE empty) beside the same forward through the engine's vless node over
# TLS to v2ray's VLESS server and through its trojan node to the trojan
# server (TLS per connection), one and four streams, in the same run, on
# loopback. Prints the rates, the CPU time per gigabyte of the engine process
# (the hysteria2 tool holds both ends, the other tools the client only), and
# the rate ratios.
#
# With LOSS=N (root) the run happens in a network namespace made for it,
# where nftables drops N % of the packets of both server ports, each way.
#
#   scripts/bench-hysteria2.sh [build-dir] [seconds]
set -euo pipefail

source "$(dirname "$0")/bench-iperf-lib.sh"
bench_netns_for_loss zq-hy2 "$@"

build="${1:-build}"
secs="${2:-10}"
find_tool() { find "$build" -name "$1" -type f -perm -u+x | head -n1; }
hy2_tool="$(find_tool zentra_hysteria2_bench_tool)"
rate="${RATE-4 Gbps}"
trojan_tool="$(find_tool zentra_trojan_bench_tool)"
vless_tool="$(find_tool zentra_vless_bench_tool)"
if [ -z "$hy2_tool" ] || [ -z "$trojan_tool" ] || [ -z "$vless_tool" ]; then
  echo "build zentra_hysteria2_bench_tool, zentra_trojan_bench_tool and zentra_vless_bench_tool under $build first" >&2
  exit 1
fi
for p in iperf3 trojan v2ray openssl; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/install-deps.sh" >&2; exit 1; }
done

bench_scratch

iperf_port="$(free_port)"
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5  # a probe would take iperf3's one client slot

anytls_port="$(free_port)"
hy2_server="$(free_port)"
"$hy2_tool" "$anytls_port" "$iperf_port" "$hy2_server" ${rate:+"$rate"} >/dev/null 2>&1 &
anytls_pid=$!
pids+=($anytls_pid)
sleep 1  # its server port is UDP

sni=bench.example.test
password=bench-password
bench_cert "$dir" "$sni"
trojan_server="$(free_port)"
start_trojan_server "$dir" "$trojan_server" "$password"
trojan_port="$(free_port)"
"$trojan_tool" "$trojan_port" "$iperf_port" "$trojan_server" "$password" "$sni" >/dev/null 2>&1 &
trojan_pid=$!
pids+=($trojan_pid)
uuid="b831381d-6324-4d53-ad4f-8cda48b30811"
vless_server="$(free_port)"
cat >"$dir/v2ray.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $vless_server, "protocol": "vless",
   "settings": {"clients": [{"id": "$uuid"}], "decryption": "none"},
   "streamSettings": {"network": "tcp", "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$dir/cert.pem", "keyFile": "$dir/key.pem"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
v2ray -config "$dir/v2ray.json" >/dev/null 2>&1 &
pids+=($!)
wait_port "$vless_server"
vless_port="$(free_port)"
"$vless_tool" "$vless_port" "$iperf_port" "$vless_server" "$uuid" "$sni" >/dev/null 2>&1 &
vless_pid=$!
pids+=($vless_pid)
# No probes: any forward would carry one to iperf3 and take its client slot.
sleep 1
bench_add_loss "on both server ports" "udp sport $hy2_server" "udp dport $hy2_server" "tcp sport $trojan_server" \
  "tcp dport $trojan_server" "tcp sport $vless_server" "tcp dport $vless_server"

for streams in 1 4; do
  read -r a_bps a_cpu <<<"$(iperf_figures "$anytls_port" "-P $streams" "$anytls_pid" "$secs")"
  read -r v_bps v_cpu <<<"$(iperf_figures "$vless_port" "-P $streams" "$vless_pid" "$secs")"
  read -r t_bps t_cpu <<<"$(iperf_figures "$trojan_port" "-P $streams" "$trojan_pid" "$secs")"
  python3 - "$streams" "$a_bps" "$a_cpu" "$v_bps" "$v_cpu" "$t_bps" "$t_cpu" <<'PY'
import sys
streams = sys.argv[1]
a_bps, a_cpu, v_bps, v_cpu, t_bps, t_cpu = map(float, sys.argv[2:])
print(f"{streams} stream(s) hysteria2 {a_bps / 1e9:6.2f} Gbit/s  {a_cpu:6.2f} CPU s/GB (client and server)")
print(f"{streams} stream(s) vless/tls {v_bps / 1e9:6.2f} Gbit/s  {v_cpu:6.2f} CPU s/GB (client; v2ray's server)")
print(f"{streams} stream(s) trojan    {t_bps / 1e9:6.2f} Gbit/s  {t_cpu:6.2f} CPU s/GB (client)")
print(f"{streams} stream(s) ratio     {a_bps / v_bps:6.2f} (hysteria2 / vless)  {a_bps / t_bps:6.2f} (hysteria2 / trojan)")
PY
done
