# Helpers the iperf3 benchmark scripts source.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One iperf3 stream of $secs seconds through 127.0.0.1:$1 ($2 is "-R" for the
# reverse direction, or empty); prints the bits per second received and the
# CPU seconds per gigabyte that process $3 spent across the run.
iperf_rate() {
  local port="$1" way="$2" pid="$3" before after json
  before="$(cpu_ticks "$pid")"
  json="$(iperf3 -c 127.0.0.1 -p "$port" -t "$secs" $way -J)"
  after="$(cpu_ticks "$pid")"
  python3 - "$before" "$after" "$(getconf CLK_TCK)" <<PY
import json, sys
j = json.loads('''$json''')
bps = j["end"]["sum_received"]["bits_per_second"]
nbytes = j["end"]["sum_received"]["bytes"]
before, after, hz = (int(x) for x in sys.argv[1:4])
print(bps, (after - before) / hz / (nbytes / 1e9))
PY
}
