#!/usr/bin/env bash
# Side-by-side benchmarks of the engine and the peer a user would otherwise
# run, in one run, with the ratio engine / peer printed. Run by hand (not part
# of CTest); everything stays on loopback.
#   HTTP proxy: wrk, 64 connections, absolute-form GET of a small static file
#   from nginx, with "Proxy-Connection: keep-alive", through the engine's mixed
#   port and through tinyproxy (its defaults); then the same with
#   "Connection: close" from the client, a new client connection and a new
#   upstream per request. Each row also gives each proxy's CPU time per
#   request.
#   The other rows (scripts/bench-peers.py, which says how): the port-forward
#   relay with iperf3, 1 and 4 streams, against haproxy; the UDP port forward
#   with iperf3 -u, 1 and 4 streams, datagrams per second and loss, against
#   iperf3 straight on loopback; the same through the mixed port's SOCKS5 UDP
#   associate with the load tool's sender, against that sender straight
#   (each UDP row with where the datagrams were dropped and the steal of the
#   proxy cores); SOCKS5 CONNECT
#   set-ups per second and CPU per set-up against microsocks; short SOCKS5
#   transactions (CONNECT to nginx, "GET /small HTTP/1.0", read to the close,
#   8 client threads) per second and CPU per one against microsocks; the same
#   set-ups with "find-process-mode": "always" against "off" while helper
#   processes hold 10,000 descriptors; a SOCKS5
#   download of 1 GiB with curl against dante and microsocks; memory per idle
#   proxied SOCKS5 connection, and what stays after they close, against
#   microsocks, and beside it memory per idle UDP session (sessions of one
#   SOCKS5 UDP association) and what stays once the association closed. Those run
#   engine and peer interleaved, REPS times each.
#
#   scripts/bench-peers.sh [engine binary]
# DUR=seconds per HTTP run (default 10), PEER_DUR=seconds per run of the other
# rows (default 5), ROWS=http,relay,udp,setups,short,process,download,memory (default all);
# PROXY_CPUS and LOAD_CPUS (taskset core lists) pin the engine and every peer
# it is measured against to the first, and the clients and servers (wrk,
# nginx with one worker per load core, the load tool, iperf3) to the second:
# on a shared machine each proxy then gets the same cores, and neither
# competes with its own load. Unset, nothing is pinned. See bench-peers.py
# for the rest.
# Needs nginx, tinyproxy, wrk, haproxy, microsocks, danted, iperf3, curl, cc,
# python3 (scripts/install-deps.sh).
set -euo pipefail
ENGINE=${1:-build/default/bin/QuarnCore}
DUR=${DUR:-10}
THREADS=${THREADS:-2}
here=$(cd "$(dirname "$0")" && pwd)
export PROXY_CPUS=${PROXY_CPUS:-} LOAD_CPUS=${LOAD_CPUS:-}
# "${PROXY_PIN[@]}" / "${LOAD_PIN[@]}" prefix a command started in the
# background (taskset execs it, so $! stays its pid); "on_cpus proxy|load
# command..." runs one in the foreground on that role's cores.
PROXY_PIN=() LOAD_PIN=()
if [[ -n $PROXY_CPUS ]]; then PROXY_PIN=(taskset -c "$PROXY_CPUS"); fi
if [[ -n $LOAD_CPUS ]]; then LOAD_PIN=(taskset -c "$LOAD_CPUS"); fi
on_cpus() {
  local cpus=$PROXY_CPUS
  [[ $1 == load ]] && cpus=$LOAD_CPUS
  shift
  if [[ -n $cpus ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
# One nginx worker per load core when pinned.
WORKERS=auto
if [[ -n $LOAD_CPUS ]]; then WORKERS=$(taskset -c "$LOAD_CPUS" nproc); fi
work=$(mktemp -d /tmp/quarn-peers-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# The web server every row fetches from.
WEB=$(free_port)
chmod 755 "$work"
mkdir -p "$work/www"
head -c 612 /dev/zero | tr '\0' x >"$work/www/index.html"
head -c 1024 /dev/zero | tr '\0' x >"$work/www/small"
truncate -s 1G "$work/www/big"
cat >"$work/nginx.conf" <<NGINX
worker_processes $WORKERS;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server { listen 127.0.0.1:$WEB; root $work/www; }
}
NGINX
"${LOAD_PIN[@]}" nginx -p "$work" -c "$work/nginx.conf" & pids+=($!)
wait_port "$WEB"

TINY=$(free_port)
cat >"$work/tinyproxy.conf" <<TINYCONF
Port $TINY
Listen 127.0.0.1
Timeout 600
Allow 127.0.0.1
LogLevel Critical
TINYCONF
"${PROXY_PIN[@]}" tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 & pids+=($!)
TINY_PID=$!
wait_port "$TINY"

cat >"$work/wrk.lua" <<LUA
wrk.path = "http://127.0.0.1:$WEB/index.html"
wrk.headers["Proxy-Connection"] = "keep-alive"
-- wrk names the proxy in "Host" by default; a client names the destination.
wrk.headers["Host"] = "127.0.0.1:$WEB"
LUA
cat >"$work/wrk-close.lua" <<LUA
wrk.path = "http://127.0.0.1:$WEB/index.html"
wrk.headers["Connection"] = "close"
wrk.headers["Host"] = "127.0.0.1:$WEB"
LUA
# Prints "requests/s p50 non-2xx socket-errors cpu-us-per-request" of one wrk
# run through the proxy on port $1, process $3, with the script $2 (wrk,
# wrk-close). The CPU is the proxy's user+system time, its ended threads
# included, over the run.
proc_ticks() { local f; read -ra f <<<"$(sed 's/.*) //' "/proc/$1/stat")"; echo $((f[11] + f[12])); }
http_row() {
  local before after
  before=$(proc_ticks "$3")
  on_cpus load wrk -t"$THREADS" -c64 -d"${DUR}s" --latency -s "$work/$2.lua" "http://127.0.0.1:$1" >"$work/wrk.out"
  after=$(proc_ticks "$3")
  python3 - "$work/wrk.out" "$((after - before))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
done = int(re.search(r"(\d+) requests in", t).group(1))
cpu_us = int(sys.argv[2]) / int(sys.argv[3]) * 1e6 / max(done, 1)
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
p50 = re.search(r"^\s*50%\s+(\S+)", t, re.M).group(1)
non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", t)
errs = re.search(r"Socket errors: (.*)", t)
print(f"{rps:.0f} {p50} {non2xx.group(1) if non2xx else 0} {(errs.group(1).replace(' ', '') if errs else 'none')} "
      f"{cpu_us:.0f}")
PY
}

ROWS=${ROWS:-http,relay,udp,setups,short,process,download,memory}
if [[ ",$ROWS," == *,http,* ]]; then
  export WEB work THREADS DUR
  export -f http_row proc_ticks on_cpus
  printf '%-44s %12s %10s %8s %s\n' "row" "engine" "peer" "ratio" "details"
  for shape in "wrk keep-alive" "wrk-close close"; do
    read -r script label <<<"$shape"
    # Engine and tinyproxy back to back, each shape in the same run.
    engine=$(SCRIPT=$script python3 "$here/bench-inbound-engine.py" "$ENGINE" -- bash -c 'http_row "$MIXED" "$SCRIPT" "$ENGINE_PID"' |
      tail -1)
    peer=$(http_row "$TINY" "$script" "$TINY_PID")
    read -r e_rps e_p50 e_bad e_err e_cpu <<<"$engine"
    read -r p_rps p_p50 p_bad p_err p_cpu <<<"$peer"
    printf '%-44s %12s %10s %8s %s\n' "HTTP proxy req/s ($label, wrk 64 conn, tinyproxy)" "$e_rps" "$p_rps" \
      "$(python3 -c "print(f'{$e_rps/$p_rps:.2f}')")" \
      "CPU per request $e_cpu / $p_cpu us; p50 $e_p50 / $p_p50; non-2xx $e_bad / $p_bad; socket errors $e_err / $p_err"
  done
fi
others=${ROWS//http/}
if [[ -n "${others//,/}" ]]; then
  cc -O2 -pthread -o "$work/load" "$here/bench-peers-load.c"
  DUR=${PEER_DUR:-5} ROWS=$others python3 "$here/bench-peers.py" "$ENGINE" "$work/load" "$WEB" "$work/www"
fi
