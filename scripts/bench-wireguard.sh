#!/usr/bin/env bash
# Measures iperf3 through a port forward naming the engine's wireguard node
# (the node's own user-space device and stack) to wireguard-go,
# against two wireguard-go devices talking to each other across two network
# namespaces, in the same run: 1 and 4 streams, upload and download (iperf3
# -R). Prints the rates, the client side's CPU time per gigabyte (our tool;
# the client's wireguard-go device) and our rate as a share of the
# wireguard-go pair's. Needs root. ZENTRA_WIREGUARD_TCP=lwip measures the
# node over lwIP's TCP instead of our own. ZENTRA_WIREGUARD_WORKERS lists the
# node's "workers" settings to measure in turn (default "0": the device seals
# on its own thread), e.g. "1 4".
#
#   scripts/bench-wireguard.sh [build-dir] [seconds]
set -euo pipefail

build="${1:-build}"
secs="${2:-10}"
tool="$(find "$build" -name zentra_wireguard_bench_tool -type f -perm -u+x | head -n1)"
if [ -z "$tool" ]; then
  echo "zentra_wireguard_bench_tool not found under $build; build it with: cmake --build $build --target zentra_wireguard_bench_tool" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then echo "bench-wireguard: needs root for network namespaces" >&2; exit 1; fi
for p in iperf3 wireguard-go wg ip python3; do
  command -v "$p" >/dev/null || { echo "$p missing: run scripts/install-deps.sh" >&2; exit 1; }
done
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
source "$(dirname "$0")/bench-iperf-lib.sh"

a="zwgb$$a" b="zwgb$$b" c="zwgb$$c"
pids=()
dir="$(mktemp -d)"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # What ran inside our namespaces (the background jobs above are shells
  # around the real programs).
  for n in "$a" "$b" "$c"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.3
  for n in "$a" "$b" "$c"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$dir"
  rm -f /var/run/wireguard/wga.sock /var/run/wireguard/wgb.sock /var/run/wireguard/wgc.sock
}
trap cleanup EXIT
rm -f /var/run/wireguard/wga.sock /var/run/wireguard/wgb.sock /var/run/wireguard/wgc.sock
for n in "$a" "$b" "$c"; do ip netns add "$n"; ip netns exec "$n" ip link set lo up; done
nsx() { local n="$1"; shift; ip netns exec "$n" "$@"; }
key() { wg genkey; }
pub() { echo "$1" | wg pubkey; }
wait_sock() { for _ in $(seq 100); do [ -S "/var/run/wireguard/$1.sock" ] && return 0; sleep 0.05; done; return 1; }

# "<bits per second> <CPU s per GB of process $4>" of iperf3 in namespace $1
# to $2:$3 with $5 streams, with the further iperf3 arguments $6.
figures() {
  local ns="$1" host="$2" port="$3" pid="$4" streams="$5" extra="$6" before after json
  before="$(cpu_ticks "$pid")"
  # shellcheck disable=SC2086
  json="$(nsx "$ns" iperf3 -c "$host" -p "$port" -t "$secs" -P "$streams" $extra -J)"
  after="$(cpu_ticks "$pid")"
  iperf_json_figures "$json" "$before" "$after"
}

# Ours: the tool in namespace a, wireguard-go (wga) there on loopback.
ka="$(key)"; kt="$(key)"
echo "$ka" >"$dir/ka"
nsx "$a" wireguard-go -f wga >/dev/null 2>&1 &
pids+=($!)
wait_sock wga
nsx "$a" wg set wga private-key "$dir/ka" listen-port 51900 peer "$(pub "$kt")" allowed-ips 10.79.0.2/32
nsx "$a" ip addr add 10.79.0.1/24 dev wga
nsx "$a" ip link set wga up
nsx "$a" iperf3 -s -B 10.79.0.1 -p 5201 >/dev/null 2>&1 &
pids+=($!)
tool_pid=""
start_tool() {
  ip netns exec "$a" "$tool" 15201 10.79.0.1 5201 51900 "$kt" "$(pub "$ka")" 10.79.0.2 "$1" >/dev/null 2>&1 &
  tool_pid=$!
  pids+=($tool_pid)
}
stop_tool() {
  kill "$tool_pid" 2>/dev/null || true
  wait "$tool_pid" 2>/dev/null || true
  # The next tool binds the same forward port.
  for _ in $(seq 100); do nsx "$a" ss -Hltn 'sport = :15201' | grep -q . || return 0; sleep 0.05; done
}

# The reference: wgb in b and wgc in c over a veth pair.
ip link add "v$$b" netns "$b" type veth peer name "v$$c" netns "$c"
nsx "$b" ip addr add 10.80.0.1/24 dev "v$$b"; nsx "$b" ip link set "v$$b" up
nsx "$c" ip addr add 10.80.0.2/24 dev "v$$c"; nsx "$c" ip link set "v$$c" up
kb="$(key)"; kc="$(key)"
echo "$kb" >"$dir/kb"; echo "$kc" >"$dir/kc"
nsx "$b" wireguard-go -f wgb >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$c" wireguard-go -f wgc >/dev/null 2>&1 &
wgc_pid=$!
pids+=($wgc_pid)
wait_sock wgb; wait_sock wgc
nsx "$b" wg set wgb private-key "$dir/kb" listen-port 51901 peer "$(pub "$kc")" allowed-ips 10.81.0.2/32
nsx "$c" wg set wgc private-key "$dir/kc" peer "$(pub "$kb")" allowed-ips 10.81.0.1/32 endpoint 10.80.0.1:51901
nsx "$b" ip addr add 10.81.0.1/24 dev wgb; nsx "$b" ip link set wgb up
nsx "$c" ip addr add 10.81.0.2/24 dev wgc; nsx "$c" ip link set wgc up
nsx "$b" iperf3 -s -B 10.81.0.1 -p 5201 >/dev/null 2>&1 &
pids+=($!)
for workers in ${ZENTRA_WIREGUARD_WORKERS:-0}; do
  start_tool "$workers"
  sleep 1.5
  for dir in upload download; do
    extra=""
    [ "$dir" = download ] && extra="-R"
    for streams in 1 4; do
      read -r e_bps e_cpu <<<"$(figures "$a" 127.0.0.1 15201 "$tool_pid" "$streams" "$extra")"
      read -r r_bps r_cpu <<<"$(figures "$c" 10.81.0.1 5201 "$wgc_pid" "$streams" "$extra")"
      python3 - "$workers" "$dir" "$streams" "$e_bps" "$e_cpu" "$r_bps" "$r_cpu" <<'PY'
import sys
w, d, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
e_bps, e_cpu, r_bps, r_cpu = (float(x) for x in sys.argv[4:8])
print(f"wireguard workers {w} {d:8s} {n} stream(s) engine {e_bps / 1e9:6.2f} Gbit/s {e_cpu:6.2f} CPU s/GB | "
      f"wireguard-go pair {r_bps / 1e9:6.2f} Gbit/s {r_cpu:6.2f} CPU s/GB | ratio {e_bps / r_bps:5.2f}")
PY
    done
  done
  stop_tool
done
