#!/usr/bin/env bash
# Measures the engine's VMess server against v2ray's in the same run: iperf3
# through v2ray as the client (dokodemo-door in, vmess out) -> the server ->
# iperf3, for aes-128-gcm and chacha20-poly1305, over tcp and ws+tls, with one
# and four streams; then a Trojan row: trojan's own client (forward mode) ->
# the engine's Trojan server against trojan's own server. Prints the rates,
# each server's CPU time per gigabyte and the engine's share of the peer's
# rate.
#
#   scripts/bench-stream-server.sh [build-dir] [seconds]
# ROWS picks the rows among "tcp ws+tls trojan" (default all three);
# PROXY_CPUS pins both servers, LOAD_CPUS iperf3 and the clients
# (bench-iperf-lib.sh).
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
tool="$(find "$build" -name zentra_stream_server_bench_tool -type f -perm -u+x | head -n1)"
if [ -z "$tool" ]; then
  echo "zentra_stream_server_bench_tool not found under $build; build it with: cmake --build $build --target zentra_stream_server_bench_tool" >&2
  exit 1
fi
for p in iperf3 v2ray trojan openssl; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/install-deps.sh" >&2; exit 1; }
done

source "$(dirname "$0")/bench-iperf-lib.sh"
rows=" ${ROWS:-tcp ws+tls trojan} "

dir="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT

uuid="b831381d-6324-4d53-ad4f-8cda48b30811"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1

iperf_port="$(free_port)"
"${LOAD_PIN[@]}" iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

# The streamSettings of carrier $1 ("tcp" or "ws+tls"), server side when $2 is "server".
stream_settings() {
  if [ "$1" = tcp ]; then echo '{"network":"tcp"}'; return; fi
  if [ "$2" = server ]; then
    echo '{"network":"ws","wsSettings":{"path":"/b"},"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"'"$dir"'/cert.pem","keyFile":"'"$dir"'/key.pem"}]}}'
  else
    echo '{"network":"ws","wsSettings":{"path":"/b"},"security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}}'
  fi
}

# Starts a v2ray client forwarding local port $1 to iperf3 through the VMess
# server at port $2 with security $3 over carrier $4.
v2ray_client() {
  local cfg="$dir/client-$1.json"
  cat >"$cfg" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$1,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":$iperf_port,"network":"tcp"}}],
 "outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":$2,"users":[{"id":"$uuid","alterId":0,"security":"$3"}]}]},"streamSettings":$(stream_settings "$4" client)}]}
JSON
  "${LOAD_PIN[@]}" v2ray -config "$cfg" >/dev/null 2>&1 &
  pids+=($!)
}

for carrier in tcp ws+tls; do
  [[ $rows == *" $carrier "* ]] || continue
  peer_port="$(free_port)"
  cat >"$dir/server.json" <<JSON
{"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":$peer_port,"protocol":"vmess","settings":{"clients":[{"id":"$uuid","alterId":0}]},"streamSettings":$(stream_settings "$carrier" server)}],"outbounds":[{"protocol":"freedom"}]}
JSON
  "${PROXY_PIN[@]}" v2ray -config "$dir/server.json" >/dev/null 2>&1 &
  peer_pid=$!
  pids+=($peer_pid)
  ours_port="$(free_port)"
  if [ "$carrier" = tcp ]; then
    "${PROXY_PIN[@]}" "$tool" vmess "$ours_port" "$uuid" >/dev/null 2>&1 &
  else
    "${PROXY_PIN[@]}" "$tool" vmess "$ours_port" "$uuid" "$dir/cert.pem" "$dir/key.pem" /b >/dev/null 2>&1 &
  fi
  ours_pid=$!
  pids+=($ours_pid)
  wait_port "$peer_port"
  wait_port "$ours_port"
  for security in aes-128-gcm chacha20-poly1305; do
    peer_local="$(free_port)"
    ours_local="$(free_port)"
    v2ray_client "$peer_local" "$peer_port" "$security" "$carrier"
    v2ray_client "$ours_local" "$ours_port" "$security" "$carrier"
    wait_port "$peer_local"
    wait_port "$ours_local"
    for streams in 1 4; do
      read -r pb pc <<<"$(iperf_figures "$peer_local" "-P $streams" "$peer_pid" "$secs")"
      read -r ob oc <<<"$(iperf_figures "$ours_local" "-P $streams" "$ours_pid" "$secs")"
      python3 -c "print(f'vmess $security $carrier x$streams  v2ray {$pb/1e9:6.2f} Gbit/s {$pc:5.2f} CPU s/GB   engine {$ob/1e9:6.2f} Gbit/s {$oc:5.2f} CPU s/GB   engine/v2ray {$ob/$pb:4.2f}')"
    done
  done
  kill "$peer_pid" "$ours_pid" 2>/dev/null || true
done

# Trojan: trojan's client in forward mode toward each server.
[[ $rows == *" trojan "* ]] || exit 0
peer_port="$(free_port)"
fallback_port="$(free_port)"
cat >"$dir/trojan-server.json" <<JSON
{"run_type":"server","local_addr":"127.0.0.1","local_port":$peer_port,"remote_addr":"127.0.0.1","remote_port":$fallback_port,
 "password":["bench-password"],"log_level":5,"ssl":{"cert":"$dir/cert.pem","key":"$dir/key.pem"}}
JSON
"${PROXY_PIN[@]}" trojan -c "$dir/trojan-server.json" >/dev/null 2>&1 &
peer_pid=$!
pids+=($peer_pid)
ours_port="$(free_port)"
"${PROXY_PIN[@]}" "$tool" trojan "$ours_port" bench-password "$dir/cert.pem" "$dir/key.pem" >/dev/null 2>&1 &
ours_pid=$!
pids+=($ours_pid)
wait_port "$peer_port"
wait_port "$ours_port"
declare -A via=()
for side in peer ours; do
  server_port="$peer_port"
  [ "$side" = ours ] && server_port="$ours_port"
  local_port="$(free_port)"
  cat >"$dir/trojan-$side.json" <<JSON
{"run_type":"forward","local_addr":"127.0.0.1","local_port":$local_port,"remote_addr":"127.0.0.1","remote_port":$server_port,
 "target_addr":"127.0.0.1","target_port":$iperf_port,"password":["bench-password"],"log_level":5,
 "ssl":{"verify":false,"verify_hostname":false,"sni":"localhost"}}
JSON
  "${LOAD_PIN[@]}" trojan -c "$dir/trojan-$side.json" >/dev/null 2>&1 &
  pids+=($!)
  via[$side]="$local_port"
  wait_port "$local_port"
done
for streams in 1 4; do
  read -r pb pc <<<"$(iperf_figures "${via[peer]}" "-P $streams" "$peer_pid" "$secs")"
  read -r ob oc <<<"$(iperf_figures "${via[ours]}" "-P $streams" "$ours_pid" "$secs")"
  python3 -c "print(f'trojan tls x$streams  trojan {$pb/1e9:6.2f} Gbit/s {$pc:5.2f} CPU s/GB   engine {$ob/1e9:6.2f} Gbit/s {$oc:5.2f} CPU s/GB   engine/trojan {$ob/$pb:4.2f}')"
done
