# Helpers of the iperf3 client benchmarks (sourced).

# PROXY_CPUS and LOAD_CPUS (taskset core lists) pin the programs measured to
# the first and their load (iperf3, the clients driving them) to the second;
# "${PROXY_PIN[@]}" / "${LOAD_PIN[@]}" prefix a command (taskset execs it, so
# $! of one started in the background stays its pid). Unset, nothing is pinned.
PROXY_PIN=() LOAD_PIN=()
if [[ -n ${PROXY_CPUS:-} ]]; then PROXY_PIN=(taskset -c "$PROXY_CPUS"); fi
if [[ -n ${LOAD_CPUS:-} ]]; then LOAD_PIN=(taskset -c "$LOAD_CPUS"); fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# "<bits per second received> <CPU seconds per GB>" from iperf3's JSON
# report $1 and the CPU ticks $2 and $3 of a process before and after it.
iperf_json_figures() {
  python3 - "$2" "$3" "$(getconf CLK_TCK)" <<PY
import json, sys
j = json.loads('''$1''')
bps = j["end"]["sum_received"]["bits_per_second"]
nbytes = j["end"]["sum_received"]["bytes"]
before, after, hz = (int(x) for x in sys.argv[1:4])
print(bps, (after - before) / hz / (nbytes / 1e9))
PY
}

# "<bits per second received> <CPU seconds per GB>" of one iperf3 stream of
# $4 seconds through 127.0.0.1:$1; $2 is "-R" for the reverse direction or
# empty; the CPU time is that of process $3 across the run.
iperf_figures() {
  local port="$1" dir="$2" pid="$3" secs="$4" before after json
  before="$(cpu_ticks "$pid")"
  json="$("${LOAD_PIN[@]}" iperf3 -c 127.0.0.1 -p "$port" -t "$secs" $dir -J)"
  after="$(cpu_ticks "$pid")"
  iperf_json_figures "$json" "$before" "$after"
}

# With LOSS set, outside a namespace: runs this script again ("$0" "$@") as
# root in a network namespace made for it (named $1-<pid>, its loopback up
# and unsegmented) and exits with it. Otherwise returns at once.
bench_netns_for_loss() {
  local prefix="$1"
  shift
  [ -n "${LOSS:-}" ] && [ -z "${BENCH_IN_NETNS:-}" ] || return 0
  [ "$(id -u)" -eq 0 ] || { echo "LOSS needs root (a network namespace)" >&2; exit 1; }
  bench_ns="$prefix-$$"
  ip netns add "$bench_ns"
  trap 'ip netns del "$bench_ns"' EXIT
  ip netns exec "$bench_ns" ip link set lo up
  # Loopback segments every batch, so each packet is dropped or kept alone.
  ip netns exec "$bench_ns" ip link set dev lo gso_max_segs 1
  BENCH_IN_NETNS=1 ip netns exec "$bench_ns" "$0" "$@"
  exit
}

# With LOSS set: nftables drops LOSS % of the packets of each match given
# ("udp dport 4433", ...) and says so with "loss N % $1". Otherwise nothing.
bench_add_loss() {
  local what="$1" match
  shift
  [ -n "${LOSS:-}" ] || return 0
  nft add table inet benchloss
  # Dropped on arrival: a drop on the way out fails the sender's call.
  nft add chain inet benchloss in '{ type filter hook input priority 0; }'
  for match in "$@"; do
    nft add rule inet benchloss in $match numgen random mod 100 '<' "$LOSS" drop
  done
  echo "loss $LOSS % $what"
}

# A scratch folder in `dir` and the list `pids` of the processes started;
# at exit every one of them is ended and the folder removed.
bench_scratch() {
  dir="$(mktemp -d)"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}

# A self-signed P-256 certificate for the name $2: $1/cert.pem, its key $1/key.pem.
bench_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$2" \
    -addext "subjectAltName=DNS:$2" -keyout "$1/key.pem" -out "$1/cert.pem" >/dev/null 2>&1
}

# Starts the trojan server on 127.0.0.1:$2 with the password $3 and the
# certificate of bench_cert in $1, adds it to `pids` and waits for its port.
start_trojan_server() {
  local dir="$1" port="$2" password="$3"
  cat >"$dir/server.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $port,
 "remote_addr": "127.0.0.1", "remote_port": $(free_port), "password": ["$password"], "log_level": 3,
 "ssl": {"cert": "$dir/cert.pem", "key": "$dir/key.pem", "alpn": ["h2", "http/1.1"]},
 "tcp": {"no_delay": true}}
JSON
  "${LOAD_PIN[@]}" trojan -c "$dir/server.json" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$port"
}
